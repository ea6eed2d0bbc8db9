#pragma once
#include <optional>
#include <string>

namespace platform {

// The whole content of the file `path`, or no value when it cannot be opened or read (a directory
// included).
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace platform
