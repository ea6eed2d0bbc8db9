/*
 * Measures code in a forked child, so that its processor time is counted apart from the work of
 * the simulated desk it talks to. The parent builds the scratch folder, the desk and the pipes
 * before the fork; the child inherits them, times the run and sends one Sample back as raw bytes.
 * A running unit's reboot command crosses to the parent over a second pair of pipes, and the child
 * waits there for the answer. The parent therefore serves those pipes before it waits for the
 * Sample, and joins the serving thread only once the child has ended.
 */
#include "desk_run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "boot_sim.hpp"
#include "desk.hpp"
#include "hid_units.hpp"
#include "platform/clock.hpp"
#include "platform/serial_linux.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"

namespace bench {
namespace {

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr const char* FIRMWARE_FILE = "KOLU_FW_6512AB34.fw";
constexpr std::uint32_t OLD_BUILD = 0x5F001122;  // what the running units run before the write

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& before, const rusage& after) {
    return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
           seconds(before.ru_stime);
}

// A running unit's reboot command, passed from the run's process to this one, which presents the
// unit's bootloader port and answers once it is listed.
class RebootRelay {
public:
    RebootRelay() {
        if (::pipe(commands_) != 0 || ::pipe(answers_) != 0) {
            std::perror("bench: pipe");
            std::exit(2);
        }
    }
    ~RebootRelay() {
        // An end that close_end has closed is -1 and is skipped, so a descriptor number reused
        // since then is not closed by mistake.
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
            // One command and its answer at a time: the answer byte does not say which command it
            // belongs to.
            const std::lock_guard lock(mutex_);
            char answer = 0;
            if (::write(commands_[1], &command, sizeof command) !=
                    static_cast<ssize_t>(sizeof command) ||
                ::read(answers_[0], &answer, 1) != 1) {
                // Ends the child before it has written a Sample, which the parent turns into
                // status -1.
                std::_Exit(2);
            }
        };
    }
    // In this process, until the run's process ends: each command acts on the desk here.
    std::jthread serve(sim::Desk& desk) {
        // While this process held its own copy of the write end, the read below would never see
        // end-of-file, and joining the thread would hang.
        close_end(commands_[1]);
        close_end(answers_[0]);
        return std::jthread([this, &desk] {
            sim::UnitCommand command{};
            while (::read(commands_[0], &command, sizeof command) ==
                   static_cast<ssize_t>(sizeof command)) {
                // The fork left this desk's handler in place; send_from replaced only the child's
                // copy. The answer goes out after the handler returns.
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

}  // namespace

Sample measure_on_desk(std::size_t units, const DeskOptions& options,
                       const std::function<int()>& run, const std::function<void()>& started,
                       const std::function<void()>& ended) {
    const sim::ScratchFolder folder(sim::ScratchFolder::Enter::no);
    folder.write("dravik-fwupdate.cfg", CONFIG);
    folder.write(FIRMWARE_FILE, sim::firmware_file("dravik", options.image_kib * 1024));
    sim::Desk desk;
    desk.boot.set_link_speed(options.bytes_per_second);
    for (std::size_t i = 0; i < units; ++i) {
        char serial[32];
        // The first unit is DRV0001; the number is padded to four digits.
        std::snprintf(serial, sizeof serial, "DRV%04zu", i + 1);
        if (options.kind == DeskKind::running) {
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
    rusage desk_before{};
    ::getrusage(RUSAGE_SELF, &desk_before);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result_pipe[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (::chdir(folder.path().c_str()) != 0) {
            std::_Exit(2);
        }
        relay.send_from(desk.hid);
        const platform::ScopedSerialRoots roots(desk.boot.roots());
        const sim::PortOpenings openings;
        platform::VirtualClock clock;
        // Filled only for the virtual clock, and declared outside the `if` so that the clock stays
        // in place during the run.
        std::optional<platform::ScopedClock> use;
        if (!options.real_clock) {
            use.emplace(clock);
        }
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        // The standard clock is read directly, so the wall time is real even when the run waits on
        // the virtual clock.
        const auto start = std::chrono::steady_clock::now();
        const int status = run();
        const auto end = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        const Costs costs{openings.openings(), openings.listings(),
                          static_cast<int>(desk.hid.count(sim::HidCallKind::Enumerate)),
                          static_cast<int>(desk.hid.count(sim::HidCallKind::Open))};
        const Sample sample{std::chrono::duration<double>(end - start).count(),
                            cpu_seconds(before, after),
                            status,
                            0.0,
                            costs,
                            costs};
        const bool sent =
            ::write(result_pipe[1], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
        // Exit status 0 means only that the Sample was sent; the run's own status travels inside
        // it. _Exit runs no destructors, so the child leaves the folder and the desk to the
        // parent.
        std::_Exit(sent ? 0 : 2);
    }
    ::close(result_pipe[1]);
    std::jthread reboots = relay.serve(desk);
    if (started) {
        started();
    }
    Sample sample;
    // Blocks until the Sample arrives. With the parent's write end closed, a child that ends early
    // gives end-of-file, and `got` is false.
    const bool got =
        ::read(result_pipe[0], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
    ::close(result_pipe[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    reboots.join();  // the child's end of the relay has closed
    if (ended) {
        ended();
    }
    rusage desk_after{};
    ::getrusage(RUSAGE_SELF, &desk_after);
    // Read after the join, so the serving thread's work is included, as is that of `started` and
    // `ended`.
    sample.desk_cpu = cpu_seconds(desk_before, desk_after);
    if (!got || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        sample.status = -1;
    }
    return sample;
}

Sample median_of(int runs, const std::function<Sample()>& one) {
    if (runs < 1) {
        return {};  // no sample: a failed one
    }
    std::vector<double> walls;
    std::vector<double> cpus;
    std::vector<double> desk_cpus;
    Costs least{};
    Costs most{};
    for (int run = 0; run < runs; ++run) {
        const Sample sample = one();
        if (sample.status != 0) {
            return sample;
        }
        walls.push_back(sample.wall);
        cpus.push_back(sample.cpu);
        desk_cpus.push_back(sample.desk_cpu);
        const Costs& c = sample.costs;
        // The first sample sets both bounds; a lowest count left at its initial 0 would stay 0.
        // Openings of 3, 2 and 5 then give 2 and 5.
        if (run == 0) {
            least = c;
            most = sample.costs_most;
        }
        least = {std::min(least.port_openings, c.port_openings),
                 std::min(least.port_listings, c.port_listings),
                 std::min(least.hid_enumerations, c.hid_enumerations),
                 std::min(least.hid_opens, c.hid_opens)};
        const Costs& h = sample.costs_most;
        most = {std::max(most.port_openings, h.port_openings),
                std::max(most.port_listings, h.port_listings),
                std::max(most.hid_enumerations, h.hid_enumerations),
                std::max(most.hid_opens, h.hid_opens)};
    }
    // Sorts in place and takes the upper middle of an even number: 1, 2, 3, 9 gives index 2, so 3.
    const auto middle = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {middle(walls), middle(cpus), 0, middle(desk_cpus), least, most};
}

}  // namespace bench
