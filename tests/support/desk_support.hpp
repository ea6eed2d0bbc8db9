#pragma once
// Whole-program runs against a desk of simulated units: the program's own entry function, with
// the desk's HID library and serial ports in place, a virtual clock, and a scratch folder holding
// the configuration and firmware files.
//
// The bootloader read time-out is real time. A run that expects its answers gets one far longer
// than any busy machine needs to deliver them; only a test whose unit leaves an answer unended
// lowers it, from just before that request, so that no outcome depends on the machine's speed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk.hpp"
#include "frontend/entry.hpp"
#include "json_schema.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"
#include "record/recorder.hpp"
#include "scenario.hpp"
#include "station/station.hpp"
#include "support.hpp"

namespace testsupport {

inline constexpr std::uint32_t DRAVIK_TS = 0x6512AB34;
inline constexpr std::uint32_t SOLMERE_TS = 0x650F0C11;
inline constexpr const char* DRAVIK_FILE = "KOLU_FW_6512AB34.fw";
inline constexpr const char* SOLMERE_FILE = "SOLMERE_FW_650F0C11.fw";

struct RunResult {
    int status;
    std::vector<std::string> lines;
    std::string text;  // every line with its line end: what standard output received
    std::vector<std::string> details;  // what standard error received: a failure's detail
};

// Virtual time that lets a test act when the program sleeps. The action runs on the thread that
// slept, before its sleep returns; the time is safe to share between threads.
class HookedClock final : public platform::Clock {
public:
    double now() override { return time_.now(); }
    void sleep(double seconds) override {
        time_.sleep(seconds);
        if (on_sleep) {
            on_sleep(seconds);
        }
    }
    [[nodiscard]] double slept() const { return time_.slept(); }
    std::function<void(double seconds)> on_sleep;

private:
    platform::VirtualClock time_;
};

class DeskRun {
public:
    explicit DeskRun(double read_timeout_seconds = 30.0)
        : roots_(desk.boot.roots()), timeout_(read_timeout_seconds), clock_scope_(clock) {
        dir.write("dravik-fwupdate.cfg", VALID_CONFIG);
        desk.dravik_ts_after_update = DRAVIK_TS;
        desk.solmere_ts_after_update = SOLMERE_TS;
    }

    // Writes a firmware file with a valid header of `family` ("dravik" or "solmere").
    // The configured files' images are the builds the desk's units start after an update.
    void firmware(const std::string& name, const std::string& family, std::size_t image_bytes) {
        const std::string content = sim::firmware_file(family, image_bytes);
        dir.write(name, content);
        const Bytes image(content.begin() + 32, content.end());
        if (name == DRAVIK_FILE) {
            desk.dravik_image = image;
        } else if (name == SOLMERE_FILE) {
            desk.solmere_image = image;
        }
    }

    // Runs the program with `args` (the program name is added). The desk's bootloaders have taken
    // in everything the run wrote when it returns.
    RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"dravik-fwupdate"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::CapturedOutput out(on_line);
        const int status = frontend::run_main(argv, [] { return sim::HidSimulator::library(); });
        desk.boot.settle();
        return RunResult{status, out.lines(), out.text(), out.details()};
    }

    // The same run, every call at its edges written to `writer` by the recorder's own wrappers.
    RunResult run_recorded(capture::CaptureWriter& writer, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"dravik-fwupdate"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::CapturedOutput out(on_line);
        const int status =
            record::run_recorded(writer, argv, [] { return sim::HidSimulator::library(); });
        desk.boot.settle();
        return RunResult{status, out.lines(), out.text(), out.details()};
    }

    // Runs the station with `args` (the program name is added).
    RunResult run_station(const std::vector<std::string>& args, const station::Seams& seams = {}) {
        std::vector<std::string> argv{"dravik-fwupdate-station"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::CapturedOutput out(on_line);
        const int status = station::run_station(
            argv, [] { return sim::HidSimulator::library(); }, seams);
        expect_valid_events(out.lines());
        return RunResult{status, out.lines(), out.text(), out.details()};
    }

    // Every event line of a station's run is as the schema in docs/ says.
    static void expect_valid_events(const std::vector<std::string>& lines) {
        static const JsonSchema schema(nlohmann::json::parse(
            platform::read_whole_file(DRAVIK_SOURCE_DIR "/docs/station-events.schema.json")
                .value_or("null")));
        for (const auto& line : lines) {
            if (line.rfind('{', 0) != 0) {
                continue;
            }
            const auto event = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << line;
            EXPECT_EQ(schema.check(event), "") << line;
        }
    }

    sim::ScratchFolder dir;
    sim::Desk desk;
    platform::VirtualClock clock;
    // Has each line the moment the program prints it, before the program goes on.
    std::function<void(const std::string&)> on_line;

private:
    platform::ScopedSerialRoots roots_;
    platform::ScopedReadTimeout timeout_;
    platform::ScopedClock clock_scope_;
};

}  // namespace testsupport
