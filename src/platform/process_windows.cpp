#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <memory>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace platform {

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
    if (!wide) {
        return {argv, argv + argc};  // the narrow form is better than nothing
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(wide_to_utf8(wide.get()[i]));
    }
    return args;
}

int host_exit_status(int status) {
    return status == FAILURE_STATUS ? -1 : status;
}

}  // namespace platform
