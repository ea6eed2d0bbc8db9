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
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot_sim.hpp"
#include "desk.hpp"
#include "free_port.hpp"
#include "frontend/entry.hpp"
#include "hid_units.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"
#include "station/station.hpp"

namespace {

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr const char* FIRMWARE_FILE = "KOLU_FW_6512AB34.fw";
constexpr std::uint32_t OLD_BUILD = 0x5F001122;  // what the running units run before the write
constexpr double GOAL_WALL_RATIO = 1.5;
constexpr double GOAL_READERS_RATIO = 1.1;
constexpr int EVENT_READERS = 10;

struct Options {
    std::vector<std::size_t> units;
    int runs = 3;
    std::size_t image_kib = 256;
    double bytes_per_second = 1e6;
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
            options.image_kib = std::strtoul(value, nullptr, 10);
        } else if (arg == "--bytes-per-second") {
            options.bytes_per_second = std::strtod(value, nullptr);
        } else {
            usage();
        }
    }
    if (options.units.empty()) {
        options.units = {8, 32};
    }
    return options;
}

// What one run cost the desk, as the simulated units and ports counted it.
struct Costs {
    int port_openings = 0;  // every attempt, one that failed too
    int port_listings = 0;
    int hid_enumerations = 0;
    int hid_opens = 0;
};

struct Sample {
    double wall = 0.0;
    double cpu = 0.0;  // user + system
    int status = -1;
    double desk_cpu = 0.0;  // the simulated ports' server meanwhile, in this process
    // Over several runs: the lowest and the highest of each count.
    Costs costs{};
    Costs costs_most{};
};

// The units on the desk, and the clock the run waits on.
enum class DeskKind { bootloader, running };
struct Setup {
    DeskKind desk = DeskKind::bootloader;
    bool real_clock = false;
};

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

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

