#include "wine_desk.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/files.hpp"
#include "remote_wire.hpp"

namespace sim {

namespace fs = std::filesystem;

WineDesk::WineDesk(const Scenario& scenario)
    : scenario_(scenario),
      folder_(ScratchFolder::Enter::no, scenario.files),
      remote_(desk, wine_prefix() / "dosdevices") {
    // The links follow the desk at every call, so the units may come after the server.
    held = populate(desk, scenario);
}

WineDesk::~WineDesk() {
    std::error_code ignored;
    fs::remove(slept_file(), ignored);
}

// Beside the folder, not in it: nothing appears where the program runs.
fs::path WineDesk::slept_file() const {
    return folder_.path().string() + ".slept";
}

WineResult WineDesk::run(const std::string& program, const std::vector<std::string>& args,
                         int output_fd) {
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%.17g", scenario_.read_timeout_seconds);
    WineCommand command{program,
                        args,
                        folder_.path(),
                        {{wire::PORT_VARIABLE, std::to_string(remote_.port())},
                         {wire::READ_TIMEOUT_VARIABLE, timeout},
                         {wire::CLOCK_VARIABLE, scenario_.virtual_clock ? "virtual" : "real"}}};
    // Wine's own notes on what it does not implement are no part of any program's output.
    const char* debug = std::getenv("WINEDEBUG");
    if (debug == nullptr || *debug == '\0') {
        command.environment["WINEDEBUG"] = "-all";
    }
    // Wine turns the command line into UTF-16 from the locale's character set: UTF-8 here.
    command.environment["LC_ALL"] = "C.UTF-8";
    std::error_code ignored;
    fs::remove(slept_file(), ignored);
    std::string windows_path = "Z:" + slept_file().string();
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    command.environment[wire::SLEPT_FILE_VARIABLE] = windows_path;
    // Taken under the server's lock: what the desk was given so far is the server's to see, and
    // the COM links are up to date before the program starts.
    (void)remote_.ports();
    WineResult result = run_under_wine(command, output_fd);
    if (const auto slept = platform::read_whole_file(slept_file().string())) {
        result.slept = std::strtod(slept->c_str(), nullptr);
        fs::remove(slept_file(), ignored);
    }
    remote_.wait_idle();
    desk.restart_reset_units();
    return result;
}

}  // namespace sim
