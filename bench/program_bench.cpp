// What programming a unit costs the host, on the simulated bench.
//
//   program_bench [cost] [memory] [--runs N] [--cost-mib N] [--memory-mib N]
//
// cost:   the program's own processor time (user + system) per MiB written, for
//         `--update-by-serial` of a Dravik in its bootloader. Start-up, the scan and the search
//         for the port cost the same whatever the image's size, so they drop out of the
//         difference between a run with a 16 MiB image and one with a single 32 KiB chunk, which
//         is divided by the extra MiB. Beside it, measured the same way in the same run, the
//         link floor: a bare client that opens the same port and writes the same frames, encoded
//         beforehand, reading each acknowledgement. A real bootloader port runs at USB full
//         speed, about 1 MB/s; the goal is 1 % of the time it takes to carry a MiB. Medians of a
//         few runs of each, taken in turn.
//         Beside them too, the recorder: the same runs through record::run_recorded, writing a
//         capture to a scratch file, measured the same way; the goal is at most 1.5 times the
//         program's own figure, and a capture of the large run under 1 MiB.
// memory: the peak resident memory of a run with a 64 MiB image, as the kernel reports it.
//
// Each measured run is a process of its own that holds only the measured code's thread (see
// run_alone). Each figure is one line with its reference, its goal and PASS or MISS; the exit
// status is 1 when a goal is missed, 2 when one could not be measured.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "capture/format.hpp"
#include "capture/writer.hpp"
#include "desk.hpp"
#include "frontend/entry.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"
#include "record/recorder.hpp"
#include "scenario.hpp"
#include "scratch_folder.hpp"
#include "update/program.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* CONFIG = "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n";
constexpr const char* FIRMWARE_FILE = "KOLU_FW_6512AB34.fw";
constexpr const char* UNIT_SERIAL = "DRV0007";
constexpr double MIB = 1024.0 * 1024.0;
// A USB full-speed bootloader port moves about a million bytes a second.
constexpr double USB_FULL_SPEED_BYTES_PER_SECOND = 1e6;
constexpr double GOAL_MS_PER_MIB = 10.0;
constexpr double GOAL_HEADROOM_MIB = 8.0;
// Recording must not make an update feel slower, nor a capture too large to mail.
constexpr double GOAL_RECORDER_RATIO = 1.5;
constexpr double GOAL_CAPTURE_BYTES = 1024.0 * 1024.0;

struct Options {
    bool cost = false;
    bool memory = false;
    int runs = 11;
    std::size_t cost_mib = 16;
    std::size_t memory_mib = 64;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: program_bench [cost] [memory] [--runs N] [--cost-mib N] "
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
        if (arg == "cost") {
            options.cost = true;
        } else if (arg == "memory") {
            options.memory = true;
        } else if (arg == "--runs") {
            options.runs = std::max(1, static_cast<int>(value()));
        } else if (arg == "--cost-mib") {
            options.cost_mib = std::max(1UL, value());
        } else if (arg == "--memory-mib") {
            options.memory_mib = std::max(1UL, value());
        } else {
            usage();
        }
    }
    if (!options.cost && !options.memory) {
        options.cost = options.memory = true;
    }
    return options;
}

// A scratch folder holding the configuration and a firmware file; a measured run makes it its
// current directory, as the program looks its files up there.
class RunFolder {
public:
    explicit RunFolder(std::size_t image_bytes) : image_bytes_(image_bytes) {
        folder_.write("dravik-fwupdate.cfg", CONFIG);
        // Built and dropped here, so that the file's bytes do not stay in this process.
        folder_.write(FIRMWARE_FILE, sim::firmware_file("dravik", image_bytes));
    }

    [[nodiscard]] const fs::path& path() const { return folder_.path(); }
    [[nodiscard]] std::size_t image_bytes() const { return image_bytes_; }
    [[nodiscard]] fs::path output() const { return path() / "program-output.txt"; }
    [[nodiscard]] fs::path capture() const { return path() / "program-capture.jsonl"; }

