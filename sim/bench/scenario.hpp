#pragma once
// Bench scenarios: a JSON description of a desk of simulated units, the configuration and the
// firmware files of the folder the program runs in, and how time passes.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desk.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Scenario {
    std::string text;  // the JSON document
    // Files laid in the working folder before the run (name -> content).
    std::map<std::string, std::string> files;
    bool virtual_clock = true;
    double read_timeout_seconds = 60.0;
    // The bootloaders that hold back their answers ("hold") answer again once this file exists
    // in the working folder: a person or a test lets the run go on when it has looked.
    std::string release_file;
};

// Reads a scenario; throws ScenarioError with a reason when the document does not describe one.
Scenario parse_scenario(const std::string& json_text);

// Puts the scenario's units on the desk. Returns the bootloader ports that hold back their answers
// until the scenario's release file exists.
std::vector<std::string> populate(Desk& desk, const Scenario& scenario);

// What a run of the program on the desk takes from the scenario, for as long as it lives: the
// desk's serial ports, the bootloader read time-out and, unless the scenario asks for real time,
// a virtual clock.
class ScenarioSettings {
public:
    ScenarioSettings(const Scenario& scenario, const Desk& desk);
    ScenarioSettings(const ScenarioSettings&) = delete;
    ScenarioSettings& operator=(const ScenarioSettings&) = delete;
    // Seconds slept on the virtual clock (0 on real time).
    [[nodiscard]] double slept() const { return clock_.slept(); }

private:
    platform::ScopedSerialRoots roots_;
    platform::ScopedReadTimeout timeout_;
    platform::VirtualClock clock_;
    std::optional<platform::ScopedClock> clock_scope_;
};

// The command lines of a run on the desk: `args` cut at each "+", each line without the
// program's own name.
std::vector<std::vector<std::string>> split_command_lines(const std::vector<std::string>& args);

// "$ ARGS...": the line that shows which command line runs next.
std::string shown_command_line(const std::string& program, const std::vector<std::string>& args);

// A firmware file: the header with the magic of `family` ("dravik" or "solmere", anything else
// written as given in hexadecimal), 28 header bytes, then `image_bytes` bytes of image.
std::string firmware_file(const std::string& family, std::size_t image_bytes);

}  // namespace sim
