/*
 * The line is printed before the throw, so it precedes any unwinding.
 */
#include "platform/process.hpp"

#include "platform/output.hpp"

namespace platform {

void fail(std::string_view line) {
    print_line(line);
    throw ExitRequest{FAILURE_STATUS};
}

void end_process(int status) {
    throw ExitRequest{status};
}

}  // namespace platform
