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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desk.hpp"
#include "desk_run.hpp"
#include "free_port.hpp"
#include "frontend/entry.hpp"
#include "station/station.hpp"

namespace {

constexpr double GOAL_WALL_RATIO = 1.5;
constexpr double GOAL_READERS_RATIO = 1.1;
constexpr int EVENT_READERS = 10;

struct Options {
    std::vector<std::size_t> units;
    int runs = 3;
    bench::DeskOptions desk;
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

// One run on a fresh desk of `units` Draviks in their bootloader, in a child process that holds
// only the measured code; this process serves the ports meanwhile.
Sample measure(Program program, std::size_t units, const Options& options) {
    const int port = program == Program::station_http || program == Program::station_http_readers
                         ? sim::free_loopback_port()
                         : 0;
    const std::string http = "127.0.0.1:" + std::to_string(port);
    const auto run = [&] {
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
                return station::run_station(
                    {"dravik-fwupdate-station", "--once", "--json", "--http", http}, load);
        }
        return 2;
    };
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    return bench::measure_on_desk(
        units, options.desk, run,
        [&] {
            if (program == Program::station_http_readers) {
                for (int i = 0; i < EVENT_READERS; ++i) {
                    readers.emplace_back([port, &done] { read_events(port, done); });
                }
            }
        },
        [&] {
            done = true;
            readers.clear();
        });
}

// The median wall time and the median processor time of `runs` runs; a failed run fails it.
Sample median_of(Program program, std::size_t units, const Options& options) {
    return bench::median_of(options.runs, [&] { return measure(program, units, options); });
}

bool report(const char* what, double figure, double goal, const char* unit) {
    const bool pass = figure <= goal;
    std::printf("%s: %.3f %s, goal <= %.3f: %s\n", what, figure, unit, goal,
                pass ? "PASS" : "MISS");
    return pass;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    std::printf("images of %zu KiB, ports of %.0f bytes/s\n", options.desk.image_kib,
                options.desk.bytes_per_second);
    const Sample one = median_of(Program::station, 1, options);
    const Sample one_program = median_of(Program::updater, 1, options);
    if (one.status != 0 || one_program.status != 0) {
        std::printf("a run of one unit failed\n");
        return 2;
    }
    std::printf("one unit: station %.3f s, program %.3f s\n", one.wall, one_program.wall);
    bool all_pass = true;
    for (const std::size_t units : options.units) {
        const Sample station_run = median_of(Program::station, units, options);
        const Sample unlogged_run = median_of(Program::station_unlogged, units, options);
        const Sample program_run = median_of(Program::updater, units, options);
        if (station_run.status != 0 || unlogged_run.status != 0 || program_run.status != 0) {
            std::printf("%zu units: a run failed (station %d, program %d)\n", units,
                        station_run.status, program_run.status);
            return 2;
        }
        const auto n = static_cast<double>(units);
        std::printf("%zu units: station %.3f s, --update-all %.3f s (%.1f times one unit)\n", units,
                    station_run.wall, program_run.wall, program_run.wall / one_program.wall);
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
    for (const std::size_t units : options.units) {
        const Sample none = median_of(Program::station_http, units, options);
        const Sample ten = median_of(Program::station_http_readers, units, options);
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