// A running unit's reboot command, passed from the run's process to this one, which presents the
// unit's bootloader port and answers once it is listed.
class RebootRelay {
public:
    RebootRelay() {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0) {
            std::perror("station_bench: pipe");
            std::exit(2);
        }
    }
    ~RebootRelay() {
        for (const int fd : {commands_[0], commands_[1], answers_[0], answers_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    RebootRelay(const RebootRelay&) = delete;
    RebootRelay& operator=(const RebootRelay&) = delete;

    // In the run's process: its copy of the HID units tells this process of each command, and
    // waits until the port is there.
    void send_from(sim::HidSimulator& hid) {
        close_end(commands_[0]);
        close_end(answers_[1]);
        hid.on_command = [this](const sim::UnitCommand& command) {
            const std::lock_guard lock(mutex_);
            char answer = 0;
            if (::write(commands_[1], &command, sizeof command) !=
                    static_cast<ssize_t>(sizeof command) ||
                ::read(answers_[0], &answer, 1) != 1) {
                std::_Exit(2);
            }
        };
    }
    // In this process, until the run's process ends: each command acts on the desk here.
    std::jthread serve(sim::Desk& desk) {
        close_end(commands_[1]);
        close_end(answers_[0]);
        return std::jthread([this, &desk] {
            sim::UnitCommand command{};
            while (::read(commands_[0], &command, sizeof command) ==
                   static_cast<ssize_t>(sizeof command)) {
                desk.hid.on_command(command);
                const char answer = 1;
                if (::write(answers_[1], &answer, 1) != 1) {
                    return;
                }
            }
        });
    }

private:
    static void close_end(int& fd) {
        ::close(fd);
        fd = -1;
    }
    int commands_[2] = {-1, -1};
    int answers_[2] = {-1, -1};
    std::mutex mutex_;
};

// One run on a fresh desk of `units` Draviks, in their bootloader or running, in a child process
// that holds only the measured code; this process serves the ports meanwhile.
Sample measure(Program program, std::size_t units, const Options& options, Setup setup = {}) {
    const sim::ScratchFolder folder(sim::ScratchFolder::Enter::no);
    folder.write("dravik-fwupdate.cfg", CONFIG);
    folder.write(FIRMWARE_FILE, sim::firmware_file("dravik", options.image_kib * 1024));
    sim::Desk desk;
    desk.boot.set_link_speed(options.bytes_per_second);
    for (std::size_t i = 0; i < units; ++i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "DRV%04zu", i + 1);
        if (setup.desk == DeskKind::running) {
            desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, serial, 70, OLD_BUILD));
        } else {
            desk.add_bootloader(sim::dravik_bootloader(serial));
        }
    }
    RebootRelay relay;
    int result_pipe[2] = {-1, -1};
    if (::pipe(result_pipe) != 0) {
        return {};
    }
    const int port = program == Program::station_http || program == Program::station_http_readers
                         ? sim::free_loopback_port()
                         : 0;
    const std::string http = "127.0.0.1:" + std::to_string(port);
    rusage desk_before{};
    ::getrusage(RUSAGE_SELF, &desk_before);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);  // the page's address, at each start
        if (::chdir(folder.path().c_str()) != 0) {
            std::_Exit(2);
        }
        relay.send_from(desk.hid);
        const platform::ScopedSerialRoots roots(desk.boot.roots());
        const sim::PortOpenings openings;
        platform::VirtualClock clock;
        std::optional<platform::ScopedClock> use;
        if (!setup.real_clock) {
            use.emplace(clock);
        }
        const auto load = [] { return sim::HidSimulator::library(); };
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        switch (program) {
            case Program::station:
                status = station::run_station({"dravik-fwupdate-station", "--once"}, load);
                break;
            case Program::station_unlogged:
                status = station::run_station(
                    {"dravik-fwupdate-station", "--once", "--log", "/dev/null"}, load);
                break;
            case Program::updater:
                status = frontend::run_main({"dravik-fwupdate", "--update-all"}, load);
                break;
            case Program::station_http:
            case Program::station_http_readers:
                status = station::run_station(
                    {"dravik-fwupdate-station", "--once", "--json", "--http", http}, load);
                break;
        }
        const auto end = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        const Costs costs{openings.openings(), openings.listings(),
                          static_cast<int>(desk.hid.count(sim::HidCallKind::Enumerate)),
                          static_cast<int>(desk.hid.count(sim::HidCallKind::Open))};
        const Sample sample{std::chrono::duration<double>(end - start).count(),
                            seconds(after.ru_utime) - seconds(before.ru_utime) +
                                seconds(after.ru_stime) - seconds(before.ru_stime),
                            status,
                            0.0,
                            costs,
                            costs};
        const bool sent =
            ::write(result_pipe[1], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
        std::_Exit(sent ? 0 : 2);
    }
    ::close(result_pipe[1]);
    std::jthread reboots = relay.serve(desk);
    std::atomic<bool> done{false};
    std::vector<std::jthread> readers;
    if (program == Program::station_http_readers) {
        for (int i = 0; i < EVENT_READERS; ++i) {
            readers.emplace_back([port, &done] { read_events(port, done); });
        }
    }
    Sample sample;
    const bool got =
        ::read(result_pipe[0], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
    ::close(result_pipe[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    reboots.join();  // the child's end of the relay has closed
    done = true;
    readers.clear();
    rusage desk_after{};
    ::getrusage(RUSAGE_SELF, &desk_after);
    sample.desk_cpu = seconds(desk_after.ru_utime) - seconds(desk_before.ru_utime) +
                      seconds(desk_after.ru_stime) - seconds(desk_before.ru_stime);
    if (!got || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        sample.status = -1;
    }
    return sample;
}

// The median wall time and the median processor time of `runs` runs, and the lowest and highest
// of each count; a failed run fails it.
Sample median_of(Program program, std::size_t units, const Options& options, Setup setup = {}) {
    std::vector<double> walls;
    std::vector<double> cpus;
    std::vector<double> desk_cpus;
    Costs least{};
    Costs most{};
    for (int run = 0; run < options.runs; ++run) {
        const Sample sample = measure(program, units, options, setup);
        if (sample.status != 0) {
            return sample;
        }
        walls.push_back(sample.wall);
        cpus.push_back(sample.cpu);
        desk_cpus.push_back(sample.desk_cpu);
        const Costs& c = sample.costs;
        if (run == 0) {
            least = c;
            most = c;
        }
        least = {std::min(least.port_openings, c.port_openings),
                 std::min(least.port_listings, c.port_listings),
                 std::min(least.hid_enumerations, c.hid_enumerations),
                 std::min(least.hid_opens, c.hid_opens)};
        most = {std::max(most.port_openings, c.port_openings),
                std::max(most.port_listings, c.port_listings),
                std::max(most.hid_enumerations, c.hid_enumerations),
                std::max(most.hid_opens, c.hid_opens)};
    }
    const auto middle = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {middle(walls), middle(cpus), 0, middle(desk_cpus), least, most};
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
    constexpr Setup REAL{DeskKind::running, true};
    constexpr Setup VIRTUAL{DeskKind::running, false};
    const Sample one = median_of(Program::station, 1, options, REAL);
    const Sample one_virtual = median_of(Program::station, 1, options, VIRTUAL);
    // The program's counts do not depend on the clock; its waits would only make the bench long.
    const Sample one_program = median_of(Program::updater, 1, options, VIRTUAL);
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
        const Sample station_run = median_of(Program::station, units, options, REAL);
        const Sample virtual_run = median_of(Program::station, units, options, VIRTUAL);
        const Sample program_run = median_of(Program::updater, units, options, VIRTUAL);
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
    std::printf("images of %zu KiB, ports of %.0f bytes/s\n", options.image_kib,
                options.bytes_per_second);
    const Sample one = median_of(Program::station, 1, options);
    const Sample one_program = median_of(Program::updater, 1, options);
    if (one.status != 0 || one_program.status != 0) {
        std::printf("a run of one unit failed\n");
        return 2;
    }
    std::printf("one unit: station %.3f s, program %.3f s\n", one.wall, one_program.wall);
    report_costs("in their bootloader", "station", 1, one);
    report_costs("in their bootloader", "--update-all", 1, one_program);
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
