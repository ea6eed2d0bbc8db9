// Recording: the program runs exactly as it does unrecorded, and the capture holds every call at
// its edges, in order, written as it happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "capture/format.hpp"
#include "capture/sha256.hpp"
#include "capture/writer.hpp"
#include "desk_support.hpp"
#include "hidlink/device.hpp"
#include "platform/files.hpp"
#include "record/recorder.hpp"
#include "replay.hpp"

namespace {

using capture::Json;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::RunResult;

constexpr std::uint32_t OLD_TS = 0x64F00001;

// A desk with a Dravik over USB on an old build and one in its bootloader, and the Dravik file.
void lay_desk(DeskRun& run) {
    run.firmware(DRAVIK_FILE, "dravik", 70000);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0007", "PCBA0007", 71));
}

// What the units of a desk received, to hold a recorded run against an unrecorded one.
struct Received {
    std::vector<sim::HidCallKind> hid_calls;
    std::vector<Bytes> boot_requests;
    bool operator==(const Received&) const = default;
};

Received received(const DeskRun& run) {
    Received got;
    for (const auto& call : run.desk.hid.calls()) {
        got.hid_calls.push_back(call.kind);
    }
    for (const auto& device : run.desk.boot.devices()) {
        const auto record = run.desk.boot.record(device);
        got.boot_requests.insert(got.boot_requests.end(), record.requests.begin(),
                                 record.requests.end());
    }
    return got;
}

RunResult record_run(DeskRun& run, const std::string& capture_path,
                     const std::vector<std::string>& args) {
    std::string reason;
    auto writer = capture::CaptureWriter::create(capture_path, reason);
    EXPECT_TRUE(writer) << reason;
    return run.run_recorded(*writer, args);
}

std::string file_text(const std::filesystem::path& path) {
    return platform::read_whole_file(path.string()).value_or("");
}

// The project's version as its build files set it: project(dravik-fwupdate VERSION ...).
std::string project_version() {
    const std::string text = file_text(std::filesystem::path(DRAVIK_SOURCE_DIR) / "CMakeLists.txt");
    const std::string start = "project(dravik-fwupdate VERSION ";
    const auto at = text.find(start);
    if (at == std::string::npos) {
        return "(no project line in CMakeLists.txt)";
    }
    const auto from = at + start.size();
    return text.substr(from, text.find_first_of(" )", from) - from);
}

TEST(Recording, RunsExactlyAsTheProgramDoes) {
    DeskRun plain;
    lay_desk(plain);
    const RunResult expected = plain.run({"--update-all"});

    DeskRun recorded;
    lay_desk(recorded);
    const RunResult got = record_run(recorded, "capture.jsonl", {"--update-all"});

    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.text, expected.text);
    EXPECT_EQ(received(recorded), received(plain));
    EXPECT_DOUBLE_EQ(recorded.clock.slept(), plain.clock.slept());
    EXPECT_EQ(recorded.desk.hid.open_handles(), 0U);
}

