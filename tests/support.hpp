#pragma once
// Shared fixtures: a scratch directory to run in, a configuration file, and the real program.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace testsupport {

// A fresh directory that is the current directory for as long as the object lives.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

inline constexpr const char* VALID_CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";

// A feature report as it goes out: the first bytes given, zero fill to 64.
inline Bytes hid_block(std::initializer_list<std::uint8_t> head) {
    Bytes block(head);
    block.resize(64, 0);
    return block;
}

struct ProcessResult {
    std::string output;
    int status;
};

int current_process_id();

// Runs `program` with `args` in `dir`, standard output captured; argv[0] is `argv0`. The status
// is as a POSIX parent reads it (255 for -1, also on Windows).
ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir);

}  // namespace testsupport
