// dravik-fwupdate-bench SCENARIO.json ARGS... [+ ARGS...]...
// Runs the program's own entry function against the simulated units of a scenario. Several
// command lines separated by "+" run one after another on the same desk, so that a unit updated
// by the first is seen running its new firmware by the next.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "scenario.hpp"

namespace {

// A scratch folder with the scenario's files, the current directory while it lives.
class WorkFolder {
public:
    explicit WorkFolder(const std::map<std::string, std::string>& files)
        : previous_(std::filesystem::current_path()) {
        if (files.empty()) {
            return;
        }
        char pattern[] = "/tmp/dravik-bench-XXXXXX";
        path_ = ::mkdtemp(pattern);
        for (const auto& [name, content] : files) {
            std::ofstream(path_ / name, std::ios::binary) << content;
        }
        std::filesystem::current_path(path_);
    }
    ~WorkFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::current_path(previous_, ignored);
            std::filesystem::remove_all(path_, ignored);
        }
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: dravik-fwupdate-bench SCENARIO.json [ARGS...] [+ ARGS...]...\n";
        return 2;
    }
    const auto text = platform::read_whole_file(argv[1]);
    if (!text) {
        std::cerr << "dravik-fwupdate-bench: cannot read " << argv[1] << "\n";
        return 2;
    }
    try {
        const sim::Scenario scenario = sim::parse_scenario(*text);
        sim::Desk desk;
        sim::populate(desk, scenario);
        const sim::ScenarioSettings settings(scenario, desk);
        const WorkFolder folder(scenario.files);
        const auto runs = sim::split_command_lines({argv + 2, argv + argc});
        int status = 0;
        for (const auto& args : runs) {
            if (runs.size() > 1) {
                std::cerr << sim::shown_command_line("dravik-fwupdate", args) << std::endl;
            }
            std::vector<std::string> argv_of_run{"dravik-fwupdate"};
            argv_of_run.insert(argv_of_run.end(), args.begin(), args.end());
            status = frontend::run_main(argv_of_run, [] { return sim::HidSimulator::library(); });
            desk.restart_reset_units();
            if (status != 0) {
                break;
            }
        }
        return status;
    } catch (const sim::ScenarioError& error) {
        std::cerr << "dravik-fwupdate-bench: " << argv[1] << ": " << error.what() << "\n";
        return 2;
    }
}