TEST(Recording, CaptureHoldsTheHeaderEveryLineAndTheEnd) {
    DeskRun run;
    lay_desk(run);
    const RunResult result = record_run(run, "capture.jsonl", {"--update-all"});
    ASSERT_EQ(result.status, 0);

    const capture::Capture got =
        capture::parse_capture(file_text(run.dir.path() / "capture.jsonl"), "capture.jsonl");
    EXPECT_EQ(got.header.program, "dravik-fwupdate");
    EXPECT_EQ(got.header.args, std::vector<std::string>{"--update-all"});
    EXPECT_EQ(got.header.config, std::string(testsupport::VALID_CONFIG));
    EXPECT_EQ(got.header.build, project_version());
    EXPECT_EQ(got.header.os, "Linux");
    EXPECT_FALSE(got.header.os_release.empty());
    const std::string firmware = sim::firmware_file("dravik", 70000);
    ASSERT_EQ(got.header.firmware.size(), 1U);  // no Solmere file in the folder
    EXPECT_EQ(got.header.firmware[0].name, DRAVIK_FILE);
    EXPECT_EQ(got.header.firmware[0].size, firmware.size());
    EXPECT_EQ(got.header.firmware[0].sha256,
              capture::sha256_hex(
                  ByteView(reinterpret_cast<const std::uint8_t*>(firmware.data()),  // NOLINT
                           firmware.size())));

    ASSERT_FALSE(got.events.empty());
    EXPECT_EQ(got.events.front().call, "hid_load");
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.events.back().args, Json({{"status", 0}}));
    std::vector<std::string> printed;
    std::size_t long_writes = 0;
    for (const auto& event : got.events) {
        if (event.call == "line") {
            printed.push_back(capture::text_of(event.args.at("text")));
        }
        if (event.call == "serial_write" && event.args.contains("length")) {
            ++long_writes;
            EXPECT_EQ(event.args.at("head").get<std::string>().substr(0, 6), "ad3512")
                << "a chunk's frame: its start, then FW_DATA";
        }
        if (event.call == "sleep") {
            EXPECT_EQ(event.args, Json({{"seconds", 2.0}}));
        }
    }
    EXPECT_EQ(printed, result.lines);
    // 70000 bytes for each of the two units: two whole chunks and one of 4464 bytes, all past
    // the length from which a write is kept as its digest.
    EXPECT_EQ(long_writes, 6U);
}

TEST(Recording, EachEventIsInTheFileBeforeTheRunGoesOn) {
    DeskRun run;
    lay_desk(run);
    std::vector<std::string> missing;
    run.on_line = [&](const std::string& line) {
        // The sink in front of this one has written the line's event by now.
        std::istringstream text(file_text(run.dir.path() / "capture.jsonl"));
        std::string last;
        for (std::string each; std::getline(text, each);) {
            last = each;
        }
        if (Json::parse(last).at("args").at("text") != line) {
            missing.push_back(line);
        }
    };
    (void)record_run(run, "capture.jsonl", {"--update-all"});
    EXPECT_THAT(missing, testing::IsEmpty());
}

TEST(Recording, FailuresAtThePortAreRecordedWithTheirText) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 70000);
    sim::BootUnit boot = sim::dravik_bootloader("DRV0007", "PCBA0007", 71);
    boot.faults.push_back({bootlink::MESSAGE_FW_DATA, 2, sim::Reply::hang_up});
    run.desk.add_bootloader(boot);
    const RunResult result = record_run(run, "capture.jsonl", {"--update-all"});
    ASSERT_EQ(result.status, 255);

    const capture::Capture got =
        capture::parse_capture(file_text(run.dir.path() / "capture.jsonl"), "capture.jsonl");
    const auto failed = std::find_if(got.events.begin(), got.events.end(), [](const auto& event) {
        return event.result.contains("error");
    });
    ASSERT_NE(failed, got.events.end());
    EXPECT_TRUE(failed->call == "serial_read" || failed->call == "serial_write") << failed->call;
    EXPECT_EQ(result.lines.back(),
              "ERROR: Bootloader port failure: " + capture::text_of(failed->result.at("error")));
}

// The capture of a run, replayed with the run's own firmware files: nothing when it matches, else
// what the replay says, a line each.
std::string replayed(const DeskRun& run, const std::string& capture_name) {
    const auto report =
        sim::replay_capture(file_text(run.dir.path() / capture_name), capture_name, run.dir.path());
    std::string said;
    for (const std::string& line : report.lines) {
        said += "\n" + line;
    }
    return report.status == sim::REPLAY_MATCHED ? "" : said;
}

// The first event of `call` in a capture.
std::optional<capture::Event> first_event(const capture::Capture& capture, std::string_view call) {
    const auto found = std::find_if(capture.events.begin(), capture.events.end(),
                                    [&](const auto& event) { return event.call == call; });
    return found == capture.events.end() ? std::nullopt : std::optional(*found);
}

