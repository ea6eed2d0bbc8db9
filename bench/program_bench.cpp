// Whole programming runs on the simulated bench.
//
//   program_bench [memory] [time] [--runs N] [--time-mib N] [--memory-mib N]
//
// time:   `--update-by-serial` of a Dravik in its bootloader with a 16 MiB image, through the
//         program's own entry function, beside the link floor: a minimal client that opens the
//         same simulated port and writes the same frames, encoded beforehand, waiting for each
//         acknowledgement. Median of a few runs of each, taken in turn, each run in a child
//         process of its own.
// memory: the same run with a 64 MiB image in a child process (a fork of this one, which keeps
//         the simulated bootloader), whose peak resident memory the kernel reports on its end.
//
// Each figure runs in a child of this small process: a fork starts with the pages of its parent,
// which its peak counts and which it copies as it writes to them. Each figure is one line with its
// reference, its goal and PASS or MISS; the exit status is 1 when a goal is missed, 2 when one
// could not be measured.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/serial.hpp"
#include "scenario.hpp"
#include "update/program.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr const char* FIRMWARE_FILE = "KOLU_FW_6512AB34.fw";
constexpr const char* UNIT_SERIAL = "DRV0007";
constexpr double GOAL_TIMES_FLOOR = 1.10;
constexpr double GOAL_HEADROOM_MIB = 8.0;
constexpr double MIB = 1024.0 * 1024.0;

struct Options {
    bool memory = false;
    bool time = false;
    int runs = 11;
    std::size_t time_mib = 16;
    std::size_t memory_mib = 64;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: program_bench [memory] [time] [--runs N] [--time-mib N] "
                 "[--memory-mib N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                usage();
            }
            return std::strtoul(argv[++i], nullptr, 10);
        };
        if (arg == "memory") {
            options.memory = true;
        } else if (arg == "time") {
            options.time = true;
        } else if (arg == "--runs") {
            options.runs = std::max(1, static_cast<int>(value()));
        } else if (arg == "--time-mib") {
            options.time_mib = value();
        } else if (arg == "--memory-mib") {
            options.memory_mib = value();
        } else {
            usage();
        }
    }
    if (!options.memory && !options.time) {
        options.memory = options.time = true;
    }
    return options;
}

// A scratch folder holding the configuration and a firmware file; the current directory while it
// lives, as the program looks its files up there.
class WorkFolder {
public:
    explicit WorkFolder(std::size_t image_bytes) : previous_(fs::current_path()) {
        char pattern[] = "/tmp/dravik-program-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        std::ofstream(path_ / "dravik-fwupdate.cfg") << CONFIG;
        {
            // Built and dropped here, so that the file's bytes do not stay in this process.
            const std::string file = sim::firmware_file("dravik", image_bytes);
            std::ofstream(path_ / FIRMWARE_FILE, std::ios::binary) << file;
        }
        fs::current_path(path_);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path previous_;
    fs::path path_;
};

// The firmware file as the folder holds it.
Bytes read_firmware() {
    const auto file = platform::read_whole_file(FIRMWARE_FILE);
    if (!file) {
        throw std::runtime_error(std::string("cannot read ") + FIRMWARE_FILE);
    }
    return {file->begin(), file->end()};
}

// A desk with one Dravik in its bootloader; returns its port.
std::string add_unit(sim::Desk& desk) {
    return desk.add_bootloader(sim::dravik_bootloader(UNIT_SERIAL, "PCBA0007", 71));
}

// What the unit must hold after a run: the whole image, the header, and a reset.
void check_unit(const sim::Desk& desk, const std::string& port, const Bytes& file,
                const char* who) {
    const sim::PortRecord record = desk.boot.record(port);
    const ByteView content(file);
    const bool ok = record.reset && record.fw_end_header &&
                    std::equal(record.fw_end_header->begin(), record.fw_end_header->end(),
                               content.begin(), content.begin() + update::HEADER_LEN) &&
                    std::equal(record.image.begin(), record.image.end(),
                               content.begin() + update::HEADER_LEN, content.end()) &&
                    record.image.size() == file.size() - update::HEADER_LEN;
    if (!ok) {
        throw std::runtime_error(std::string(who) + ": the unit did not receive the image whole");
    }
}

// What the program printed must be a whole successful run: one progress line per chunk, then
// "SUCCESS".
void check_output(const fs::path& output, std::size_t image_bytes, int status) {
    std::ifstream in(output);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const auto progress = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("PROGRESS: ", 0) == 0;
    });
    const std::size_t chunks = (image_bytes + update::CHUNK_LEN - 1) / update::CHUNK_LEN;
    if (status != 0 || lines.empty() || lines.back() != "SUCCESS" ||
        static_cast<std::size_t>(progress) != chunks) {
        std::string tail = lines.empty() ? "(nothing)" : lines.back();
        throw std::runtime_error("the program's run failed (status " + std::to_string(status) +
                                 ", last line: " + tail + ")");
    }
}

