#include "platform/process.hpp"

namespace platform {

std::vector<std::string> command_line(int argc, char** argv) {
    return {argv, argv + argc};
}

int host_exit_status(int status) {
    return status;
}

}  // namespace platform
