#pragma once
// Shared fixtures: a configuration file, a feature report, and the real program in a process of
// its own. The scratch folder to run in is sim::ScratchFolder.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#ifndef _WIN32
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#endif
#include "scratch_folder.hpp"

namespace testsupport {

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

// Runs `program` with `args` in `dir`, standard output captured; argv[0] is `argv0`. The status
// is as a POSIX parent reads it (255 for -1, also on Windows). A cross-built test binary that runs
// under qemu-user cannot start the target's programs itself (the host runs no foreign binary on
// its own): DRAVIK_TEST_EMULATOR then holds the qemu-user command, words separated by blanks
// ("qemu-arm"), and the program runs under it.
// With Errors::joined its standard error goes where its standard output goes, as `2>&1` would
// send it, without a shell between (a shell of the build host cannot run under the emulator).
enum class Errors { apart, joined };
ProcessResult run_process(const std::string& program, const std::string& argv0,
                          const std::vector<std::string>& args, const std::filesystem::path& dir,
                          Errors errors = Errors::apart);

#ifndef _WIN32
// A program started with its standard output and its standard error each in a pipe of its own,
// for a test that acts while it runs. Waited for when it goes.
class StartedProcess {
public:
    StartedProcess(const std::string& program, const std::string& argv0,
                   const std::vector<std::string>& args, const std::filesystem::path& dir);
    ~StartedProcess();
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    // The next line of its standard error, without its line end; what is left once it ends.
    std::string error_line();
    // The next line of its standard output, without its line end; what is left once it ends.
    std::string output_line();
    // Whether its standard output holds anything now.
    [[nodiscard]] bool output_pending() const;
    // Sends it `signal`, as a person or a supervisor ending it would.
    void kill(int signal) const;
    // The rest of its standard output, once it has ended, and its status.
    ProcessResult finish();

private:
    pid_t pid_ = -1;
    platform::UniqueFd out_;
    platform::UniqueFd err_;
    std::string error_text_;
    std::string output_text_;
};
#endif

}  // namespace testsupport
