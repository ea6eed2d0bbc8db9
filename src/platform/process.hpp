#pragma once
// Ending the process. A failure prints its one line and throws ExitRequest; only the entry
// point catches it and turns it into the exit status, so every RAII guard on the way runs.
#include <string_view>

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

}  // namespace platform