// The program as the bench runs it: its entry function with the desk's units in place and time
// virtual (a unit in its bootloader is never waited for, so nothing real is skipped).
int run_program(const sim::Desk& desk) {
    const platform::ScopedSerialRoots roots(desk.boot.roots());
    platform::VirtualClock clock;
    const platform::ScopedClock clock_scope(clock);
    return frontend::run_main({"dravik-fwupdate", "--update-by-serial", UNIT_SERIAL},
                              [] { return sim::HidSimulator::library(); });
}

// Standard output goes to `file` while it lives, as it would to a pipe or a log.
class RedirectedStdout {
public:
    explicit RedirectedStdout(const fs::path& file) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (saved_ < 0 || fd < 0) {
            throw std::runtime_error("cannot redirect standard output");
        }
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~RedirectedStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    RedirectedStdout(const RedirectedStdout&) = delete;
    RedirectedStdout& operator=(const RedirectedStdout&) = delete;

private:
    int saved_ = -1;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The frames of a programming run, encoded: begin, one data message per chunk, end, reset.
std::vector<Bytes> programming_frames(const Bytes& file) {
    const ByteView header = ByteView(file).first(update::HEADER_LEN);
    const ByteView image = ByteView(file).subspan(update::HEADER_LEN);
    std::vector<Bytes> frames;
    frames.push_back(bootlink::encode_msg(bootlink::message_code(bootlink::MESSAGE_FW_BEGIN)));
    for (std::size_t offset = 0; offset < image.size(); offset += update::CHUNK_LEN) {
        const ByteView chunk =
            image.subspan(offset, std::min(update::CHUNK_LEN, image.size() - offset));
        Bytes message = bootlink::message_code(bootlink::MESSAGE_FW_DATA);
        message.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFFU));
        message.push_back(static_cast<std::uint8_t>(chunk.size() >> 8U));
        message.insert(message.end(), chunk.begin(), chunk.end());
        frames.push_back(bootlink::encode_msg(message));
    }
    Bytes end = bootlink::message_code(bootlink::MESSAGE_FW_END);
    end.insert(end.end(), header.begin(), header.end());
    frames.push_back(bootlink::encode_msg(end));
    frames.push_back(bootlink::encode_msg(bootlink::message_code(bootlink::MESSAGE_RESET)));
    return frames;
}

// The floor: the port opened as the program opens it, each frame written whole and its
// acknowledgement read, nothing else.
double run_floor(const std::string& port_name, const std::vector<Bytes>& frames) {
    const Bytes ack{bootlink::SOF_BYTE, bootlink::RSP_ACK, bootlink::EOF_BYTE};
    const auto start = std::chrono::steady_clock::now();
    auto port = platform::SerialPort::open(port_name);
    port.discard_input();
    for (const Bytes& frame : frames) {
        port.write_all(frame);
        if (port.read_until(bootlink::EOF_BYTE, platform::bootloader_read_timeout()) != ack) {
            throw std::runtime_error("floor: a frame was not acknowledged");
        }
    }
    return seconds_since(start);
}

