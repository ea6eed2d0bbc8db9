#pragma once
// A fresh folder of its own under the system's temporary folder, holding given files, and
// removed with everything in it when the object goes. While it lives it is the current folder,
// unless asked otherwise: the program looks its configuration and firmware files up there.
#include <filesystem>
#include <map>
#include <string>

namespace sim {

class ScratchFolder {
public:
    enum class Enter { no, yes };

    explicit ScratchFolder(Enter enter = Enter::yes,
                           const std::map<std::string, std::string>& files = {});
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes `content` byte for byte as file `name` of the folder.
    void write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;  // empty: the current folder was left as it was
};

}  // namespace sim