// A unit that cannot be opened gives no handle, which ends the run, and the capture says so:
// replayed, the program meets the same refusal and ends the same way.
TEST(Recording, AFailedHidOpenIsRecordedAsNoHandleAndReplays) {
    DeskRun run;
    sim::HidUnit refusing = sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS);
    refusing.faults.refuse_open = true;
    run.desk.add_running(refusing);
    const RunResult result = record_run(run, "capture.jsonl", {"--show-all-devices"});
    ASSERT_EQ(result.status, 255);

    const capture::Capture got =
        capture::parse_capture(file_text(run.dir.path() / "capture.jsonl"), "capture.jsonl");
    EXPECT_EQ(replayed(run, "capture.jsonl"), "");
    const auto open = first_event(got, "hid_open_path");
    ASSERT_TRUE(open) << "no hid_open_path in the capture";
    EXPECT_EQ(open->result, Json({{"dev", 0}}));
}

// A port whose input cannot be discarded ends the run, and the capture holds the failure with
// its text: replayed, the program meets it at the same call.
TEST(Recording, AFailedDiscardIsRecordedWithItsTextAndReplays) {
    // The desk's own ports, except that discarding their input fails.
    class DiscardFails final : public platform::SerialLayer {
    public:
        std::vector<platform::PortInfo> list_ports() override { return inner_.list_ports(); }
        std::unique_ptr<platform::SerialChannel> open(const std::string& device) override {
            return std::make_unique<Channel>(inner_.open(device));
        }

    private:
        class Channel final : public platform::SerialChannel {
        public:
            explicit Channel(std::unique_ptr<platform::SerialChannel> inner)
                : inner_(std::move(inner)) {}
            void discard_input() override { throw platform::SerialIoError("Input/output error"); }
            void write_all(ByteView bytes) override { inner_->write_all(bytes); }
            Bytes read_until(std::uint8_t end, double timeout_seconds,
                             std::size_t max_bytes) override {
                return inner_->read_until(end, timeout_seconds, max_bytes);
            }

        private:
            std::unique_ptr<platform::SerialChannel> inner_;
        };
        platform::SerialLayer& inner_ = platform::serial_layer();
    };
    DeskRun run;
    lay_desk(run);
    DiscardFails failing;
    const platform::ScopedSerialLayer scope(failing);
    const RunResult result = record_run(run, "capture.jsonl", {"--update-all"});
    ASSERT_EQ(result.status, 255);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), "ERROR: Bootloader port failure: Input/output error");

    const capture::Capture got =
        capture::parse_capture(file_text(run.dir.path() / "capture.jsonl"), "capture.jsonl");
    EXPECT_EQ(replayed(run, "capture.jsonl"), "");
    const auto discard = first_event(got, "serial_discard");
    ASSERT_TRUE(discard) << "no serial_discard in the capture";
    EXPECT_EQ(discard->result, Json({{"error", "Input/output error"}}));
}

