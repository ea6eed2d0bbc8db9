// dravik-fwupdate-bench SCENARIO.json ARGS... [+ ARGS...]...
// dravik-fwupdate-bench --record CAPTURE SCENARIO.json ARGS...
// dravik-fwupdate-bench --replay CAPTURE [--firmware DIR]
//
// Runs the program's own entry function against the simulated units of a scenario. Several
// command lines separated by "+" run one after another on the same desk, so that a unit updated
// by the first is seen running its new firmware by the next. --record runs one command line and
// writes a capture of it, with the scenario's firmware files beside it; --replay runs the program
// against a capture instead of units.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "capture/writer.hpp"
#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "record/recorder.hpp"
#include "replay.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"

namespace {

constexpr const char* USAGE =
    "usage: dravik-fwupdate-bench SCENARIO.json [ARGS...] [+ ARGS...]...\n"
    "       dravik-fwupdate-bench --record CAPTURE SCENARIO.json [ARGS...]\n"
    "       dravik-fwupdate-bench --replay CAPTURE [--firmware DIR]\n";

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

// The scenario's files, less the configuration (the capture holds its text), beside the capture.
void copy_firmware(const sim::Scenario& scenario, const std::filesystem::path& capture) {
    const auto dir = capture.has_parent_path() ? capture.parent_path() : ".";
    for (const auto& [name, content] : scenario.files) {
        if (name != "dravik-fwupdate.cfg") {
            std::ofstream(dir / name, std::ios::binary) << content;
        }
    }
}

int run_scenario(const std::string& scenario_path, const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& capture_path) {
    const auto text = platform::read_whole_file(scenario_path);
    if (!text) {
        std::cerr << "dravik-fwupdate-bench: cannot read " << scenario_path << "\n";
        return 2;
    }
    try {
        const sim::Scenario scenario = sim::parse_scenario(*text);
        sim::Desk desk;
        sim::populate(desk, scenario);
        const sim::ScenarioSettings settings(scenario, desk);
        const auto load = [] { return sim::HidSimulator::library(); };
        if (capture_path) {
            const auto absolute = std::filesystem::absolute(*capture_path);
            std::string reason;
            auto writer = capture::CaptureWriter::create(absolute.string(), reason);
            if (!writer) {
                std::cerr << "dravik-fwupdate-bench: cannot create " << absolute << ": " << reason
                          << "\n";
                return 2;
            }
            copy_firmware(scenario, absolute);
            const ScenarioFolder folder(scenario);
            std::vector<std::string> argv{"dravik-fwupdate"};
            argv.insert(argv.end(), args.begin(), args.end());
            return record::run_recorded(*writer, argv, load);
        }
        const ScenarioFolder folder(scenario);
        const auto runs = sim::split_command_lines(args);
        int status = 0;
        for (const auto& run_args : runs) {
            if (runs.size() > 1) {
                std::cerr << sim::shown_command_line("dravik-fwupdate", run_args) << std::endl;
            }
            std::vector<std::string> argv_of_run{"dravik-fwupdate"};
            argv_of_run.insert(argv_of_run.end(), run_args.begin(), run_args.end());
            status = frontend::run_main(argv_of_run, load);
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--replay") {
        return replay(args);
    }
    if (!args.empty() && args[0] == "--record") {
        if (args.size() < 3) {
            std::cerr << USAGE;
            return 2;
        }
        return run_scenario(args[2], {args.begin() + 3, args.end()}, args[1]);
    }
    if (args.empty()) {
        std::cerr << USAGE;
        return 2;
    }
    return run_scenario(args[0], {args.begin() + 1, args.end()}, std::nullopt);
}
