// dravik-fwupdate-desk.exe: the program as dravik-fwupdate.exe is, with the desk's time in place
// of the real one, for whole-program runs under wine against simulated units (../wine_desk.hpp).
// Like the Linux bench it puts a virtual clock in place, so the program's waits for a unit to
// restart pass at once, and takes the bootloader read time-out from the scenario. Everything
// else is the real program: its command line from the system, and hidapi.dll loaded by name from
// the program's folder, where the simulated one sits.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "remote_wire.hpp"

namespace {

std::optional<std::string> variable(const char* name) {
    char value[1024] = {};
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) {
        return std::nullopt;
    }
    return std::string(value, length);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::command_line(argc, argv);
    // The program's own name decides its configuration file and its usage line: this one
    // stands in for dravik-fwupdate.exe in the same folder.
    if (!args.empty()) {
        const auto separator = args.front().find_last_of("\\/");
        args.front() = (separator == std::string::npos ? std::string()
                                                       : args.front().substr(0, separator + 1)) +
                       "dravik-fwupdate.exe";
    }
    const double timeout =
        std::strtod(variable(sim::wire::READ_TIMEOUT_VARIABLE).value_or("60").c_str(), nullptr);
    const platform::ScopedReadTimeout read_timeout(timeout > 0 ? timeout : 60.0);
    platform::VirtualClock virtual_clock;
    std::optional<platform::ScopedClock> clock_scope;
    if (variable(sim::wire::CLOCK_VARIABLE).value_or("virtual") != "real") {
        clock_scope.emplace(virtual_clock);
    }
    const int status = frontend::run_main(args, hidlink::load_system_hidapi);
    // The time the program waited, for the tests to hold against the Linux program's.
    if (const auto file = variable(sim::wire::SLEPT_FILE_VARIABLE)) {
        if (std::FILE* out = std::fopen(file->c_str(), "wb")) {
            std::fprintf(out, "%.17g", virtual_clock.slept());
            std::fclose(out);
        }
    }
    return platform::host_exit_status(status);
}
