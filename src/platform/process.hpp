#pragma once
// Ending the process. A failure prints its one line and throws ExitRequest; only the entry
// point catches it and turns it into the exit status, so every RAII guard on the way runs.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Status −1 as the host reads it.
inline constexpr int FAILURE_STATUS = 255;

struct ExitRequest {
    int status;
};

// Prints `line` and ends the process with FAILURE_STATUS.
[[noreturn]] void fail(std::string_view line);

// Ends the process with `status` without printing anything.
[[noreturn]] void end_process(int status);

// The command line in UTF-8, the program's own path first. On Windows it is taken from the
// system in UTF-16: the narrow `argv` there is in a code page and loses what it cannot hold; and
// the path first is that of the program's file, which the command line may name without ".exe".
std::vector<std::string> command_line(int argc, char** argv);

// The operating system the program runs on, as a problem report names it: its name ("Linux",
// "Windows") and its release ("6.1.0-18-amd64", "10.0.19045"); either is empty when the system
// does not say.
struct HostSystem {
    std::string name;
    std::string release;
};
HostSystem host_system();

// The host's own name, as a record of work done on it names it; empty when the system does not
// say.
std::string host_name();

// Writes `text` (whole lines with their line ends) to standard error as it is, in one go: lines
// for the person at the station beside what a program reads on standard output.
void write_to_standard_error(std::string_view text);

// What `status` is handed to the host as: FAILURE_STATUS is -1 on Windows, where a parent reads
// the whole 32 bits; a POSIX parent reads 255 either way.
int host_exit_status(int status);

}  // namespace platform
