#include <sys/utsname.h>

#include <ctime>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace platform {

std::vector<std::string> command_line(int argc, char** argv) {
    return {argv, argv + argc};
}

HostSystem host_system() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {};
    }
    return {names.sysname, names.release};
}

int host_exit_status(int status) {
    return status;
}

std::string utc_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    (void)::gmtime_r(&now, &parts);
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace platform
