#include <sys/utsname.h>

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

}  // namespace platform