// A read records how it ended: at the end byte, at its time-out (a bootloader gone silent, or
// one that sent exactly as much as an answer may hold and then nothing), or past its bound on
// length (a bootloader that sends more than any answer holds, with no end).
TEST(Recording, AReadSaysHowItEnded) {
    struct Case {
        const char* name;
        std::optional<sim::Fault> fault;
        // A read that waits out its time gets a short one; one that ends on its own, a time-out
        // that no busy machine reaches.
        double timeout;
        const char* ended;                 // of the read that the fault meets
        std::optional<std::size_t> bytes;  // that the read holds
    };
    constexpr std::size_t BOUND = bootlink::MAX_RESPONSE_BYTES;
    const Bytes at_bound(BOUND, 0x00);
    const Bytes flood(BOUND + 1, 0x00);
    for (const Case& c :
         {Case{"normal", std::nullopt, 30.0, "end", std::nullopt},
          Case{"silence", sim::Fault{bootlink::MESSAGE_FW_DATA, 1, sim::Reply::silence}, 0.3,
               "timeout", 0},
          // The bytes arrive long before the time is up; the read then waits for more.
          Case{"exactly the bound, then silence",
               sim::Fault{bootlink::MESSAGE_FW_DATA, 1, sim::Reply::raw, at_bound}, 2.0, "timeout",
               BOUND},
          Case{"flood", sim::Fault{bootlink::MESSAGE_FW_DATA, 1, sim::Reply::raw, flood}, 30.0,
               "limit", BOUND + 1}}) {
        DeskRun run(c.timeout);
        run.firmware(DRAVIK_FILE, "dravik", 100);
        sim::BootUnit boot = sim::dravik_bootloader("DRV0007", "PCBA0007", 71);
        if (c.fault) {
            boot.faults.push_back(*c.fault);
        }
        run.desk.add_bootloader(boot);
        (void)record_run(run, "capture.jsonl", {"--update-all"});

        const capture::Capture got =
            capture::parse_capture(file_text(run.dir.path() / "capture.jsonl"), "capture.jsonl");
        // The first read after the first FW_DATA frame went out.
        const auto data_write =
            std::find_if(got.events.begin(), got.events.end(), [](const auto& e) {
                const char* bytes = e.args.contains("head") ? "head" : "data";
                return e.call == "serial_write" &&
                       e.args.at(bytes).template get<std::string>().starts_with("ad3512");
            });
        ASSERT_NE(data_write, got.events.end()) << c.name;
        const auto read = std::find_if(data_write, got.events.end(),
                                       [](const auto& e) { return e.call == "serial_read"; });
        ASSERT_NE(read, got.events.end()) << c.name;
        EXPECT_EQ(read->result.at("ended"), Json(c.ended)) << c.name;
        if (c.bytes) {
            EXPECT_EQ(read->result.at("data").get<std::string>().size(), 2 * *c.bytes) << c.name;
        }
    }
}

// A sleep is in the capture before the wait begins, so that a run killed while it waits shows
// what it was waiting for.
TEST(Recording, ASleepIsWrittenBeforeTheWait) {
    DeskRun run;
    lay_desk(run);
    class Watching final : public platform::Clock {
    public:
        explicit Watching(const std::filesystem::path& capture) : capture_(capture) {}
        double now() override { return inner_.now(); }
        void sleep(double seconds) override {
            std::istringstream text(file_text(capture_));
            std::string last;
            for (std::string each; std::getline(text, each);) {
                last = each;
            }
            const Json event = Json::parse(last);
            sleeps_seen_first.push_back(event.at("call") == "sleep" &&
                                        event.at("args").at("seconds") == seconds);
            inner_.sleep(seconds);
        }
        std::vector<bool> sleeps_seen_first;

    private:
        std::filesystem::path capture_;
        platform::VirtualClock inner_;
    };
    Watching clock(run.dir.path() / "capture.jsonl");
    const platform::ScopedClock scope(clock);
    (void)record_run(run, "capture.jsonl", {"--update-all"});
    ASSERT_FALSE(clock.sleeps_seen_first.empty());
    EXPECT_THAT(clock.sleeps_seen_first, testing::Each(true));
}

