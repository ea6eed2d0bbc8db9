/*
 * Makes a fresh folder under /tmp, fills it and enters it; path_ stays empty when none was made,
 * and the destructor then does nothing.
 */
#include "work_folder.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace sim {

WorkFolder::WorkFolder(const std::map<std::string, std::string>& files, bool even_when_empty)
    : previous_(std::filesystem::current_path()) {
    if (files.empty() && !even_when_empty) {
        return;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/dravik-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
    for (const auto& [name, content] : files) {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    std::filesystem::current_path(path_);
}

WorkFolder::~WorkFolder() {
    if (!path_.empty()) {
        // A destructor must not throw, so failures here go into an error code.
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
}

}  // namespace sim
