#include "platform/run_lock.hpp"

#include <cstdio>

#include "platform/process.hpp"

namespace platform {

RunLock take_host_run_lock(const std::string& place, const std::string& program) {
    std::string reason;
    auto lock = RunLock::take(
        place,
        [&](std::optional<long> holder) {
            // Standard output is the run's contract with its caller: the wait is said apart.
            const std::string line =
                program + ": waiting for another run" +
                (holder ? " (process " + std::to_string(*holder) + ")" : std::string()) +
                " to end\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        },
        reason);
    if (!lock) {
        fail("ERROR: Could not take the run lock: " + reason);
    }
    return std::move(*lock);
}

}  // namespace platform