    [[nodiscard]] Bytes firmware() const {
        std::ifstream in(path() / FIRMWARE_FILE, std::ios::binary);
        Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (file.size() != update::HEADER_LEN + image_bytes_) {
            throw std::runtime_error(std::string("cannot read ") + FIRMWARE_FILE);
        }
        return file;
    }

private:
    sim::ScratchFolder folder_{sim::ScratchFolder::Enter::no};
    std::size_t image_bytes_;
};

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
                    record.image.size() == file.size() - update::HEADER_LEN &&
                    std::equal(record.image.begin(), record.image.end(),
                               content.begin() + update::HEADER_LEN, content.end());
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
        const std::string tail = lines.empty() ? "(nothing)" : lines.back();
        throw std::runtime_error("the program's run failed (status " + std::to_string(status) +
                                 ", last line: " + tail + ")");
    }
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

// One measured run.
struct Sample {
    double user_seconds = 0;
    double system_seconds = 0;
    double wall_seconds = 0;
    double peak_bytes = 0;  // of the whole process, as wait4 reports it
    int status = 0;

    [[nodiscard]] double cpu_seconds() const { return user_seconds + system_seconds; }
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// What a child process handed back: the value it computed, if it got that far, and how it ended.
template <typename T>
struct ChildResult {
    std::optional<T> value;
    int status = 255;  // its exit status
    rusage usage{};    // as wait4 reports it: ru_maxrss is the child's peak, in KiB
};

// Runs `compute` in a forked child and hands its value back through a pipe. The child's exit
// status is its own choice: `compute` gives the value and the status together.
template <typename T, typename Compute>
ChildResult<T> fork_and_wait(const Compute& compute) {
    static_assert(std::is_trivially_copyable_v<T>);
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
        int status = 255;
        try {
            const std::pair<T, int> result = compute();
            status =
                ::write(pipe_fds[1], &result.first, sizeof(T)) == sizeof(T) ? result.second : 255;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "program_bench: %s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(pipe_fds[1]);
    ChildResult<T> result;
    T value{};
    if (::read(pipe_fds[0], &value, sizeof value) == sizeof value) {
        result.value = value;
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    if (::wait4(child, &wstatus, 0, &result.usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255;
    return result;
}

// Runs `body` in a child process, in `folder`, and measures it there.
//
// What is counted: the child is a fork of this process and holds one thread, the one that runs
// `body`. The simulated bootloader's server thread stays behind in this process and answers the
// child through the pseudo-terminal, so none of its work is counted. The processor time is the
// child's user and system time from the call of `body` to its return: the measured code and the
// kernel's work on its system calls (reading the firmware file, writing frames into the port,
// waiting for and reading acknowledgements) and on its page faults. Not counted: the kernel
// hands bytes from one end of a pseudo-terminal to the other in a worker thread that is charged
// to no process, as a real port's driver completes its USB transfers outside the program.
template <typename Body>
Sample run_alone(const fs::path& folder, const Body& body) {
    const auto child = fork_and_wait<Sample>([&] {
        if (::chdir(folder.c_str()) != 0) {
            throw std::runtime_error("cannot enter " + folder.string());
        }
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const int status = body();
        const auto end = std::chrono::steady_clock::now();
        ::getrusage(RUSAGE_SELF, &after);
        const Sample sample{seconds(after.ru_utime) - seconds(before.ru_utime),
                            seconds(after.ru_stime) - seconds(before.ru_stime),
                            std::chrono::duration<double>(end - start).count(), 0, status};
        return std::pair{sample, status};
    });
    if (!child.value) {
        throw std::runtime_error("a measured run ended before it was measured");
    }
    Sample sample = *child.value;
    sample.status = child.status;
    sample.peak_bytes = static_cast<double>(child.usage.ru_maxrss) * 1024.0;  // reported in KiB
    return sample;
}

// Runs `measure` in a child process and hands back what it returns. Every run starts from the
// same small process, as a real run starts fresh: the heap that earlier runs grew and left
// behind would otherwise spare later runs the cost of new memory, or charge them for copying
// pages shared with their parent.
template <typename T>
T in_child(const std::function<T()>& measure) {
    const auto child = fork_and_wait<T>([&] { return std::pair{measure(), 0}; });
    if (!child.value || child.status != 0) {
        throw std::runtime_error("a measured run failed");
    }
    return *child.value;
}

// The program as the bench runs it: its entry function with the desk's units in place and time
// virtual (a unit in its bootloader is never waited for, so nothing real is skipped). Given a
// capture file, the same run goes through the recorder, which wraps the same serial layer and
// clock and writes every call to the file, as dravik-fwupdate-record does.
int run_program(const sim::Desk& desk, const fs::path& output,
                const std::optional<fs::path>& capture = std::nullopt) {
    const RedirectedStdout redirect(output);
    const platform::ScopedSerialRoots roots(desk.boot.roots());
    platform::VirtualClock clock;
    const platform::ScopedClock clock_scope(clock);
    const std::vector<std::string> argv{"dravik-fwupdate", "--update-by-serial", UNIT_SERIAL};
    const auto load_hid = [] { return sim::HidSimulator::library(); };
    if (!capture) {
        return frontend::run_main(argv, load_hid);
    }
    std::string reason;
    auto writer = capture::CaptureWriter::create(capture->string(), reason);
    if (!writer) {
        throw std::runtime_error("cannot create " + capture->string() + ": " + reason);
    }
    const int status = record::run_recorded(*writer, argv, load_hid);
    if (writer->failure()) {
        throw std::runtime_error("the capture is incomplete: " + *writer->failure());
    }
    return status;
}

Sample program_run(const RunFolder& folder) {
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const Sample sample =
        run_alone(folder.path(), [&] { return run_program(desk, folder.output()); });
    check_output(folder.output(), folder.image_bytes(), sample.status);
    check_unit(desk, port, folder.firmware(), "program");
    return sample;
}

// A run through the recorder, and the size of the capture it wrote.
struct RecordedSample {
    Sample sample;
    double capture_bytes = 0;
};

// The capture must be a whole run's: readable, with its end record and every frame written.
void check_capture(const fs::path& path, std::size_t image_bytes) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const capture::Capture parsed = capture::parse_capture(text, path.string());
    const auto writes =
        std::count_if(parsed.events.begin(), parsed.events.end(),
                      [](const capture::Event& event) { return event.call == "serial_write"; });
    const std::size_t chunks = (image_bytes + update::CHUNK_LEN - 1) / update::CHUNK_LEN;
    if (!parsed.ended || static_cast<std::size_t>(writes) < chunks) {
        throw std::runtime_error("recorder: the capture does not hold the whole run");
    }
}

RecordedSample recorder_run(const RunFolder& folder) {
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const Sample sample = run_alone(
        folder.path(), [&] { return run_program(desk, folder.output(), folder.capture()); });
    check_output(folder.output(), folder.image_bytes(), sample.status);
    check_unit(desk, port, folder.firmware(), "recorder");
    check_capture(folder.capture(), folder.image_bytes());
    return {sample, static_cast<double>(fs::file_size(folder.capture()))};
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

// The floor: the port opened raw with plain system calls, each frame written whole and its
// acknowledgement read, nothing else. It leans on none of the program's own serial code, so
// that the floor does not move when that code does.
int write_frames(const std::string& port_name, const std::vector<Bytes>& frames) {
    const int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("floor: cannot open " + port_name);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        throw std::runtime_error("floor: tcgetattr failed");
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);
    const Bytes ack{bootlink::SOF_BYTE, bootlink::RSP_ACK, bootlink::EOF_BYTE};
    Bytes answer;
    std::uint8_t buffer[64];
    for (const Bytes& frame : frames) {
        for (std::size_t done = 0; done < frame.size();) {
            const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n < 0 && errno != EINTR) {
                throw std::runtime_error("floor: write failed");
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        answer.clear();
        while (answer.empty() || answer.back() != bootlink::EOF_BYTE) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) != 1) {
                throw std::runtime_error("floor: no acknowledgement within 10 s");
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                throw std::runtime_error("floor: read failed");
            }
            answer.insert(answer.end(), buffer, buffer + n);
        }
        if (answer != ack) {
            throw std::runtime_error("floor: a frame was not acknowledged");
        }
    }
    ::close(fd);
    return 0;
}

Sample floor_run(const RunFolder& folder) {
    const Bytes file = folder.firmware();
    // Encoded here, before the measured child is forked: the child only reads them.
    const std::vector<Bytes> frames = programming_frames(file);
    sim::Desk desk;
    const std::string port = add_unit(desk);
    const Sample sample = run_alone(folder.path(), [&] { return write_frames(port, frames); });
    if (sample.status != 0) {
        throw std::runtime_error("floor: the run failed");
    }
    check_unit(desk, port, file, "floor");
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The runs of one size.
struct Series {
    std::vector<double> cpu;
    std::vector<double> system;
    std::vector<double> wall;

    void add(const Sample& sample) {
        cpu.push_back(sample.cpu_seconds());
        system.push_back(sample.system_seconds);
        wall.push_back(sample.wall_seconds);
    }
};

// Processor time per MiB of the extra image between a large and a small series, in milliseconds.
// The kernel splits a process's time between user and system by sampling, too coarsely for a
// difference of a few milliseconds, so only the total is taken apart this way.
double ms_per_mib(const Series& large, const Series& small, double extra_mib) {
    return (median(large.cpu) - median(small.cpu)) * 1e3 / extra_mib;
}

// The share of a series' processor time spent in the kernel, in per cent.
double system_share(const Series& series) {
    return median(series.system) / median(series.cpu) * 100.0;
}

bool cost_figure(const Options& options) {
    const RunFolder large_folder(options.cost_mib * 1024 * 1024);
    const RunFolder small_folder(update::CHUNK_LEN);
    const double extra_mib =
        static_cast<double>(large_folder.image_bytes() - small_folder.image_bytes()) / MIB;
    Series program_large;
    Series program_small;
    Series floor_large;
    Series floor_small;
    Series recorder_large;
    Series recorder_small;
    std::vector<double> capture_bytes;
    for (int run = 0; run < options.runs; ++run) {
        // Taken in turn, so that whatever else the machine does falls on all alike.
        program_large.add(in_child<Sample>([&] { return program_run(large_folder); }));
        program_small.add(in_child<Sample>([&] { return program_run(small_folder); }));
        floor_large.add(in_child<Sample>([&] { return floor_run(large_folder); }));
        floor_small.add(in_child<Sample>([&] { return floor_run(small_folder); }));
        const auto recorded = in_child<RecordedSample>([&] { return recorder_run(large_folder); });
        recorder_large.add(recorded.sample);
        capture_bytes.push_back(recorded.capture_bytes);
        recorder_small.add(in_child<Sample>([&] { return recorder_run(small_folder).sample; }));
        std::fprintf(stderr,
                     "  run %d, processor time: program %.1f ms (32 KiB: %.1f ms), floor %.1f ms "
                     "(32 KiB: %.1f ms), recorder %.1f ms (32 KiB: %.1f ms)\n",
                     run + 1, program_large.cpu.back() * 1e3, program_small.cpu.back() * 1e3,
                     floor_large.cpu.back() * 1e3, floor_small.cpu.back() * 1e3,
                     recorder_large.cpu.back() * 1e3, recorder_small.cpu.back() * 1e3);
    }
    const double program = ms_per_mib(program_large, program_small, extra_mib);
    const double floor = ms_per_mib(floor_large, floor_small, extra_mib);
    const double recorder = ms_per_mib(recorder_large, recorder_small, extra_mib);
    const double usb_ms_per_mib = MIB / USB_FULL_SPEED_BYTES_PER_SECOND * 1e3;
    const bool pass = program <= GOAL_MS_PER_MIB;
    std::printf(
        "programming by serial, host processor time per MiB written: %.2f ms, %.0f %% of it in "
        "the kernel (link floor %.2f ms, %.0f %% in the kernel; a USB full-speed port takes %.0f "
        "ms to carry a MiB, so %.2f %% of that; goal <= %.0f ms; medians of %d runs of %zu MiB "
        "and of 32 KiB): %s\n",
        program, system_share(program_large), floor, system_share(floor_large), usb_ms_per_mib,
        program / usb_ms_per_mib * 100.0, GOAL_MS_PER_MIB, options.runs, options.cost_mib,
        pass ? "PASS" : "MISS");
    // Wall time is shown for what it tells, with no goal: the bench's pseudo-terminal is far
    // faster than any real port, whose time is set by its link, not by the host.
    std::printf(
        "  wall time of the %zu MiB run on this pseudo-terminal: program %.3f s, link floor "
        "%.3f s (a USB full-speed port: about %.0f s)\n",
        options.cost_mib, median(program_large.wall), median(floor_large.wall),
        static_cast<double>(large_folder.image_bytes()) / USB_FULL_SPEED_BYTES_PER_SECOND);
    const double ratio = recorder / program;
    const bool recorder_pass = ratio <= GOAL_RECORDER_RATIO;
    std::printf(
        "recording the same update, host processor time per MiB written: %.2f ms, %.2f times the "
        "program's %.2f ms (%.0f %% of it in the kernel; goal <= %.1f times; medians of %d runs "
        "of %zu MiB and of 32 KiB): %s\n",
        recorder, ratio, program, system_share(recorder_large), GOAL_RECORDER_RATIO, options.runs,
        options.cost_mib, recorder_pass ? "PASS" : "MISS");
    // Every run writes the same events, so the sizes agree; the largest is the one judged.
    const double capture_size = *std::max_element(capture_bytes.begin(), capture_bytes.end());
    const bool capture_pass = capture_size < GOAL_CAPTURE_BYTES;
    std::printf(
        "capture of the %zu MiB update: %.0f KiB (%.2f %% of the image; goal < %.0f KiB): %s\n",
        options.cost_mib, capture_size / 1024.0,
        capture_size / static_cast<double>(large_folder.image_bytes()) * 100.0,
        GOAL_CAPTURE_BYTES / 1024.0, capture_pass ? "PASS" : "MISS");
    std::fflush(stdout);
    return pass && recorder_pass && capture_pass;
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
    const RunFolder folder(options.memory_mib * 1024 * 1024);
    sim::Desk desk;
    const std::string port = add_unit(desk);
    // A fork's peak counts the pages it shares with its parent, so the parent's size is shown.
    const double parent_bytes = resident_bytes();
    const Sample sample =
        run_alone(folder.path(), [&] { return run_program(desk, folder.output()); });
    check_output(folder.output(), folder.image_bytes(), sample.status);
    check_unit(desk, port, folder.firmware(), "program");

    const double image = static_cast<double>(folder.image_bytes());
    const bool pass = sample.peak_bytes <= image + GOAL_HEADROOM_MIB * MIB;
    std::printf(
        "memory programming %zu MiB by serial: peak RSS %.1f MiB (image %.1f MiB, so image + %.1f "
        "MiB; the bench held %.1f MiB when it forked; goal <= image + %.0f MiB): %s\n",
        options.memory_mib, sample.peak_bytes / MIB, image / MIB, (sample.peak_bytes - image) / MIB,
        parent_bytes / MIB, GOAL_HEADROOM_MIB, pass ? "PASS" : "MISS");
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
    if (options.cost) {
        worst = std::max(worst, isolated(cost_figure, options));
    }
    return worst;
}