// A library older than bus_type hands out a shorter device structure, which ends at `next`. The
// program and the recorder read nothing past it (under the sanitizers, a read past it is a heap
// overflow), the capture records bus_type as null, and the capture replays.
TEST(Recording, AnOlderHidLibraryIsReadOnlyAsFarAsItsStructureGoes) {
    struct Case {
        hidlink::HidVersion version;
        Json bus_type;
    };
    for (const Case& c : {Case{{0, 10, 0}, nullptr}, Case{{0, 12, 0}, nullptr},
                          Case{{0, 13, 0}, static_cast<int>(HID_API_BUS_USB)}}) {
        const std::string version = hidlink::version_text(c.version);
        DeskRun plain;
        lay_desk(plain);
        plain.desk.hid.library_version = c.version;
        const RunResult expected = plain.run({"--show-all-devices"});
        ASSERT_EQ(expected.status, 0) << version;

        DeskRun recorded;
        lay_desk(recorded);
        recorded.desk.hid.library_version = c.version;
        const RunResult got = record_run(recorded, "capture.jsonl", {"--show-all-devices"});
        EXPECT_EQ(got.status, 0) << version;
        EXPECT_EQ(got.text, expected.text) << version;

        const std::string text = file_text(recorded.dir.path() / "capture.jsonl");
        const capture::Capture capture = capture::parse_capture(text, "capture.jsonl");
        ASSERT_FALSE(capture.events.empty());
        EXPECT_EQ(capture.events.front().result, Json({{"loaded", true}, {"version", version}}));
        std::size_t devices = 0;
        for (const auto& event : capture.events) {
            if (event.call != "hid_enumerate") {
                continue;
            }
            for (const Json& device : event.result.at("devices")) {
                ++devices;
                EXPECT_EQ(device.at("bus_type"), c.bus_type) << version;
            }
        }
        EXPECT_GT(devices, 0U) << version;
        const auto replay = sim::replay_capture(text, "capture.jsonl", recorded.dir.path());
        EXPECT_EQ(replay.status, sim::REPLAY_MATCHED)
            << version << ": " << testing::PrintToString(replay.lines);
    }
}

// The header names every firmware file of the configuration that the folder holds: the Solmere
// file as well as the Dravik file, in that order.
TEST(Recording, TheHeaderNamesEveryFirmwareFileTheRunMayWrite) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 100);
    run.firmware(testsupport::SOLMERE_FILE, "solmere", 60);
    const std::vector<std::string> argv{"dravik-fwupdate", "--check-for-updates"};
    const capture::Header header = record::make_header(argv);  // the run's folder is current
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const auto& file : header.firmware) {
        files.emplace_back(file.name, file.size);
    }
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {DRAVIK_FILE, sim::firmware_file("dravik", 100).size()},
                         {testsupport::SOLMERE_FILE, sim::firmware_file("solmere", 60).size()}}));
}

// ---------------------------------------------------------------------------------------------
// The recorder's own command line

struct RecorderRun {
    int status;
    std::string err;
    RunResult out;
};

RecorderRun record_main(const std::vector<std::string>& args) {
    testing::internal::CaptureStderr();
    platform::CapturedOutput out;
    const int status = record::record_main(args, [] { return sim::HidSimulator::library(); });
    return {status,
            testing::internal::GetCapturedStderr(),
            {status, out.lines(), out.text(), out.details()}};
}

TEST(RecorderCommand, ACaptureThatCannotBeCreatedTouchesNoUnit) {
    DeskRun run;
    lay_desk(run);
    const auto got =
        record_main({"dravik-fwupdate-record", "no-such-folder/c.jsonl", "--update-all"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err,
              "dravik-fwupdate-record: cannot create the capture file no-such-folder/c.jsonl: "
              "No such file or directory\n");
    EXPECT_THAT(got.out.lines, testing::IsEmpty());
    EXPECT_THAT(run.desk.hid.calls(), testing::IsEmpty());
    EXPECT_EQ(received(run), Received{});
}

TEST(RecorderCommand, WithoutACaptureNameItSaysHowToCallIt) {
    DeskRun run;
    const auto got = record_main({"dravik-fwupdate-record"});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err,
              "usage: dravik-fwupdate-record CAPTURE [ARGS...]\n"
              "       dravik-fwupdate-record --help\n"
              "       dravik-fwupdate-record --version\n");
    EXPECT_THAT(run.desk.hid.calls(), testing::IsEmpty());
}

