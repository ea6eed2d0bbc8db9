#pragma once
// A scratch folder holding given files, the current directory while it lives; removed after.
#include <filesystem>
#include <map>
#include <string>

namespace sim {

class WorkFolder {
public:
    // With no files the current directory stays as it is, unless `even_when_empty`.
    explicit WorkFolder(const std::map<std::string, std::string>& files,
                        bool even_when_empty = false);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace sim