// Runs `measure` in a child process and hands back the seconds it returns. Every run starts
// from the same small process, as a real run starts fresh: the heap that earlier runs grew and
// left behind would otherwise spare later runs the cost of new memory.
double in_child(const std::function<double()>& measure) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        int status = 1;
        try {
            const double seconds = measure();
            status = ::write(pipe_fds[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "program_bench: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    double seconds = 0;
    const bool got = ::read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("a measured run failed");
    }
    return seconds;
}

double time_program(const fs::path& folder, std::size_t image_bytes) {
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const fs::path output = folder / "program-output.txt";
    int status = 0;
    double seconds = 0;
    {
        const RedirectedStdout redirect(output);
        const auto start = std::chrono::steady_clock::now();
        status = run_program(desk);
        seconds = seconds_since(start);
    }
    check_output(output, image_bytes, status);
    check_unit(desk, port, read_firmware(), "program");
    return seconds;
}

double time_floor() {
    const Bytes file = read_firmware();
    const std::vector<Bytes> frames = programming_frames(file);
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const double seconds = run_floor(port, frames);
    check_unit(desk, port, file, "floor");
    return seconds;
}

bool time_figure(const Options& options) {
    const std::size_t image_bytes = options.time_mib * 1024 * 1024;
    const WorkFolder folder(image_bytes);
    std::vector<double> program_seconds;
    std::vector<double> floor_seconds;
    for (int run = 0; run < options.runs; ++run) {
        // Taken in turn, so that whatever else the machine does falls on both alike.
        program_seconds.push_back(
            in_child([&] { return time_program(folder.path(), image_bytes); }));
        floor_seconds.push_back(in_child(time_floor));
        std::fprintf(stderr, "  run %d: program %.3f s, floor %.3f s\n", run + 1,
                     program_seconds.back(), floor_seconds.back());
    }
    const double program = median(program_seconds);
    const double floor = median(floor_seconds);
    const double times = program / floor;
    const bool pass = times <= GOAL_TIMES_FLOOR;
    std::printf(
        "programming %zu MiB by serial: %.3f s, %.1f MB/s (link floor %.3f s, %.2fx the floor; "
        "goal <= %.2fx floor; medians of %d, fastest %.3f s and %.3f s): %s\n",
        options.time_mib, program, static_cast<double>(image_bytes) / program / 1e6, floor, times,
        GOAL_TIMES_FLOOR, options.runs,
        *std::min_element(program_seconds.begin(), program_seconds.end()),
        *std::min_element(floor_seconds.begin(), floor_seconds.end()), pass ? "PASS" : "MISS");
    std::fflush(stdout);
    return pass;
}

// This process's own resident memory now, in bytes.
double resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
        }
    }
    return 0.0;
}

bool memory_figure(const Options& options) {
    const std::size_t image_bytes = options.memory_mib * 1024 * 1024;
    const WorkFolder folder(image_bytes);
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const fs::path output = folder.path() / "program-output.txt";
    const double parent_bytes = resident_bytes();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // Only this thread lives on in the child; the desk's server goes on answering in the
        // parent, and the child reaches it through the ports as the real program would.
        int status = 255;
        try {
            const RedirectedStdout redirect(output);
            status = run_program(desk);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "program_bench: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    check_output(output, image_bytes, WIFEXITED(status) ? WEXITSTATUS(status) : 255);
    check_unit(desk, port, read_firmware(), "program");

    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;  // reported in KiB
    const double image = static_cast<double>(image_bytes);
    const bool pass = peak <= image + GOAL_HEADROOM_MIB * MIB;
    std::printf(
        "memory programming %zu MiB by serial: peak RSS %.1f MiB (image %.1f MiB, so image + %.1f "
        "MiB; the bench held %.1f MiB when it forked; goal <= image + %.0f MiB): %s\n",
        options.memory_mib, peak / MIB, image / MIB, (peak - image) / MIB, parent_bytes / MIB,
        GOAL_HEADROOM_MIB, pass ? "PASS" : "MISS");
    std::fflush(stdout);
    return pass;
}

// Runs one figure in a child process and hands back its exit status: 0 met, 1 missed, 2 could not
// measure. Each figure starts from this small process, not from what an earlier figure left in
// the heap, which the children of a fork would share and copy page by page as they write to it.
int isolated(const std::function<bool(const Options&)>& figure, const Options& options) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "program_bench: fork failed\n");
        return 2;
    }
    if (child == 0) {
        int status = 2;
        try {
            status = figure(options) ? 0 : 1;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "program_bench: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return 2;
    }
    return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int worst = 0;
    if (options.memory) {
        worst = std::max(worst, isolated(memory_figure, options));
    }
    if (options.time) {
        worst = std::max(worst, isolated(time_figure, options));
    }
    return worst;
}
