#pragma once
// Running a Windows program under wine, from Linux, in a folder of our choosing.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct WineCommand {
    std::string program;  // the .exe, as a Linux path
    std::vector<std::string> args;
    std::filesystem::path folder;  // the working folder
    // Set on top of this process's own environment.
    std::map<std::string, std::string> environment;
    // A program still running after this long is killed: only a hung one ever comes near it.
    std::chrono::seconds limit{600};
};

struct WineResult {
    int status;           // the exit status as wine hands it on: the low byte; 128 + a signal
    bool killed = false;  // it ran past the command's limit
    std::string output;   // standard output, when it was captured
    // The seconds the desk program slept on its virtual clock; no value from other programs.
    std::optional<double> slept = std::nullopt;
    // The processor time, user and system, that the program's process took, in seconds.
    double processor_seconds = 0;
};

// Runs `command`; its standard output is captured whole, or written to `output_fd` as it comes.
// Standard error is this process's. Throws std::runtime_error when wine cannot be started.
WineResult run_under_wine(const WineCommand& command, int output_fd = -1);

// The wine loader: $DRAVIK_WINE, else the 64-bit loader where Debian keeps it, else `wine`.
std::string wine_loader();

// The prefix that wine uses: $WINEPREFIX, else ~/.wine.
std::filesystem::path wine_prefix();

}  // namespace sim
