// dravik-wine-desk SCENARIO.json PROGRAM.exe ARGS... [+ ARGS...]...
// Runs a Windows build of the program under wine against the simulated units of a scenario, as
// dravik-fwupdate-bench runs the Linux one: each command line in turn, in a scratch folder with
// the scenario's files, on the same desk. The simulated hidapi.dll must sit beside PROGRAM.exe;
// the wine prefix is $WINEPREFIX. Standard output is the program's, byte for byte, and the exit
// status is that of the last command line run.
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "platform/files.hpp"
#include "scenario.hpp"
#include "wine_desk.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: dravik-wine-desk SCENARIO.json PROGRAM.exe [ARGS...] [+ ARGS...]...\n";
        return 2;
    }
    const auto text = platform::read_whole_file(argv[1]);
    if (!text) {
        std::cerr << "dravik-wine-desk: cannot read " << argv[1] << "\n";
        return 2;
    }
    const auto runs = sim::split_command_lines({argv + 3, argv + argc});
    try {
        sim::WineDesk wine_desk(sim::parse_scenario(*text));
        int status = 0;
        for (const auto& args : runs) {
            if (runs.size() > 1) {
                std::cerr << sim::shown_command_line(argv[2], args) << std::endl;
            }
            status = wine_desk.run(argv[2], args, STDOUT_FILENO).status;
            if (status != 0) {
                break;
            }
        }
        return status;
    } catch (const sim::ScenarioError& error) {
        std::cerr << "dravik-wine-desk: " << argv[1] << ": " << error.what() << "\n";
        return 2;
    } catch (const std::runtime_error& error) {
        std::cerr << "dravik-wine-desk: " << error.what() << "\n";
        return 2;
    }
}
