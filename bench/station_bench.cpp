// The station against the program on a desk of many units in their bootloader, on ports that
// carry about as much as a real one.
//
//   station_bench [--units N ...] [--runs N] [--image-kib N] [--bytes-per-second N]
//
// For each desk size (8 and 32 units by default) with 256 KiB images, on simulated ports of
// 1 MB/s each: the wall time of one `dravik-fwupdate-station --once` over the whole desk, of the
// program's `--update-all` over the same desk, and of one unit alone; and the host's processor
// time (user + system) per unit of the station and of the program. Goals: the station's wall time
// at most 1.5 times one unit's, and its processor time per unit at most the program's, the log
// aside: the program keeps none, and the station's flush of each line to the disk is printed
// apart. Each run
// is a process of its own (the simulated ports are served by this one), whose output goes
// nowhere; each figure is the median of --runs runs (3), taken in turn. Each figure is one line
// with PASS or MISS; the exit status is 1 when a goal is missed, 2 when a run failed.
//
// Then a desk of running Draviks over USB, each sent into its bootloader over HID by the run and
// written once its port appears: the station's wall time on the whole desk at most 1.5 times one
// running unit's (goal). A running unit's reboot is followed by a wait of 2 s before its port is
// looked for. The first figures run on the real clock, as a user waits, so the wait is in one
// unit's time and in the whole desk's; the same runs on a virtual clock take the wait out and
// show the host's own part. The simulated units answer from this process: a running unit's
// reboot command, taken by the run's copy of the HID units, has this process present the unit's
// bootloader port before the command returns, as the desk does in a test.
//
// For each desk, the station's and the program's cost to the desk per unit, counted by the
// simulated units and ports rather than timed: ports opened (each attempt), port listings, HID
// enumerations and HID interfaces opened. The program's counts are the same in every run; the
// station's may differ with the order its threads meet, so their lowest and highest are given.
//
// Then the station serving its page (`--http`) with 10 event readers connected from this process
// (each reading every event to the end) against the same run with none: its wall time with them
// at most 1.1 times its time without (goal). The readers connect as the station starts listening,
// before its first unit's image is under way, and get the state of every slot first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desk_run.hpp"
#include "free_port.hpp"
#include "frontend/entry.hpp"
#include "hid_units.hpp"
#include "station/station.hpp"

namespace {

constexpr double GOAL_WALL_RATIO = 1.5;
constexpr double GOAL_READERS_RATIO = 1.1;
constexpr int EVENT_READERS = 10;

struct Options {
    std::vector<std::size_t> units;
    int runs = 3;
    bench::DeskOptions desk;  // a desk of units in their bootloader, on the virtual clock
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: station_bench [--units N ...] [--runs N] [--image-kib N] "
                 "[--bytes-per-second N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage();
        }
        const char* value = argv[++i];
        if (arg == "--units") {
            options.units.push_back(std::strtoul(value, nullptr, 10));
        } else if (arg == "--runs") {
            options.runs = std::max(1, std::atoi(value));
        } else if (arg == "--image-kib") {
            options.desk.image_kib = std::strtoul(value, nullptr, 10);
        } else if (arg == "--bytes-per-second") {
            options.desk.bytes_per_second = std::strtod(value, nullptr);
        } else {
            usage();
        }
    }
    if (options.units.empty()) {
        options.units = {8, 32};
    }
    return options;
}

using bench::Costs;
using bench::Sample;

// The station as shipped (its log written and flushed to the disk for each unit), the station
// with its log sent to /dev/null (the host's part beside the program's, which keeps no log), and
// the program.
enum class Program { station, station_unlogged, updater, station_http, station_http_readers };

