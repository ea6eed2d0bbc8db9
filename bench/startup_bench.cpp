// Start-up and an empty scan, whole process: the real program with the system's hidapi,
// `--show-all-devices` with nothing attached, run from a folder that holds a valid configuration,
// beside /bin/true started and measured the same way in the same run.
//
//   startup_bench [PROGRAM] [--runs N]
//
// Time is from the spawn to the parent's wait returning; memory is the child's peak resident set
// as wait4 reports it. Process creation costs what it costs on the machine at hand, so the time is
// judged as a multiple of /bin/true's. The figure is one line with its reference, its goal and
// PASS or MISS; the exit status is 1 when the goal is missed.
//
// The kernel counts a child's peak from before its exec too, when it still shared this
// process's memory, so this process stays small: no benchmark library, no simulator.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_folder.hpp"

extern char** environ;  // NOLINT: the process environment, handed to the children as it is

namespace {

namespace fs = std::filesystem;

#ifndef DRAVIK_PROGRAM
#define DRAVIK_PROGRAM "build/dravik-fwupdate"
#endif

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr double GOAL_TIMES_TRUE = 2.0;
constexpr double GOAL_PEAK_MIB = 8.0;

struct Sample {
    double ms;
    double cpu_ms;  // user and system time of the child, its start included
    double peak_mib;
    int status;
};

// One run of `argv` with its standard output in `output`.
Sample spawn_and_wait(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));  // NOLINT: posix_spawn's signature
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int error = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto cpu_ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3;
    };
    return {ms, cpu_ms(usage.ru_utime) + cpu_ms(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0,  // reported in KiB
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Series {
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    double peak_mib = 0;

    void add(const Sample& sample) {
        ms.push_back(sample.ms);
        cpu_ms.push_back(sample.cpu_ms);
        peak_mib = std::max(peak_mib, sample.peak_mib);
    }
};

// This process's own peak resident memory so far, in MiB.
double own_peak_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0.0;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = DRAVIK_PROGRAM;
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            program = arg;
        } else {
            std::fprintf(stderr, "usage: startup_bench [PROGRAM] [--runs N]\n");
            return 2;
        }
    }
    try {
        program = fs::absolute(program).string();
        const sim::ScratchFolder scratch(sim::ScratchFolder::Enter::yes,
                                         {{"dravik-fwupdate.cfg", CONFIG}});
        const fs::path folder = scratch.path();
        const fs::path output = folder / "output.txt";

        Series tool;
        Series reference;
        const double own_mib = own_peak_mib();
        for (int run = 0; run < runs; ++run) {
            // Taken in turn, so that whatever else the machine does falls on both alike, and
            // each first every other time, so that neither always follows the other.
            if (run % 2 == 0) {
                reference.add(spawn_and_wait({"/bin/true"}, output));
            }
            const Sample sample = spawn_and_wait({program, "--show-all-devices"}, output);
            const std::string text = read_text(output);
            if (sample.status != 0 || text.find("\"updates_available\"") == std::string::npos) {
                throw std::runtime_error("the program's run failed (status " +
                                         std::to_string(sample.status) + "): " + text);
            }
            tool.add(sample);
            if (run % 2 == 1) {
                reference.add(spawn_and_wait({"/bin/true"}, output));
            }
        }

        const double ms = median(tool.ms);
        const double reference_ms = median(reference.ms);
        const double times = ms / reference_ms;
        const bool pass = times <= GOAL_TIMES_TRUE && tool.peak_mib < GOAL_PEAK_MIB;
        // The processor time is shown beside the wall time, with no goal: other work on a busy
        // machine delays both processes' starts and so blurs their wall times, but hardly their
        // processor times.
        std::printf(
            "start-up and empty scan (--show-all-devices, nothing attached): median %.2f ms, "
            "%.2fx /bin/true's %.2f ms (processor time %.2f ms, %.2fx /bin/true's %.2f ms); peak "
            "RSS %.1f MiB (/bin/true %.1f MiB; the bench held %.1f MiB when it began, which a "
            "child's peak counts too; goal median <= %.0fx /bin/true's and RSS < %.0f MiB; "
            "medians of %d runs): %s\n",
            ms, times, reference_ms, median(tool.cpu_ms),
            median(tool.cpu_ms) / median(reference.cpu_ms), median(reference.cpu_ms), tool.peak_mib,
            reference.peak_mib, own_mib, GOAL_TIMES_TRUE, GOAL_PEAK_MIB, runs,
            pass ? "PASS" : "MISS");
        return pass ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "startup_bench: %s\n", error.what());
        return 2;
    }
}
