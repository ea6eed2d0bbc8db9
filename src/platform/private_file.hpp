#pragma once
// A small file that only its owner may read or change: a secret kept across runs, such as the
// access token of the station's page.
#include <optional>
#include <string>

namespace platform {

struct PrivateFileRead {
    std::optional<std::string> content{};  // no value: see `failure`, or the file is not there
    std::string failure{};                 // why the file cannot serve; empty when it can
};

// The content of `path`. A file that others may read or change, or that is not a plain file of the
// user running the program, is refused with `failure`: a secret there may have been read.
PrivateFileRead read_private_file(const std::string& path);

// Creates `path`, which must not exist, readable and writable by its owner alone, holding
// `content`; empty when done, else the system's reason.
std::string create_private_file(const std::string& path, const std::string& content);

}  // namespace platform
