// dravik-fwupdate-bench SCENARIO.json ARGS... [+ ARGS...]...
// dravik-fwupdate-bench --station SCENARIO.json ARGS... [+ ARGS...]...
// dravik-fwupdate-bench --record CAPTURE SCENARIO.json ARGS...
// dravik-fwupdate-bench --replay CAPTURE [--firmware DIR]
//
// Runs the program's own entry function against the simulated units of a scenario. Several
// command lines separated by "+" run one after another on the same desk, so that a unit updated
// by the first is seen running its new firmware by the next. --record runs one command line and
// writes a capture of it, with the scenario's firmware files beside it; --replay runs the program
// against a capture instead of units; --station runs the station in place of the program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "capture/writer.hpp"
#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/run_lock.hpp"
#include "platform/serial_linux.hpp"
#include "record/recorder.hpp"
#include "remote_client.hpp"
#include "replay.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"
#include "station/station.hpp"

namespace {

constexpr const char* USAGE =
    "usage: dravik-fwupdate-bench SCENARIO.json [ARGS...] [+ ARGS...]...\n"
    "       dravik-fwupdate-bench --station SCENARIO.json [ARGS...] [+ ARGS...]...\n"
    "       dravik-fwupdate-bench --record CAPTURE SCENARIO.json [ARGS...]\n"
    "       dravik-fwupdate-bench --replay CAPTURE [--firmware DIR]\n"
    "       dravik-fwupdate-bench --remote-desk PORT SYSFS DEV LOCK [ARGS...]\n"
    "       dravik-fwupdate-bench --remote-station PORT SYSFS DEV LOCK [ARGS...]\n";

constexpr const char* HELP =
    "Runs dravik-fwupdate ARGS... against the simulated units of SCENARIO.json (examples in\n"
    "examples/bench/); command lines separated by \"+\" run one after another on the same desk.\n"
    "--station runs dravik-fwupdate-station ARGS... instead, each command line the same way.\n"
    "--record  runs one command line and writes its capture to CAPTURE, with the scenario's\n"
    "          firmware files beside it; it stops, exit status 2, rather than replace a\n"
    "          different file of the same name there.\n"
    "--replay  runs the program against CAPTURE, with the firmware files from DIR (by default\n"
    "          the capture's folder): exit status 0 when it matches, 2 when the capture or a\n"
    "          firmware file is unusable, 3 when the program parted from it.\n"
    "--remote-desk  runs dravik-fwupdate ARGS... in the current folder against a desk that\n"
    "          another process serves on PORT of 127.0.0.1, with its serial ports under the\n"
    "          roots SYSFS and DEV, taking the run lock LOCK as the program takes the host's:\n"
    "          runs in several processes share one desk, and wait for each other.\n"
    "--remote-station  the same with dravik-fwupdate-station ARGS...\n";

// The scenario's files in a scratch folder that is the current folder for the run; a scenario
// without files runs in the folder the bench was started in.
class ScenarioFolder {
public:
    explicit ScenarioFolder(const sim::Scenario& scenario) {
        if (!scenario.files.empty()) {
            folder_.emplace(sim::ScratchFolder::Enter::yes, scenario.files);
        }
    }

private:
    std::optional<sim::ScratchFolder> folder_;
};

int replay(const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> firmware;
    if (args.size() == 4 && args[2] == "--firmware") {
        firmware = args[3];
    } else if (args.size() != 2) {
        std::cerr << USAGE;
        return 2;
    }
    const sim::ReplayReport report = sim::replay_file(args[1], firmware);
    for (const auto& line : report.lines) {
        std::cout << line << "\n";
    }
    return report.status;
}

// The scenario's firmware files (the capture holds the configuration's text), by their paths
// beside the capture.
std::map<std::filesystem::path, std::string> firmware_beside(const sim::Scenario& scenario,
                                                             const std::filesystem::path& capture) {
    const auto dir = capture.has_parent_path() ? capture.parent_path() : ".";
    std::map<std::filesystem::path, std::string> files;
    for (const auto& [name, content] : scenario.files) {
        if (name != "dravik-fwupdate.cfg") {
            files.emplace(dir / name, content);
        }
    }
    return files;
}

// A file of a firmware file's name may already stand there, such as the real image in a
// customer's folder: the first one whose bytes differ, which writing would destroy.
std::optional<std::filesystem::path> first_clash(
    const std::map<std::filesystem::path, std::string>& files) {
    for (const auto& [path, content] : files) {
        std::error_code error;
        if (std::filesystem::exists(path, error) &&
            platform::read_whole_file(path.string()) != content) {
            return path;
        }
    }
    return std::nullopt;
}

// Writes the files that are not there yet; those that are hold the same bytes.
void write_missing(const std::map<std::filesystem::path, std::string>& files) {
    for (const auto& [path, content] : files) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            std::ofstream(path, std::ios::binary) << content;
        }
    }
}