// The version is the project's, as its build files set it; the revision follows it when the
// build was made from a checkout.
TEST(RecorderCommand, VersionPrintsTheProjectsVersionAndRunsNothing) {
    DeskRun run;
    lay_desk(run);
    const auto got = record_main({"dravik-fwupdate-record", "--version"});
    EXPECT_EQ(got.status, 0);
    ASSERT_EQ(got.out.lines.size(), 1U);
    EXPECT_THAT(got.out.lines[0],
                testing::MatchesRegex("dravik-fwupdate-record " + project_version() +
                                      "( [(][0-9a-f]+(-dirty)?[)])?"));
    EXPECT_EQ(got.err, "");
    EXPECT_THAT(run.desk.hid.calls(), testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(run.dir.path() / "--version"));
}

TEST(RecorderCommand, HelpPrintsItsUsageAndRunsNothing) {
    for (const char* option : {"--help", "-h"}) {
        DeskRun run;
        lay_desk(run);
        const auto got = record_main({"dravik-fwupdate-record", option});
        EXPECT_EQ(got.status, 0) << option;
        ASSERT_GE(got.out.lines.size(), 3U) << option;
        EXPECT_EQ(got.out.lines[0], "usage: dravik-fwupdate-record CAPTURE [ARGS...]");
        EXPECT_EQ(got.out.lines[1], "       dravik-fwupdate-record --help");
        EXPECT_EQ(got.out.lines[2], "       dravik-fwupdate-record --version");
        EXPECT_EQ(got.err, "");
        EXPECT_THAT(run.desk.hid.calls(), testing::IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(run.dir.path() / option)) << option;
    }
}

// A mistyped option in the capture's place would be a file, and the run would go on without it.
TEST(RecorderCommand, ACaptureNameThatLooksLikeAnOptionIsRefused) {
    for (const char* name : {"--update-all", "-x", "-"}) {
        DeskRun run;
        lay_desk(run);
        const auto got = record_main({"dravik-fwupdate-record", name, "--update-all"});
        EXPECT_EQ(got.status, 2) << name;
        EXPECT_EQ(got.err, "dravik-fwupdate-record: " + std::string(name) +
                               " is no capture file name: the first argument is the capture "
                               "file, and it may not begin with \"-\" (write ./" +
                               name + " for such a file)\n");
        EXPECT_THAT(got.out.lines, testing::IsEmpty());
        EXPECT_THAT(run.desk.hid.calls(), testing::IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(run.dir.path() / name)) << name;
    }
}

TEST(RecorderCommand, AFullDiskLeavesTheRunAloneAndIsReportedOnce) {
    DeskRun plain;
    lay_desk(plain);
    const RunResult expected = plain.run({"--update-all"});

    DeskRun run;
    lay_desk(run);
    const auto got = record_main({"dravik-fwupdate-record", "/dev/full", "--update-all"});
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.out.text, expected.text);
    EXPECT_EQ(received(run), received(plain));
    EXPECT_EQ(got.err,
              "dravik-fwupdate-record: the capture /dev/full is incomplete: No space left on "
              "device\n");
}

TEST(RecorderCommand, TheConfigurationIsTheProgramsOwn) {
    DeskRun run;
    // A configuration named after the recorder would be the wrong one.
    run.dir.write("dravik-fwupdate-record.cfg", "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:1\n");
    const auto got = record_main({"/usr/bin/dravik-fwupdate-record", "c.jsonl", "--bogus"});
    EXPECT_EQ(got.status, 0);
    EXPECT_THAT(got.out.lines,
                testing::ElementsAre(testing::StartsWith("dravik-fwupdate [--help")));
    const auto capture = capture::parse_capture(file_text(run.dir.path() / "c.jsonl"), "c.jsonl");
    EXPECT_EQ(capture.header.program, "dravik-fwupdate");
    EXPECT_EQ(capture.header.config, std::string(testsupport::VALID_CONFIG));
}

}  // namespace
