#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The whole content of the file `path`, or no value when it cannot be opened or read (a directory
// included). Throws std::bad_alloc when the content does not fit in memory.
std::optional<std::string> read_whole_file(const std::string& path);

struct CloseFile {
    void operator()(std::FILE* file) const {
        (void)std::fclose(file);  // NOLINT(cppcoreguidelines-owning-memory): the owner's deleter
    }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// `path` (UTF-8) created, or emptied if it exists, for writing bytes; null when it cannot be, with
// errno set.
FilePtr create_file(const std::string& path);

}  // namespace platform
