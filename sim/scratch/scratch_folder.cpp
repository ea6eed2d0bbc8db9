#include "scratch_folder.hpp"

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace sim {

ScratchFolder::ScratchFolder(Enter enter, const std::map<std::string, std::string>& files) {
    // Creating the folder is the test of whether the name is free, so that runs in parallel,
    // in this process or in others, never share one.
    std::random_device random;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int attempt = 0; path_.empty(); ++attempt) {
        if (attempt == 100) {
            throw std::runtime_error("cannot make a scratch folder in " + temp.string());
        }
        char name[32];
        std::snprintf(name, sizeof name, "dravik-%08x", static_cast<unsigned>(random()));
        if (std::filesystem::create_directory(temp / name)) {
            path_ = temp / name;
        }
    }
    for (const auto& [name, content] : files) {
        write(name, content);
    }
    if (enter == Enter::yes) {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    if (!previous_.empty()) {
        std::filesystem::current_path(previous_, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
}

}  // namespace sim