// An event reader of the page: connects as soon as the station listens, reads to the end.
void read_events(int port, const std::atomic<bool>& done) {
    for (;;) {
        const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request =
                "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                char buffer[65536];
                while (::recv(sock, buffer, sizeof buffer, 0) > 0) {
                }
            }
            ::close(sock);
            return;
        }
        ::close(sock);
        if (done.load()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// One run of `program` on a fresh desk of `units` Draviks; the event readers, when the run has
// them, connect from this process while it runs.
Sample measure(Program program, std::size_t units, const bench::DeskOptions& desk) {
    const int port = program == Program::station_http || program == Program::station_http_readers
                         ? sim::free_loopback_port()
                         : 0;
    const std::string http = "127.0.0.1:" + std::to_string(port);
    const auto run = [program, &http] {
        const auto load = [] { return sim::HidSimulator::library(); };
        switch (program) {
            case Program::station:
                return station::run_station({"dravik-fwupdate-station", "--once"}, load);
            case Program::station_unlogged:
                return station::run_station(
                    {"dravik-fwupdate-station", "--once", "--log", "/dev/null"}, load);
            case Program::updater:
                return frontend::run_main({"dravik-fwupdate", "--update-all"}, load);
            case Program::station_http:
            case Program::station_http_readers:
                // Its standard error (the page's address) goes nowhere.
                return station::run_station(
                    {"dravik-fwupdate-station", "--once", "--json", "--http", http}, load);
        }
        return 2;
    };
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    const auto started = [&] {
        if (program == Program::station_http_readers) {
            for (int i = 0; i < EVENT_READERS; ++i) {
                readers.emplace_back([port, &done] { read_events(port, done); });
            }
        }
    };
    const auto ended = [&] {
        done = true;
        readers.clear();
    };
    return bench::measure_on_desk(units, desk, run, started, ended);
}

// The median wall time and the median processor time of `runs` runs, and the lowest and highest
// of each count; a failed run fails it.
Sample median_of(Program program, std::size_t units, int runs, const bench::DeskOptions& desk) {
    return bench::median_of(runs, [&] { return measure(program, units, desk); });
}

// A count per unit, as "3" or, where runs differed, "2.9-3.1".
std::string per_unit(int least, int most, std::size_t units) {
    const auto n = static_cast<double>(units);
    char text[48];
    if (least == most) {
        std::snprintf(text, sizeof text, "%.4g", least / n);
    } else {
        std::snprintf(text, sizeof text, "%.4g-%.4g", least / n, most / n);
    }
    return text;
}

// One line of counts per unit for a desk and a program.
void report_costs(const char* desk, const char* program, std::size_t units, const Sample& sample) {
    const Costs& l = sample.costs;
    const Costs& m = sample.costs_most;
    std::printf(
        "costs per unit, %s, %zu units, %s: ports opened %s, port listings %s, "
        "HID enumerations %s, HID interfaces opened %s\n",
        desk, units, program, per_unit(l.port_openings, m.port_openings, units).c_str(),
        per_unit(l.port_listings, m.port_listings, units).c_str(),
        per_unit(l.hid_enumerations, m.hid_enumerations, units).c_str(),
        per_unit(l.hid_opens, m.hid_opens, units).c_str());
}

bool report(const char* what, double figure, double goal, const char* unit) {
    const bool pass = figure <= goal;
    std::printf("%s: %.3f %s, goal <= %.3f: %s\n", what, figure, unit, goal,
                pass ? "PASS" : "MISS");
    return pass;
}

// The desks of running Draviks. False when a goal is missed; ends the bench when a run failed.
bool running_desk(const Options& options) {
    bench::DeskOptions real = options.desk;
    real.kind = bench::DeskKind::running;
    real.real_clock = true;
    bench::DeskOptions virtual_clock = real;
    virtual_clock.real_clock = false;
    const Sample one = median_of(Program::station, 1, options.runs, real);
    const Sample one_virtual = median_of(Program::station, 1, options.runs, virtual_clock);
    // The program's counts do not depend on the clock; its waits would only make the bench long.
    const Sample one_program = median_of(Program::updater, 1, options.runs, virtual_clock);
    if (one.status != 0 || one_virtual.status != 0 || one_program.status != 0) {
        std::printf("a run of one running unit failed\n");
        std::exit(2);
    }
    std::printf(
        "one running unit: station %.3f s on the real clock (its 2 s wait after the reboot "
        "included), %.3f s on a virtual clock\n",
        one.wall, one_virtual.wall);
    report_costs("running", "station", 1, one);
    report_costs("running", "--update-all", 1, one_program);
    bool all_pass = true;
    for (const std::size_t units : options.units) {
        const Sample station_run = median_of(Program::station, units, options.runs, real);
        const Sample virtual_run = median_of(Program::station, units, options.runs, virtual_clock);
        const Sample program_run = median_of(Program::updater, units, options.runs, virtual_clock);
        if (station_run.status != 0 || virtual_run.status != 0 || program_run.status != 0) {
            std::printf("%zu running units: a run failed (station %d, %d; program %d)\n", units,
                        station_run.status, virtual_run.status, program_run.status);
            std::exit(2);
        }
        std::printf(
            "%zu running units: station %.3f s on the real clock, %.3f s on a virtual clock\n",
            units, station_run.wall, virtual_run.wall);
        report_costs("running", "station", units, station_run);
        report_costs("running", "station on a virtual clock", units, virtual_run);
        report_costs("running", "--update-all", units, program_run);
        std::string line = std::to_string(units) +
                           " running units: station wall time / one running unit's, the 2 s "
                           "wait in both";
        all_pass &= report(line.c_str(), station_run.wall / one.wall, GOAL_WALL_RATIO, "x");
        line = std::to_string(units) +
               " running units: station wall time / one running unit's, the wait taken out";
        all_pass &= report(line.c_str(), virtual_run.wall / one_virtual.wall, GOAL_WALL_RATIO, "x");
    }
    return all_pass;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::printf("images of %zu KiB, ports of %.0f bytes/s\n", options.desk.image_kib,
                options.desk.bytes_per_second);
    const Sample one = median_of(Program::station, 1, options.runs, options.desk);
    const Sample one_program = median_of(Program::updater, 1, options.runs, options.desk);
    if (one.status != 0 || one_program.status != 0) {
        std::printf("a run of one unit failed\n");
        return 2;
    }
    std::printf("one unit: station %.3f s, program %.3f s\n", one.wall, one_program.wall);
    report_costs("in their bootloader", "station", 1, one);
    report_costs("in their bootloader", "--update-all", 1, one_program);
    bool all_pass = true;
    for (const std::size_t units : options.units) {
        const Sample station_run = median_of(Program::station, units, options.runs, options.desk);
        const Sample unlogged_run =
            median_of(Program::station_unlogged, units, options.runs, options.desk);
        const Sample program_run = median_of(Program::updater, units, options.runs, options.desk);
        if (station_run.status != 0 || unlogged_run.status != 0 || program_run.status != 0) {
            std::printf("%zu units: a run failed (station %d, program %d)\n", units,
                        station_run.status, program_run.status);
            return 2;
        }
        const auto n = static_cast<double>(units);
        std::printf("%zu units: station %.3f s, --update-all %.3f s (%.1f times one unit)\n", units,
                    station_run.wall, program_run.wall, program_run.wall / one_program.wall);
        report_costs("in their bootloader", "station", units, station_run);
        report_costs("in their bootloader", "--update-all", units, program_run);
        std::string line = std::to_string(units) + " units: station wall time / one unit's";
        all_pass &= report(line.c_str(), station_run.wall / one.wall, GOAL_WALL_RATIO, "x");
        std::printf(
            "%zu units: station CPU per unit %.1f ms with its log flushed to the disk; "
            "the simulated ports' server %.3f s of CPU during the station's run\n",
            units, station_run.cpu / n * 1e3, station_run.desk_cpu);
        line = std::to_string(units) + " units: station CPU per unit, log aside (program: ";
        char program_cpu[32];
        std::snprintf(program_cpu, sizeof program_cpu, "%.1f ms)", program_run.cpu / n * 1e3);
        line += program_cpu;
        all_pass &=
            report(line.c_str(), unlogged_run.cpu / n * 1e3, program_run.cpu / n * 1e3, "ms");
    }
    all_pass &= running_desk(options);
    for (const std::size_t units : options.units) {
        const Sample none = median_of(Program::station_http, units, options.runs, options.desk);
        const Sample ten =
            median_of(Program::station_http_readers, units, options.runs, options.desk);
        if (none.status != 0 || ten.status != 0) {
            std::printf("%zu units: a run with the page failed\n", units);
            return 2;
        }
        std::printf(
            "%zu units, --http: station %.3f s with no event reader, %.3f s with %d; "
            "its CPU %.3f s and %.3f s\n",
            units, none.wall, ten.wall, EVENT_READERS, none.cpu, ten.cpu);
        const std::string line = std::to_string(units) + " units: wall time with " +
                                 std::to_string(EVENT_READERS) + " event readers / with none";
        all_pass &= report(line.c_str(), ten.wall / none.wall, GOAL_READERS_RATIO, "x");
    }
    return all_pass ? 0 : 1;
}