// Which program the bench runs on the desk.
enum class Program { updater, station };

int run_scenario(const std::string& scenario_path, const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& capture_path,
                 Program program = Program::updater) {
    const auto text = platform::read_whole_file(scenario_path);
    if (!text) {
        std::cerr << "dravik-fwupdate-bench: cannot read " << scenario_path << "\n";
        return 2;
    }
    try {
        const sim::Scenario scenario = sim::parse_scenario(*text);
        sim::Desk desk;
        const auto held = sim::populate(desk, scenario);
        const sim::ScenarioSettings settings(scenario, desk);
        // The held bootloaders answer again once the release file appears, in the folder the
        // bench was started in.
        const auto release_path = held.empty() ? std::filesystem::path()
                                               : std::filesystem::absolute(scenario.release_file);
        const std::jthread release([&](const std::stop_token& stop) {
            while (!held.empty() && !stop.stop_requested()) {
                if (std::filesystem::exists(release_path)) {
                    for (const auto& device : held) {
                        desk.boot.release_answers(device);
                    }
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto load = [] { return sim::HidSimulator::library(); };
        if (capture_path) {
            const auto absolute = std::filesystem::absolute(*capture_path);
            const auto firmware = firmware_beside(scenario, absolute);
            if (const auto clash = first_clash(firmware)) {
                std::cerr << "dravik-fwupdate-bench: " << clash->string()
                          << " already exists with other bytes than the scenario's firmware "
                             "file; it is left as it is and nothing is run\n";
                return 2;
            }
            std::string reason;
            auto writer = capture::CaptureWriter::create(absolute.string(), reason);
            if (!writer) {
                std::cerr << "dravik-fwupdate-bench: cannot create " << absolute << ": " << reason
                          << "\n";
                return 2;
            }
            write_missing(firmware);
            const ScenarioFolder folder(scenario);
            std::vector<std::string> argv{"dravik-fwupdate"};
            argv.insert(argv.end(), args.begin(), args.end());
            return record::run_recorded(*writer, argv, load);
        }
        const ScenarioFolder folder(scenario);
        const auto runs = sim::split_command_lines(args);
        int status = 0;
        const std::string name =
            program == Program::station ? "dravik-fwupdate-station" : "dravik-fwupdate";
        for (const auto& run_args : runs) {
            if (runs.size() > 1) {
                std::cerr << sim::shown_command_line(name, run_args) << std::endl;
            }
            std::vector<std::string> argv_of_run{name};
            argv_of_run.insert(argv_of_run.end(), run_args.begin(), run_args.end());
            status = program == Program::station ? station::run_station(argv_of_run, load)
                                                 : frontend::run_main(argv_of_run, load);
            desk.restart_reset_units();
            if (status != 0) {
                break;
            }
        }
        return status;
    } catch (const sim::ScenarioError& error) {
        std::cerr << "dravik-fwupdate-bench: " << scenario_path << ": " << error.what() << "\n";
        return 2;
    }
}

// The real command-line code on a desk that another process serves: HID over its loopback
// connection, serial ports through its sysfs tree, and the run lock in a file of the caller's.
int run_on_remote_desk(const std::vector<std::string>& args, Program program) {
    if (args.size() < 5) {
        std::cerr << USAGE;
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(args[1]));
    const platform::ScopedSerialRoots roots({args[2], args[3]});
    const std::string& lock = args[4];
    const std::string name =
        program == Program::station ? "dravik-fwupdate-station" : "dravik-fwupdate";
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin() + 5, args.end());
    const auto load = [port] { return sim::remote_desk_library(port); };
    const auto take_lock = [lock, name] { return platform::take_host_run_lock(lock, name); };
    if (program == Program::station) {
        station::Seams seams;
        seams.take_run_lock = take_lock;
        return station::run_station(argv, load, seams);
    }
    return frontend::run_main(argv, load, frontend::real_actions, take_lock);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << USAGE << HELP;
        return 0;
    }
    if (!args.empty() && args[0] == "--replay") {
        return replay(args);
    }
    if (!args.empty() && args[0] == "--remote-desk") {
        return run_on_remote_desk(args, Program::updater);
    }
    if (!args.empty() && args[0] == "--remote-station") {
        return run_on_remote_desk(args, Program::station);
    }
    if (!args.empty() && args[0] == "--record") {
        if (args.size() < 3) {
            std::cerr << USAGE;
            return 2;
        }
        return run_scenario(args[2], {args.begin() + 3, args.end()}, args[1]);
    }
    if (!args.empty() && args[0] == "--station") {
        if (args.size() < 2) {
            std::cerr << USAGE;
            return 2;
        }
        return run_scenario(args[1], {args.begin() + 2, args.end()}, std::nullopt,
                            Program::station);
    }
    if (args.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    return run_scenario(args[0], {args.begin() + 1, args.end()}, std::nullopt);
}
