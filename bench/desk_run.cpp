#include "desk_run.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desk.hpp"
#include "platform/clock.hpp"
#include "platform/serial_linux.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"

namespace bench {
namespace {

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr const char* FIRMWARE_FILE = "KOLU_FW_6512AB34.fw";

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& before, const rusage& after) {
    return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
           seconds(before.ru_stime);
}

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
        std::snprintf(serial, sizeof serial, "DRV%04zu", i + 1);
        desk.add_bootloader(sim::dravik_bootloader(serial));
    }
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
        const platform::ScopedSerialRoots roots(desk.boot.roots());
        platform::VirtualClock clock;  // a unit in its bootloader is never waited for
        const platform::ScopedClock use(clock);
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const int status = run();
        const auto end = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        const Sample sample{std::chrono::duration<double>(end - start).count(),
                            cpu_seconds(before, after), status};
        const bool sent =
            ::write(result_pipe[1], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
        std::_Exit(sent ? 0 : 2);
    }
    ::close(result_pipe[1]);
    if (started) {
        started();
    }
    Sample sample;
    const bool got =
        ::read(result_pipe[0], &sample, sizeof sample) == static_cast<ssize_t>(sizeof sample);
    ::close(result_pipe[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    if (ended) {
        ended();
    }
    rusage desk_after{};
    ::getrusage(RUSAGE_SELF, &desk_after);
    sample.desk_cpu = cpu_seconds(desk_before, desk_after);
    if (!got || !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        sample.status = -1;
    }
    return sample;
}

Sample median_of(int runs, const std::function<Sample()>& one) {
    std::vector<double> walls;
    std::vector<double> cpus;
    std::vector<double> desk_cpus;
    for (int run = 0; run < runs; ++run) {
        const Sample sample = one();
        if (sample.status != 0) {
            return sample;
        }
        walls.push_back(sample.wall);
        cpus.push_back(sample.cpu);
        desk_cpus.push_back(sample.desk_cpu);
    }
    const auto middle = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {middle(walls), middle(cpus), 0, middle(desk_cpus)};
}

}  // namespace bench
