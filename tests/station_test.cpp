// The update station against a desk of simulated units: every unit brought to the configured
// build at once, a faulty unit marked with its reason while the others go on, the record of each
// unit, watching for units plugged in, and the two views of its events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): posix_openpt, grantpt
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "capture/sha256.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/serial_linux.hpp"
#include "platform/usb_path.hpp"
#include "program_support.hpp"
#include "station/ports.hpp"
#include "station/record_log.hpp"
#include "station/slots.hpp"
#include "station/station.hpp"
#include "station/views.hpp"
#include "update/program.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::DRAVIK_TS;
using testsupport::SOLMERE_FILE;
using testsupport::SOLMERE_TS;

constexpr std::uint32_t OLD_TS = 0x5F001122;
constexpr std::size_t DRAVIK_IMAGE = 70000;   // three chunks
constexpr std::size_t SOLMERE_IMAGE = 40000;  // two chunks

std::vector<json> events_of(const std::vector<std::string>& lines) {
    std::vector<json> events;
    for (const auto& line : lines) {
        events.push_back(json::parse(line));
    }
    return events;
}

// The events of one serial, by name, in order.
std::vector<std::string> event_names(const std::vector<json>& events, const std::string& serial) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        if (event.value("serial", "") == serial) {
            names.push_back(event["event"]);
        }
    }
    return names;
}

// The last event of each serial that ended, "finished" or "failed", with its reason.
std::map<std::string, std::string> outcomes(const std::vector<json>& events) {
    std::map<std::string, std::string> ended;
    for (const auto& event : events) {
        if (event["event"] == "finished") {
            ended[event["serial"]] = "finished";
        } else if (event["event"] == "failed") {
            ended[event["serial"]] = event["reason"];
        }
    }
    return ended;
}

// The build each running unit on the desk reports, by serial, once the units reset in the run
// have started.
std::map<std::string, std::uint32_t> running_builds(sim::Desk& desk) {
    desk.restart_reset_units();
    std::map<std::string, std::uint32_t> builds;
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        if (desk.hid.attached(i)) {
            builds[desk.hid.unit(i).own.serial.value_or("")] = desk.hid.unit(i).own.build_timestamp;
        }
    }
    return builds;
}

// Rows of the log after its heading, each cut into its fields (none of these holds a comma).
std::vector<std::vector<std::string>> log_rows(const std::string& path) {
    const auto text = platform::read_whole_file(path);
    std::vector<std::vector<std::string>> rows;
    if (!text) {
        return rows;
    }
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, station::LOG_HEADER);
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string field;
        while (std::getline(cells, field, ',')) {
            fields.push_back(field);
        }
        if (line.back() == ',') {
            fields.emplace_back();
        }
        rows.push_back(fields);
    }
    return rows;
}

// A port written once, by one worker: queries before the erase only, then the whole image.
void expect_written_once(const sim::PortRecord& record, std::size_t chunks) {
    const auto sent = codes(record);
    const auto begin = std::find(sent.begin(), sent.end(), BEGIN);
    ASSERT_NE(begin, sent.end());
    const std::vector<std::uint16_t> from_begin(begin, sent.end());
    std::vector<std::uint16_t> expected{BEGIN};
    expected.insert(expected.end(), chunks, DATA);
    expected.push_back(END);
    expected.push_back(RESET);
    // After the reset the unit may be asked who it is again by a look at the desk; never before.
    ASSERT_GE(from_begin.size(), expected.size());
    EXPECT_EQ(std::vector<std::uint16_t>(from_begin.begin(), from_begin.begin() + expected.size()),
              expected);
    EXPECT_TRUE(record.programmed);
}

// The lines of a run as they come, from whichever thread prints them.
class SharedLines {
public:
    std::function<void(const std::string&)> collector() {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Desk6 {
    std::vector<std::string> running;  // serials
    std::vector<std::string> ports;    // devices of the units found in their bootloader
};

// Two Draviks over USB, a Solmere dongle, two Draviks and a Solmere in their bootloader.
Desk6 lay_desk(DeskRun& run) {
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.firmware(SOLMERE_FILE, "solmere", SOLMERE_IMAGE);
    Desk6 desk;
    for (const char* serial : {"DRV0001", "DRV0002"}) {
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, serial, 70, OLD_TS));
        desk.running.emplace_back(serial);
    }
    run.desk.add_running(sim::dongle(sim::PID_SOLMERE, 0x0100, "SOL0001", 70, OLD_TS));
    desk.running.emplace_back("SOL0001");
    desk.ports.push_back(run.desk.add_bootloader(sim::dravik_bootloader("DRV0003")));
    desk.ports.push_back(run.desk.add_bootloader(sim::dravik_bootloader("DRV0004")));
    desk.ports.push_back(run.desk.add_bootloader(sim::solmere_bootloader("SOL0002")));
    return desk;
}

// ---------------------------------------------------------------------------------------------
// One run over the whole desk

TEST(StationOnce, EveryUnitEndsAtTheConfiguredBuildWithOneLineInTheLog) {
    DeskRun run;
    const Desk6 desk = lay_desk(run);

    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"});

    EXPECT_EQ(result.status, 0);
    const auto events = events_of(result.lines);
    const std::map<std::string, std::string> all_finished{
        {"DRV0001", "finished"}, {"DRV0002", "finished"}, {"DRV0003", "finished"},
        {"DRV0004", "finished"}, {"SOL0001", "finished"}, {"SOL0002", "finished"}};
    EXPECT_EQ(outcomes(events), all_finished);
    auto summary = events.back();
    summary.erase("time");
    EXPECT_EQ(summary, json::parse(R"({"event":"summary","updated":6,"current":0,"failed":0})"));
    EXPECT_EQ(events.front()["event"], "start");
    // A Dravik's events, with a progress event per chunk.
    EXPECT_THAT(event_names(events, "DRV0001"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));

    // Every unit runs the configured build, none an image of another class.
    const auto builds = running_builds(run.desk);
    const std::map<std::string, std::uint32_t> configured{
        {"DRV0001", DRAVIK_TS}, {"DRV0002", DRAVIK_TS},  {"DRV0003", DRAVIK_TS},
        {"DRV0004", DRAVIK_TS}, {"SOL0001", SOLMERE_TS}, {"SOL0002", SOLMERE_TS}};
    EXPECT_EQ(builds, configured);
    EXPECT_THAT(run.desk.foreign(), IsEmpty());
    // Each port was written by one worker alone: nobody asked it anything between its erase and
    // its reset.
    for (const std::string& device : run.desk.boot.devices()) {
        const bool dravik = run.desk.boot.record(device).image.size() == DRAVIK_IMAGE;
        expect_written_once(run.desk.boot.record(device), dravik ? 3 : 2);
    }
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);

    // The log: one line a unit, saying what it received.
    const auto rows = log_rows("units.csv");
    ASSERT_EQ(rows.size(), 6U);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 19U);
        EXPECT_THAT(row[0], testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
        EXPECT_THAT(row[1], testing::MatchesRegex("[0-9a-f]{32}"));
        EXPECT_EQ(row[2], platform::host_name());
        const bool dravik = row[5].rfind("DRV", 0) == 0;
        EXPECT_EQ(row[9], dravik ? "0x6512AB34" : "0x650F0C11") << row[5];
        EXPECT_EQ(row[8], row[5] == "DRV0001" || row[5] == "DRV0002" || row[5] == "SOL0001"
                              ? "0x5F001122"
                              : "0x0")
            << row[5];
        EXPECT_EQ(row[10], "updated");
        EXPECT_EQ(row[11], "");
        EXPECT_EQ(row[12], "");  // no detail
        // The image, by its file's name and its content's SHA-256.
        const auto file = platform::read_whole_file(dravik ? DRAVIK_FILE : SOLMERE_FILE);
        ASSERT_TRUE(file);
        EXPECT_EQ(row[14], dravik ? DRAVIK_FILE : SOLMERE_FILE);
        EXPECT_EQ(row[15], capture::sha256_hex(bytes_of(*file)));
        // No manifest here: the set is unsigned.
        EXPECT_EQ(row[16], "unsigned");
        EXPECT_EQ(row[17], "");
        EXPECT_THAT(row[18], testing::StartsWith("1."));
    }
    std::set<std::string> ids;
    for (const auto& row : rows) {
        ids.insert(row[1]);
    }
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_EQ(desk.ports.size(), 3U);
}

// ---------------------------------------------------------------------------------------------
// A faulty unit is marked with its reason; the others are updated all the same

struct FaultyUnit {
    const char* name;
    // Lays the faulty unit on the desk; returns the serial it is reported by.
    std::function<std::string(DeskRun&)> lay;
    // Its outcome: "finished", or the start of its failure reason.
    std::string outcome;
};

std::vector<FaultyUnit> faulty_units() {
    return {
        {"cannot_be_opened",
         [](DeskRun& run) {
             auto unit = sim::dravik(sim::PID_DRAVIK_USB, "BAD0001", 70, OLD_TS);
             unit.faults.refuse_open = true;
             run.desk.add_running(unit);
             return std::string("?");
         },
         "ERROR: unable to open device"},
        {"does_not_answer",
         [](DeskRun& run) {
             auto unit = sim::dravik(sim::PID_DRAVIK_USB, "BAD0001", 70, OLD_TS);
             unit.faults.fail_sends = true;
             run.desk.add_running(unit);
             return std::string("?");
         },
         "ERROR: "},
        {"hangs_up_mid_image",
         [](DeskRun& run) {
             auto boot = sim::dravik_bootloader("BAD0001");
             boot.faults.push_back({.code = DATA, .nth = 2, .reply = sim::Reply::hang_up});
             run.desk.add_bootloader(boot);
             return std::string("BAD0001");
         },
         "ERROR: Bootloader port failure: Input/output error"},
        {"never_presents_its_port",
         [](DeskRun& run) {
             auto unit = sim::dravik(sim::PID_DRAVIK_USB, "BAD0001", 70, OLD_TS);
             unit.faults.loses_reboot_to_bl = true;
             run.desk.add_running(unit);
             return std::string("BAD0001");
         },
         "ERROR: No device with serial number: BAD0001 found in BL"},
    };
}

class Isolation : public testing::TestWithParam<FaultyUnit> {};

TEST_P(Isolation, TheFaultyUnitIsMarkedAndTheOthersAreUpdated) {
    DeskRun run;
    const std::string bad = GetParam().lay(run);
    const Desk6 desk = lay_desk(run);

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, station::SOME_UNIT_FAILED);
    auto ended = outcomes(events_of(result.lines));
    ASSERT_EQ(ended.count(bad), 1U);
    EXPECT_THAT(ended[bad], testing::StartsWith(GetParam().outcome));
    ended.erase(bad);
    EXPECT_EQ(ended.size(), 6U);
    for (const auto& [serial, outcome] : ended) {
        EXPECT_EQ(outcome, "finished") << serial;
    }
    const auto builds = running_builds(run.desk);
    for (const auto& serial : desk.running) {
        EXPECT_EQ(builds.at(serial), serial[0] == 'D' ? DRAVIK_TS : SOLMERE_TS) << serial;
    }
    // The failed unit has its line in the log too.
    const auto rows = log_rows(std::string(station::DEFAULT_LOG));
    ASSERT_EQ(rows.size(), 7U);
    const auto failed = std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
        return row[5] == bad && row[10] == "failed" && row[9].empty() &&
               row[11].rfind(GetParam().outcome, 0) == 0;
    });
    EXPECT_EQ(failed, 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, Isolation, testing::ValuesIn(faulty_units()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StationOnce, APortThatAppearsLateIsWaitedFor) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "LATE001", 70, OLD_TS));
    run.desk.hold_back_next_port();
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    // The port appears at the third look for it after the unit's wait to enter its bootloader,
    // on that unit's worker: only it waits so, and it is done with the HID side by then.
    testsupport::HookedClock clock;
    std::mutex waiting_mutex;
    std::optional<std::thread::id> waiting;
    int retries = 0;
    clock.on_sleep = [&](double seconds) {
        const std::lock_guard lock(waiting_mutex);
        if (seconds == update::BL_ENTRY_WAIT_SECONDS) {
            waiting = std::this_thread::get_id();
        } else if (seconds == station::PORT_RETRY_SECONDS &&
                   waiting == std::this_thread::get_id() && ++retries == 3) {
            // Only the late port's pauses count: a port that the other worker was asking just
            // then is asked again sooner, as often as the two happen to meet.
            run.desk.present_held_back_ports();
        }
    };
    const platform::ScopedClock use(clock);

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, 0);
    const auto ended = outcomes(events_of(result.lines));
    EXPECT_EQ(ended, (std::map<std::string, std::string>{{"DRV0003", "finished"},
                                                         {"LATE001", "finished"}}));
    EXPECT_EQ(retries, 3);
    EXPECT_EQ(running_builds(run.desk).at("LATE001"), DRAVIK_TS);
}

// Units sent into their bootloader together present their ports together, and a worker may meet
// its port while another worker asks it who it is: it asks again a moment later, and waits the
// late port's pause only when no port was held.
TEST(StationOnce, AWorkerThatMeetsAPortAnotherIsAskingDoesNotWaitAsForALatePort) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    std::vector<std::string> serials;
    for (int i = 1; i <= 8; ++i) {
        serials.push_back("USB000" + std::to_string(i));
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, serials.back(), 70, OLD_TS));
    }
    testsupport::HookedClock clock;
    std::mutex sleeps_mutex;
    std::vector<double> sleeps;
    clock.on_sleep = [&](double seconds) {
        const std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(seconds);
    };
    const platform::ScopedClock use(clock);

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(outcomes(events_of(result.lines)).size(), 8U);
    for (const auto& serial : serials) {
        EXPECT_EQ(running_builds(run.desk).at(serial), DRAVIK_TS) << serial;
    }
    EXPECT_THAT(sleeps, testing::Not(testing::Contains(station::PORT_RETRY_SECONDS)));
}

// A look's query of a bootloader port may wait long; a running unit that the look found must not
// wait with it. Here the port answers only once the running unit's reboot command has been sent:
// a look that held the HID lock across the query would wait on the worker, and the worker on it.
TEST(StationOnce, ARunningUnitIsSentIntoItsBootloaderWhileALookWaitsOnAPort) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "USB0001", 70, OLD_TS));
    const std::string slow = run.desk.add_bootloader(sim::dravik_bootloader("BL0001"));
    run.desk.boot.withhold_answers(slow, INFO, 1);
    const auto desk_acts = run.desk.hid.on_command;
    std::atomic<bool> reboot_sent{false};
    std::atomic<bool> answered_before_reboot{false};
    run.desk.hid.on_command = [&](const sim::UnitCommand& command) {
        desk_acts(command);
        reboot_sent = true;
        run.desk.boot.release_answers(slow);
    };
    run.on_line = [&](const std::string& line) {
        // The slow port's unit is seen only once its query was answered.
        if (line.find("\"seen\"") != std::string::npos &&
            line.find("BL0001") != std::string::npos && !reboot_sent) {
            answered_before_reboot = true;
        }
    };

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(answered_before_reboot);
    EXPECT_EQ(
        outcomes(events_of(result.lines)),
        (std::map<std::string, std::string>{{"USB0001", "finished"}, {"BL0001", "finished"}}));
    EXPECT_EQ(running_builds(run.desk).at("USB0001"), DRAVIK_TS);
    EXPECT_EQ(running_builds(run.desk).at("BL0001"), DRAVIK_TS);
}

TEST(StationOnce, UnitsThatShareASerialAreEachWrittenOneAfterTheOther) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    const std::string first = run.desk.add_bootloader(sim::dravik_bootloader("SAME001"));
    const std::string second = run.desk.add_bootloader(sim::dravik_bootloader("SAME001"));

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, 0);
    expect_written_once(run.desk.boot.record(first), 3);
    expect_written_once(run.desk.boot.record(second), 3);
    // Both started their new application: neither is left waiting in its bootloader.
    EXPECT_EQ(running_builds(run.desk).at("SAME001"), DRAVIK_TS);
    EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
    EXPECT_EQ(log_rows(std::string(station::DEFAULT_LOG)).size(), 2U);
}

// ---------------------------------------------------------------------------------------------
// Failures of the whole run

TEST(StationOnce, AFirmwareFileThatCannotBeReadTouchesNoUnitOfItsClass) {
    DeskRun run;
    run.firmware(SOLMERE_FILE, "solmere", SOLMERE_IMAGE);
    const std::size_t dravik =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    const std::string port = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    run.desk.add_bootloader(sim::solmere_bootloader("SOL0002"));

    const auto result = run.run_station({"--once", "--json"});

    EXPECT_EQ(result.status, platform::FAILURE_STATUS);
    const std::string reason = std::string("ERROR: Could not read firmware file: ") + DRAVIK_FILE;
    EXPECT_EQ(outcomes(events_of(result.lines)),
              (std::map<std::string, std::string>{
                  {"DRV0001", reason}, {"DRV0003", reason}, {"SOL0002", "finished"}}));
    // The running Dravik was not sent into its bootloader, and its port nothing but queries.
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    EXPECT_TRUE(run.desk.hid.attached(dravik));
    for (const auto code : codes(run.desk.boot.record(port))) {
        EXPECT_EQ(code, INFO);
    }
}

TEST(StationOnce, ConfigurationAndCommandLineErrorsEndTheRunBeforeAnyUnit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool config;
        int status;
        std::string line;
    };
    const std::string usage =
        "Usage: dravik-fwupdate-station [--help] [--version] [--once] [--json] [--log FILE] "
        "[--station NAME] [--slots FILE] [--list-slots] [--http [ADDRESS:]PORT] "
        "[--http-token FILE] [--trust KEYFILE]... [--check-files] [--records CONNINFO]";
    const std::vector<Case> cases{
        {"unknown option", {"--twice"}, true, station::USAGE_STATUS, usage},
        {"log without a file", {"--log"}, true, station::USAGE_STATUS, usage},
        {"log with an empty name", {"--log", ""}, true, station::USAGE_STATUS, usage},
        {"records without a connection string", {"--records"}, true, station::USAGE_STATUS, usage},
        // Refused before the server is asked: the line names no part of the string.
        {"records with a password",
         {"--once", "--records", "postgresql://station:hunter2@db.example/line"},
         true,
         platform::FAILURE_STATUS,
         "ERROR: A password in the --records connection string is refused, since any user of "
         "this host can read it: give it in a password file"},
        {"help", {"--help"}, true, 0, usage},
        {"help among other options", {"--once", "--help"}, true, 0, usage},
        // The usage line needs no configuration.
        {"help without a configuration", {"--help"}, false, 0, usage},
        {"no configuration",
         {"--once"},
         false,
         platform::FAILURE_STATUS,
         "ERROR: Could not read config file: dravik-fwupdate.cfg"},
    };
    for (const auto& c : cases) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        const std::string port = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        if (!c.config) {
            std::filesystem::remove("dravik-fwupdate.cfg");
        }
        const auto result = run.run_station(c.args);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_THAT(result.lines, ElementsAre(c.line)) << c.name;
        EXPECT_THAT(run.desk.boot.record(port).requests, IsEmpty()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Events for a program that reads them

TEST(StationEvents, OffATerminalTheEventsArePrintedWithoutBeingAskedFor) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto boot = sim::dravik_bootloader("DRV0003");
    boot.usb_path = "1-1.4.2";
    run.desk.add_bootloader(boot);
    station::Seams seams;
    seams.terminal = false;

    const auto result = run.run_station({"--once", "--station", "line-3"}, seams);

    EXPECT_EQ(result.status, 0);
    const auto events = events_of(result.lines);
    ASSERT_GE(events.size(), 3U);
    const auto& start = events.front();
    EXPECT_EQ(start["event"], "start");
    EXPECT_EQ(start["schema"], 2);
    EXPECT_EQ(start["station"], "line-3");
    EXPECT_EQ(start["host"], platform::host_name());
    EXPECT_EQ(start["builds"], json::parse(R"({"dravik":"0x6512AB34","solmere":"0x650F0C11"})"));
    EXPECT_EQ(start["log"], station::DEFAULT_LOG);
    EXPECT_THAT(event_names(events, "DRV0003"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));
    for (const auto& event : events) {
        if (event.contains("serial")) {
            EXPECT_EQ(event["slot"], "1-1.4.2") << event;  // no slot file: known by its path
        }
    }
    EXPECT_EQ(events.back()["event"], "summary");
    // The record and the last event name each other.
    const auto rows = log_rows(std::string(station::DEFAULT_LOG));
    ASSERT_EQ(rows.size(), 1U);
    const auto finished = events[events.size() - 2];
    EXPECT_EQ(finished["record_id"], rows[0][1]);
    EXPECT_EQ(rows[0][2], "line-3");
    EXPECT_EQ(finished["firmware_sha256"], rows[0][15]);
}

TEST(StationEvents, VersionPrintsTheStationsVersionAndBuild) {
    DeskRun run;
    const auto result = run.run_station({"--version"});
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines.size(), 1U);
    EXPECT_THAT(result.lines[0],
                testing::MatchesRegex(R"(dravik-fwupdate-station [0-9]+\.[0-9]+( \(.+\))?)"));
}

// A reader that stops reading (a pager, a stalled journal, Ctrl-S) holds up no unit being written;
// while its lines wait, no new unit is started, and none of them is lost.
TEST(StationEvents, AReaderThatStopsReadingStallsNoUnitAndStartsNoNewOne) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    const std::string first = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    const std::string second = run.desk.add_bootloader(sim::dravik_bootloader("DRV0004"));
    std::string third;
    std::atomic<int> looks_while_stalled{0};
    std::atomic<bool> stalled{false};
    // Plugged in by the station's thread, between two looks: the desk is not the reader's to
    // change while a look lists it.
    std::atomic<bool> plug_third{false};
    bool stalled_once = false;  // the reader's thread only
    SharedLines lines;
    const auto keep = lines.collector();
    // Bounds for a broken run only, so that it fails instead of hanging.
    const auto wait_for = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    run.on_line = [&](const std::string& line) {
        keep(line);
        if (stalled_once || json::parse(line)["event"] != "progress") {
            return;
        }
        stalled_once = true;
        stalled = true;
        EXPECT_TRUE(wait_for([&] {
            return run.desk.boot.record(first).programmed &&
                   run.desk.boot.record(second).programmed;
        })) << "a unit waited for the reader";
        plug_third = true;
        EXPECT_TRUE(wait_for([&] { return looks_while_stalled >= 3; }));
        EXPECT_THAT(run.desk.boot.record(third).requests, IsEmpty());
        stalled = false;
    };
    station::Seams seams;
    seams.stop_watching = [&](std::size_t, std::size_t writing) {
        if (stalled) {
            if (plug_third && third.empty()) {
                third = run.desk.add_bootloader(sim::dravik_bootloader("DRV0005"));
            } else if (!third.empty()) {
                ++looks_while_stalled;
            }
            return false;
        }
        return writing == 0 && outcomes(events_of(lines.lines())).size() == 3;
    };

    const auto result = run.run_station({"--json"}, seams);

    EXPECT_EQ(result.status, 0);
    const auto events = events_of(result.lines);
    for (const char* serial : {"DRV0003", "DRV0004", "DRV0005"}) {
        EXPECT_THAT(event_names(events, serial),
                    ElementsAre("seen", "started", "progress", "progress", "progress", "finished"))
            << serial;
    }
    EXPECT_EQ(running_builds(run.desk).at("DRV0005"), DRAVIK_TS);
}

// ---------------------------------------------------------------------------------------------
// Slots: where a unit is plugged in

TEST(SlotFile, NamesEachPathOnceAndSaysWhichLineIsWrong) {
    const auto good = station::parse_slots(
        "# the line's first hub\n\nA1 1-1.4.1\n  A2\t1-1.4.2  \r\nB1 2-3\n", "line.slots");
    EXPECT_EQ(good.error, "");
    ASSERT_EQ(good.table.slots.size(), 3U);
    EXPECT_EQ(good.table.name_of("1-1.4.2"), "A2");
    EXPECT_EQ(good.table.name_of("2-3"), "B1");
    EXPECT_EQ(good.table.name_of("1-1.4.3"), std::nullopt);  // a path with no unit is fine too
    // Saved by an editor that marks its text as UTF-8: the mark is no part of the first name.
    const auto marked = station::parse_slots(
        "\xEF\xBB\xBF"
        "A1 1-1.4.1\r\n",
        "line.slots");
    EXPECT_EQ(marked.error, "");
    EXPECT_EQ(marked.table.name_of("1-1.4.1"), "A1");

    const std::vector<std::pair<std::string, std::string>> wrong{
        {"A1 1-1.4.1\nA2\n", "line 2: not a slot's name and its USB port path"},
        {"A1 1-1.4.1 spare\n", "line 1: not a slot's name and its USB port path"},
        {"A1 1-1.4.1\nB1 1-1.4.2\nA1 1-1.4.3\n", "line 3: the name A1 was given on line 1 already"},
        {"A1 1-1.4.1\n\nA2 1-1.4.1\n", "line 3: the path 1-1.4.1 was given on line 1 already"},
    };
    for (const auto& [text, error] : wrong) {
        EXPECT_EQ(station::parse_slots(text, "line.slots").error,
                  "ERROR: Slot file line.slots, " + error)
            << text;
    }
}

TEST(SlotPath, APortsPathIsItsUsbDevicesPlace) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"USB VID:PID=4B7C:0002 SER=DRV0001 LOCATION=1-1.4.2:1.0", "1-1.4.2"},
        {"USB VID:PID=4B7C:0002 LOCATION=3-2:1.2", "3-2"},
        // A Windows location is its USB device's location path, with no interface after it.
        {"USB VID:PID=4B7C:0002 SER=DRV0001 LOCATION=PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)",
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)"},
        {"USB VID:PID=4B7C:0002 SER=DRV0001", std::nullopt},
        {"n/a", std::nullopt},
    };
    for (const auto& [hwid, path] : cases) {
        EXPECT_EQ(platform::usb_port_path_of_port(
                      {.device = "/dev/ttyACM0", .description = "", .hwid = hwid}),
                  path)
            << hwid;
    }
    EXPECT_EQ(station::slot_of({}, std::nullopt, "DRV0001"), "DRV0001");
    EXPECT_EQ(station::slot_of({}, "1-1.4.2", "DRV0001"), "1-1.4.2");
    EXPECT_EQ(station::slot_of({.slots = {{"A2", "1-1.4.2"}}}, "1-1.4.2", "DRV0001"), "A2");
}

// The hidraw build lists a device node; the libusb build lists the interface by its place.
TEST(SlotPath, AHidInterfacesPathIsReadFromSysfs) {
    sim::ScratchFolder dir;
    const auto sys = dir.path() / "sys";
    const auto interface =
        sys / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4.2/1-1.4.2:1.0";
    const auto hid = interface / "0003:4B7C:0002.0001";
    std::filesystem::create_directories(hid / "hidraw/hidraw3");
    std::filesystem::create_directory_symlink(hid, hid / "hidraw/hidraw3/device");
    std::filesystem::create_directories(sys / "class/hidraw");
    std::filesystem::create_directory_symlink(hid / "hidraw/hidraw3", sys / "class/hidraw/hidraw3");
    const platform::ScopedSerialRoots roots({.sys = sys.string(), .dev = "/dev"});

    EXPECT_EQ(platform::usb_port_path_of_hid("/dev/hidraw3"), "1-1.4.2");
    EXPECT_EQ(platform::usb_port_path_of_hid("1-1.4.2:1.0"), "1-1.4.2");
    EXPECT_EQ(platform::usb_port_path_of_hid("/dev/hidraw9"), std::nullopt);  // gone
    EXPECT_EQ(platform::usb_port_path_of_hid("sim-hid/1/0"), std::nullopt);
    // Only a whole interface name gives a port path.
    for (const char* name : {"1-1.4.2:1", "1-1.4.2", "x-1:1.0", "1-:1.0", "1-1.4.2:1.0x", ":1.0"}) {
        EXPECT_EQ(platform::usb_port_path_of_hid(name), std::nullopt) << name;
    }
}

TEST(StationSlots, AWrongSlotFileStopsTheStationBeforeAnyUnit) {
    const std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> cases{
        {"a line of one word", "A1 1-1\nA2\n",
         "ERROR: Slot file line.slots, line 2: not a slot's name and its USB port path"},
        {"a path twice", "A1 1-1\nA2 1-1\n",
         "ERROR: Slot file line.slots, line 2: the path 1-1 was given on line 1 already"},
        {"no file", std::nullopt, "ERROR: Could not read slot file: line.slots"},
    };
    for (const auto& [name, text, line] : cases) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        const std::string port = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        if (text) {
            run.dir.write("line.slots", *text);
        }
        const auto result = run.run_station({"--once", "--slots", "line.slots"});
        EXPECT_EQ(result.status, platform::FAILURE_STATUS) << name;
        EXPECT_THAT(result.lines, ElementsAre(line)) << name;
        EXPECT_THAT(run.desk.boot.record(port).requests, IsEmpty()) << name;
    }
}

TEST(StationSlots, ListSlotsPrintsThePlaceOfEachUnitAttached) {
    DeskRun run;
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    run.desk.add_bootloader(sim::solmere_bootloader("SOL0002"));
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));

    const auto result = run.run_station({"--list-slots"});

    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.lines.size(), 3U) << testing::PrintToString(result.lines);
    // Each by its USB port path: the bootloaders' ports from their listing, the running unit's
    // from its HID interface.
    EXPECT_THAT(result.lines[0], testing::MatchesRegex("1-[0-9]+ .*\\(bootloader .*\\)"));
    EXPECT_THAT(result.lines[1], testing::MatchesRegex("1-[0-9]+ .*\\(bootloader .*\\)"));
    EXPECT_THAT(result.lines[2],
                testing::MatchesRegex("1-[0-9]+ Dravik USB \\(HID 1-[0-9]+:1\\.0\\)"));
}

// The fields of a log row that say which unit it is and how it went.
std::vector<std::string> place_and_result(const std::vector<std::string>& row) {
    return {row.at(3), row.at(4), row.at(5), row.at(10)};  // slot, usb_path, serial, result
}

// Units that share a serial are told apart by their slots: each is sent into its bootloader and
// written there, both at once, and recorded under its own slot. Each unit's port keeps its answer
// to the first chunk back until both are held there: a station that wrote them one after the
// other would leave the first held for good (bounded by wait_withholding's bound).
TEST(StationSlots, UnitsThatShareASerialInTwoSlotsAreWrittenAtOnceEachUnderItsSlot) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.dir.write("line.slots", "left 1-1.1\nright 1-1.2\n");
    for (const char* path : {"1-1.1", "1-1.2"}) {
        auto unit = sim::dravik(sim::PID_DRAVIK_USB, "TWIN001", 70, OLD_TS);
        unit.usb_path = path;
        run.desk.add_running(unit);
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> ports;  // guarded by mutex
    const auto desk_acts = run.desk.hid.on_command;
    run.desk.hid.on_command = [&](const sim::UnitCommand& command) {
        const auto path = run.desk.hid.unit(command.unit).usb_path;
        desk_acts(command);
        for (const auto& [device, becomes] : run.desk.bootloaders()) {
            if (becomes.usb_path == path) {
                run.desk.boot.withhold_answers(device, DATA, 1);
                const std::lock_guard lock(mutex);
                ports.push_back(device);
            }
        }
        arrived.notify_all();
    };
    bool both_held = false;
    std::thread releaser([&] {
        std::vector<std::string> held;
        {
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, std::chrono::seconds(60), [&] { return ports.size() == 2; });
            held = ports;
        }
        both_held = held.size() == 2 && std::all_of(held.begin(), held.end(), [&](auto& port) {
                        return run.desk.boot.wait_withholding(port);
                    });
        for (const auto& port : held) {
            run.desk.boot.release_answers(port);
        }
    });

    const auto result = run.run_station({"--once", "--json", "--slots", "line.slots"});
    releaser.join();

    EXPECT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    EXPECT_TRUE(both_held);
    ASSERT_EQ(run.desk.hid.commands().size(), 2U);
    EXPECT_NE(run.desk.hid.commands()[0].unit, run.desk.hid.commands()[1].unit);
    ASSERT_EQ(ports.size(), 2U);
    for (const auto& port : ports) {
        expect_written_once(run.desk.boot.record(port), 3);
    }
    run.desk.restart_reset_units();  // both start the build, where they were plugged in
    EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
    std::vector<std::vector<std::string>> records;
    for (const auto& row : log_rows(std::string(station::DEFAULT_LOG))) {
        records.push_back(place_and_result(row));
    }
    EXPECT_THAT(records, UnorderedElementsAre(
                             std::vector<std::string>{"left", "1-1.1", "TWIN001", "updated"},
                             std::vector<std::string>{"right", "1-1.2", "TWIN001", "updated"}));
}

// A unit's bootloader port is looked for at its own slot alone. Here the unit's reboot command is
// lost on the way, and meanwhile a bootloader answering with its serial comes up at another slot:
// it is never opened for the unit, which fails as one whose port never came.
TEST(StationSlots, ABootloaderPortAtAnotherSlotIsNeverWrittenForAUnit) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto unit = sim::dravik(sim::PID_DRAVIK_USB, "DRV0009", 70, OLD_TS);
    unit.usb_path = "1-2";
    run.desk.add_running(unit);
    std::string elsewhere;
    run.desk.hid.on_command = [&](const sim::UnitCommand& /*command*/) {
        auto boot = sim::dravik_bootloader("DRV0009");
        boot.usb_path = "1-3";
        elsewhere = run.desk.add_bootloader(boot);
    };

    const auto result = run.run_station({"--once", "--json"});

    ASSERT_FALSE(elsewhere.empty());
    EXPECT_EQ(outcomes(events_of(result.lines)).at("DRV0009"),
              "ERROR: No device with serial number: DRV0009 found in BL");
    EXPECT_THAT(run.desk.boot.record(elsewhere).requests, IsEmpty());
    const auto rows = log_rows(std::string(station::DEFAULT_LOG));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][3], "1-2");
    EXPECT_THAT(rows[0][12], HasSubstr("at USB port path 1-2"));  // the detail
}

// ---------------------------------------------------------------------------------------------
// Nothing written without its record

// A log that cannot be written ends the station before any unit is touched.
TEST(StationLog, ALogThatCannotBeWrittenAtStartTouchesNoUnit) {
    struct Case {
        const char* name;
        std::function<void()> lay;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a folder in its place", [] { std::filesystem::create_directory("units.csv"); },
         "units.csv", "Is a directory"},
        {"a missing folder", [] {}, "no-such-folder/units.csv", "No such file or directory"},
        {"a device that takes nothing", [] {}, "/dev/full", "No space left on device"},
    };
    for (const auto& c : cases) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        const std::size_t running =
            run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
        const std::string port = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        c.lay();

        const auto result = run.run_station({"--once", "--json", "--log", c.path});

        EXPECT_EQ(result.status, platform::FAILURE_STATUS) << c.name;
        EXPECT_THAT(result.lines,
                    ElementsAre("ERROR: Could not write the log file: " + c.path + ": " + c.reason))
            << c.name;
        EXPECT_THAT(run.desk.boot.record(port).requests, IsEmpty()) << c.name;
        EXPECT_THAT(run.desk.hid.commands(), IsEmpty()) << c.name;
        EXPECT_TRUE(run.desk.hid.attached(running)) << c.name;
    }
}

TEST(StationLog, AnOlderLogIsKeptAsItIsAndANewOneStartedBesideIt) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    const std::string older =
        "time,serial,kind,hardware_id,build_before,build_after,result,error,seconds\n"
        "2026-12-17T08:00:00Z,DRV0009,Dravik BL,70,0x0,0x6512AB34,updated,,3.0\n";
    run.dir.write("units.csv", older);
    // A "-2" of another older heading is passed over too.
    run.dir.write("units-2.csv", "time,serial\n");
    std::string errors;
    station::Seams seams;
    seams.write_error = [&](std::string_view text) { errors += text; };

    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"}, seams);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(platform::read_whole_file("units.csv"), older);
    EXPECT_EQ(platform::read_whole_file("units-2.csv"), "time,serial\n");
    const auto rows = log_rows("units-3.csv");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][5], "DRV0003");
    EXPECT_EQ(errors,
              "The log units.csv holds the columns of an older version and is kept as it is; the "
              "records go to units-3.csv\n");
}

TEST(StationLog, ALogRemovedWhileWatchingIsCreatedAgainWithItsHeading) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    SharedLines lines;
    run.on_line = lines.collector();
    int phase = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        const auto ended = outcomes(events_of(lines.lines()));
        if (phase == 0 && ended.count("DRV0003") == 1) {
            // Rotated away, as logrotate moves a log.
            std::filesystem::rename("units.csv", "units.csv.1");
            run.desk.add_bootloader(sim::dravik_bootloader("DRV0004"));
            phase = 1;
        }
        return ended.count("DRV0004") == 1;
    };

    const auto result = run.run_station({"--json", "--log", "units.csv"}, seams);

    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(log_rows("units.csv.1").size(), 1U);
    const auto rows = log_rows("units.csv");
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][5], "DRV0004");
}

// Runs `body` in a child process with a mount namespace of its own, in which `folder` holds a
// tmpfs of `bytes`: a real file system that fills, which the host never sees. The child's test
// failures are printed by the child, and its status fails the test here.
void with_small_file_system(std::size_t bytes,
                            const std::function<void(const std::string&)>& body) {
    char folder[] = "/tmp/dravik-full-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int status = 0;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "no mount namespace: %s\n", std::strerror(errno));
            ::_exit(77);
        }
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", folder, "tmpfs", 0, size.c_str()) != 0) {
            std::fprintf(stderr, "no tmpfs: %s\n", std::strerror(errno));
            ::_exit(77);
        }
        body(folder);
        status = testing::Test::HasFailure() ? 1 : 0;
        std::fflush(stdout);
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::filesystem::remove(folder);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "needs root, for a mount namespace of its own";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

// A log that ends at the end of a page of the file system: tmpfs appends a line to a page the
// file already has, so only a log that fills its last page needs more space for the next line.
std::string page_long_log() {
    constexpr std::size_t PAGE = 4096;
    std::string text = std::string(station::LOG_HEADER) + "\n";
    text += std::string(PAGE - text.size() - 1, '#') + "\n";
    return text;
}

// Writes until the file system holds no more.
void fill(const std::string& path) {
    const auto file = platform::create_file(path);
    ASSERT_TRUE(file);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file.get()) == block.size() &&
           std::fflush(file.get()) == 0) {
    }
}

TEST(StationLog, AFullFileSystemAtStartTouchesNoUnit) {
    with_small_file_system(64 * 1024, [](const std::string& folder) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        const std::string port = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        fill(folder + "/filler");
        const std::string log = folder + "/units.csv";

        const auto result = run.run_station({"--once", "--json", "--log", log});

        EXPECT_EQ(result.status, platform::FAILURE_STATUS);
        EXPECT_THAT(result.lines, ElementsAre("ERROR: Could not write the log file: " + log +
                                              ": No space left on device"));
        EXPECT_THAT(run.desk.boot.record(port).requests, IsEmpty());
    });
}

// The log fills mid-run: the records are kept, no further unit is started, and once space is
// made the kept records are written in order before the next unit starts.
TEST(StationLog, ALogThatFillsMidRunStartsNoUnitAndLosesNoRecord) {
    with_small_file_system(64 * 1024, [](const std::string& folder) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        run.desk.add_bootloader(sim::dravik_bootloader("DRV0004"));
        const std::string log = folder + "/units.csv";
        const std::string filler = folder + "/filler";
        // The log has its heading from an earlier run; then the disk filled.
        run.dir.write(log, page_long_log());
        fill(filler);
        SharedLines lines;
        run.on_line = lines.collector();
        int phase = 1;
        std::size_t blocked_looks = 0;
        station::Seams seams;
        seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
            if (writing > 0) {
                return false;
            }
            const auto events = events_of(lines.lines());
            switch (phase) {
                case 1:  // both written, neither recorded: a unit plugged in now must wait
                    if (outcomes(events).empty() &&
                        std::any_of(events.begin(), events.end(),
                                    [](const json& e) { return e["event"] == "log_failing"; })) {
                        run.desk.add_bootloader(sim::dravik_bootloader("DRV0005"));
                        phase = 2;
                    }
                    return false;
                case 2:
                    // Looks pass, retries fail, and the new unit is not started.
                    if (++blocked_looks < 30) {
                        EXPECT_THAT(event_names(events, "DRV0005"), IsEmpty());
                        return false;
                    }
                    std::filesystem::remove(filler);
                    phase = 3;
                    return false;
                default:
                    return outcomes(events).size() == 3;
            }
        };

        const auto result = run.run_station({"--json", "--log", log}, seams);

        EXPECT_EQ(result.status, 0) << testing::PrintToString(result.lines);
        const auto events = events_of(result.lines);
        // The log's two events, the units' ends only after their records are written.
        std::vector<std::string> order;
        for (const auto& event : events) {
            const std::string name = event["event"];
            if (name == "log_failing" || name == "log_written") {
                order.push_back(name);
            } else if (name == "finished" || (name == "seen" && event["serial"] == "DRV0005")) {
                order.push_back(name + " " + event["serial"].get<std::string>());
            }
        }
        ASSERT_EQ(order.size(), 6U) << testing::PrintToString(order);
        EXPECT_EQ(order[0], "log_failing");
        EXPECT_EQ(order[1].substr(0, 8), "finished");
        EXPECT_EQ(order[2].substr(0, 8), "finished");
        EXPECT_EQ(order[3], "log_written");
        EXPECT_EQ(order[4], "seen DRV0005");
        EXPECT_EQ(order[5], "finished DRV0005");
        const auto rows = log_rows(log);
        ASSERT_EQ(rows.size(), 4U);
        EXPECT_EQ(rows[3][5], "DRV0005");
    });
}

TEST(StationLog, StoppedBeforeTheLogTakesItsRecordsTheStationPrintsThem) {
    with_small_file_system(64 * 1024, [](const std::string& folder) {
        DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
        run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
        const std::string log = folder + "/units.csv";
        run.dir.write(log, page_long_log());
        fill(folder + "/filler");
        std::string errors;
        station::Seams seams;
        std::size_t retries = 0;
        seams.stop_watching = [&](std::size_t, std::size_t) { return ++retries > 5; };
        seams.write_error = [&](std::string_view text) { errors += text; };

        const auto result = run.run_station({"--once", "--json", "--log", log}, seams);

        EXPECT_EQ(result.status, platform::FAILURE_STATUS);
        EXPECT_EQ(running_builds(run.desk).at("DRV0003"), DRAVIK_TS);
        std::istringstream text(errors);
        std::vector<std::string> printed;
        for (std::string line; std::getline(text, line);) {
            printed.push_back(line);
        }
        ASSERT_EQ(printed.size(), 4U) << errors;
        EXPECT_EQ(printed[0],
                  "ERROR: Could not write the log file: " + log + ": No space left on device");
        EXPECT_EQ(printed[2], station::LOG_HEADER);
        EXPECT_THAT(printed[3], HasSubstr(",DRV0003,Dravik BL,"));
        EXPECT_THAT(printed[3], HasSubstr(",updated,"));
        EXPECT_EQ(platform::read_whole_file(log), page_long_log());
    });
}

// ---------------------------------------------------------------------------------------------
// Across runs and while watching

TEST(StationRuns, TheNextRunFinishesAUnitLeftInItsBootloaderAndTheLogStaysWhole) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto boot = sim::dravik_bootloader("DRV0003");
    boot.faults.push_back({.code = DATA, .nth = 2, .reply = sim::Reply::hang_up});
    const std::string device = run.desk.add_bootloader(boot);
    // A run killed while it wrote its line leaves the line cut short.
    ASSERT_TRUE(platform::append_record_line("station.csv", station::LOG_HEADER,
                                             "2026-12-17T08:00:00Z,DRV0009,Dravik BL,70,0x0"));
    {
        auto file = platform::read_whole_file("station.csv");
        ASSERT_TRUE(file);
        std::filesystem::resize_file("station.csv", file->size() - 1);  // no line end
    }

    const auto first = run.run_station({"--once", "--json", "--log", "station.csv"});
    EXPECT_EQ(first.status, station::SOME_UNIT_FAILED);
    run.desk.power_cycle_bootloader(device);  // still in its bootloader: the image is not whole
    EXPECT_THAT(running_builds(run.desk), IsEmpty());
    const auto second = run.run_station({"--once", "--json", "--log", "station.csv"});

    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(outcomes(events_of(second.lines)),
              (std::map<std::string, std::string>{{"DRV0003", "finished"}}));
    EXPECT_EQ(running_builds(run.desk).at("DRV0003"), DRAVIK_TS);
    const auto rows = log_rows("station.csv");
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].size(), 5U);  // the line cut short stays alone on its line
    EXPECT_EQ(rows[1][5], "DRV0003");
    EXPECT_EQ(rows[1][10], "failed");
    EXPECT_EQ(rows[1][11], "ERROR: Bootloader port failure: Input/output error");
    EXPECT_EQ(rows[2][10], "updated");
}

TEST(StationWatching, AUnitPluggedInIsUpdatedOnce) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    SharedLines lines;
    run.on_line = lines.collector();
    int phase = 0;
    std::size_t idle_looks = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        run.desk.restart_reset_units();
        if (phase == 0) {
            run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "NEW0001", 70, OLD_TS));
            phase = 1;
        }
        // Looks go on after the new unit is written: it must not be written again.
        return outcomes(events_of(lines.lines())).size() == 2 && ++idle_looks > 3;
    };

    const auto result = run.run_station({"--json"}, seams);

    ASSERT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    const auto events = events_of(result.lines);
    EXPECT_THAT(event_names(events, "NEW0001"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));
    EXPECT_EQ(running_builds(run.desk).at("NEW0001"), DRAVIK_TS);
    EXPECT_EQ(log_rows(std::string(station::DEFAULT_LOG)).size(), 2U);
}

// Where a unit's place can be read on one of its links and not on the other (here its
// bootloader's port gives it, its running interface does not), it is matched by serial between
// the two: the unit that comes back running after its write is the one just written, not a new
// unit found at the build.
TEST(StationWatching, AUnitWhosePlaceOnlyItsBootloaderGivesIsOneUnitAcrossItsRestart) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto becomes = sim::dravik(sim::PID_DRAVIK_USB, "DRV0003", 70, 0);
    becomes.listed_without_place = true;
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"), becomes);
    SharedLines lines;
    run.on_line = lines.collector();
    std::size_t idle_looks = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        run.desk.restart_reset_units();  // it comes back running the build
        return outcomes(events_of(lines.lines())).count("DRV0003") == 1 && ++idle_looks > 3;
    };

    const auto result = run.run_station({"--json"}, seams);

    EXPECT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    EXPECT_THAT(event_names(events_of(result.lines), "DRV0003"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));
    EXPECT_EQ(running_builds(run.desk).at("DRV0003"), DRAVIK_TS);
    EXPECT_EQ(log_rows(std::string(station::DEFAULT_LOG)).size(), 1U);
}

TEST(StationWatching, AFailedUnitIsTriedAgainWhenPluggedInAgain) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto boot = sim::dravik_bootloader("DRV0003");
    boot.faults.push_back({.code = DATA, .nth = 2, .reply = sim::Reply::hang_up});
    std::string device = run.desk.add_bootloader(boot);
    auto again = sim::dravik_bootloader("DRV0003");
    again.usb_path = run.desk.boot.unit(device).usb_path;
    SharedLines lines;
    run.on_line = lines.collector();
    int phase = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        const auto ended = outcomes(events_of(lines.lines()));
        switch (phase) {
            case 0:  // failed, and still attached: it is not tried again
                if (ended.count("DRV0003") == 1) {
                    run.desk.unplug_bootloader(device);
                    phase = 1;
                }
                return false;
            case 1:  // one look without it, then it is back in the same slot
                device = run.desk.add_bootloader(again);
                phase = 2;
                return false;
            default:
                return ended.at("DRV0003") == "finished";
        }
    };

    const auto result = run.run_station({"--json"}, seams);

    ASSERT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    EXPECT_THAT(event_names(events_of(result.lines), "DRV0003"),
                ElementsAre("seen", "started", "progress", "progress", "failed", "seen", "started",
                            "progress", "progress", "progress", "finished"));
    EXPECT_EQ(running_builds(run.desk).at("DRV0003"), DRAVIK_TS);
}

// A unit already at the build is shown and recorded once each time it is plugged in: not once per
// look while it stays, and not once more when a unit just written comes back at the build.
TEST(StationWatching, AUnitAtTheBuildIsRecordedCurrentOnceEachTimeItIsPluggedIn) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    std::size_t at_build =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "CUR0001", 70, DRAVIK_TS));
    auto again = sim::dravik(sim::PID_DRAVIK_USB, "CUR0001", 70, DRAVIK_TS);
    again.usb_path = run.desk.hid.unit(at_build).usb_path;
    SharedLines lines;
    run.on_line = lines.collector();
    const auto count = [&](const std::string& name, const std::string& serial) {
        const auto names = event_names(events_of(lines.lines()), serial);
        return std::count(names.begin(), names.end(), name);
    };
    int phase = 0;
    std::size_t idle_looks = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        run.desk.restart_reset_units();  // DRV0003 comes back running the build
        switch (phase) {
            case 0:  // both seen; then looks go on with both plugged in
                if (count("finished", "DRV0003") == 1 && count("current", "CUR0001") == 1 &&
                    ++idle_looks > 3) {
                    run.desk.hid.unplug(at_build);
                    phase = 1;
                }
                return false;
            case 1:  // one look without it, then it is plugged in again, in the same slot
                at_build = run.desk.add_running(again);
                phase = 2;
                idle_looks = 0;
                return false;
            default:
                return count("current", "CUR0001") == 2 && ++idle_looks > 3;
        }
    };

    const auto result = run.run_station({"--json"}, seams);

    ASSERT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    const auto events = events_of(result.lines);
    EXPECT_THAT(event_names(events, "CUR0001"), ElementsAre("current", "current"));
    EXPECT_THAT(event_names(events, "DRV0003"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));
    auto summary = events.back();
    summary.erase("time");
    EXPECT_EQ(summary, json::parse(R"({"event":"summary","updated":1,"current":1,"failed":0})"));
    // Nothing was written to it.
    EXPECT_EQ(running_builds(run.desk).at("CUR0001"), DRAVIK_TS);
    const auto rows = log_rows(std::string(station::DEFAULT_LOG));
    std::vector<std::string> results;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 19U);
        results.push_back(row[5] + " " + row[10]);
        if (row[10] == "current") {
            EXPECT_EQ(row[8], "0x6512AB34");
            EXPECT_EQ(row[9], "0x6512AB34");
            EXPECT_EQ(row[11], "");  // no error
            EXPECT_EQ(row[14], "");  // no image was read for it
        }
    }
    std::sort(results.begin(), results.end());
    EXPECT_THAT(results, ElementsAre("CUR0001 current", "CUR0001 current", "DRV0003 updated"));
    // The record and its event name each other.
    std::set<std::string> ids;
    for (const auto& event : events) {
        if (event["event"] == "current") {
            ids.insert(event["record_id"].get<std::string>());
            EXPECT_EQ(event["build"], "0x6512AB34");
        }
    }
    for (const auto& row : rows) {
        if (row[10] == "current") {
            EXPECT_EQ(ids.count(row[1]), 1U) << row[1];
        }
    }
}

// A Dravik the station cannot update where it is (over Bluetooth LE, on a dongle's radio link) is
// shown with what to do, once each time it is plugged in; it is not written, not recorded and no
// failure. One attached by USB as well is dealt with there alone.
TEST(StationWatching, AUnitOnlyUsbCanUpdateIsShownWithWhatToDoOnceEachTimeItIsPluggedIn) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.firmware(SOLMERE_FILE, "solmere", SOLMERE_IMAGE);
    std::size_t ble = run.desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "BLE0001", 70, OLD_TS));
    auto dongle = sim::dongle(sim::PID_SOLMERE, 0x0100, "SOL0001", 70, SOLMERE_TS);
    dongle.linked =
        sim::DravikIdentity{.serial = "ESB0001", .hw_id = 70, .build_timestamp = OLD_TS};
    run.desk.add_running(dongle);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "TWN0001", 70, OLD_TS));
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "TWN0001", 70, OLD_TS));
    SharedLines lines;
    run.on_line = lines.collector();
    const auto shown = [&](const std::string& serial) {
        const auto names = event_names(events_of(lines.lines()), serial);
        return std::count(names.begin(), names.end(), "attach_by_usb");
    };
    int phase = 0;
    std::size_t idle_looks = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        run.desk.restart_reset_units();
        switch (phase) {
            case 0:  // every unit seen; looks go on with them all plugged in
                if (outcomes(events_of(lines.lines())).count("TWN0001") == 1 &&
                    shown("BLE0001") == 1 && ++idle_looks > 3) {
                    run.desk.hid.unplug(ble);
                    phase = 1;
                }
                return false;
            case 1:  // one look without it, then it is back
                ble = run.desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "BLE0001", 70, OLD_TS));
                phase = 2;
                idle_looks = 0;
                return false;
            default:
                return shown("BLE0001") == 2 && ++idle_looks > 3;
        }
    };

    const auto result = run.run_station({"--json"}, seams);

    ASSERT_EQ(result.status, 0) << testing::PrintToString(result.lines);
    const auto events = events_of(result.lines);
    EXPECT_THAT(event_names(events, "BLE0001"), ElementsAre("attach_by_usb", "attach_by_usb"));
    EXPECT_THAT(event_names(events, "ESB0001"), ElementsAre("attach_by_usb"));
    EXPECT_THAT(event_names(events, "TWN0001"),
                ElementsAre("seen", "started", "progress", "progress", "progress", "finished"));
    EXPECT_THAT(event_names(events, "SOL0001"), ElementsAre("current"));
    for (const auto& event : events) {
        if (event["event"] == "attach_by_usb") {
            const bool over_ble = event["serial"] == "BLE0001";
            EXPECT_EQ(event["kind"], over_ble ? "Dravik BLE" : "Dravik ESB");
            EXPECT_EQ(event["build"], "0x5F001122");
            EXPECT_THAT(event["reason"].get<std::string>(),
                        HasSubstr(over_ble ? "Bluetooth LE" : "radio link"));
            EXPECT_THAT(event["reason"].get<std::string>(), HasSubstr("attach it by USB"));
        }
    }
    auto summary = events.back();
    summary.erase("time");
    EXPECT_EQ(summary, json::parse(R"({"event":"summary","updated":1,"current":1,"failed":0})"));
    // Nothing went to them, and the log holds the units the station dealt with alone.
    EXPECT_EQ(run.desk.hid.unit(ble).own.build_timestamp, OLD_TS);
    std::vector<std::string> recorded;
    for (const auto& row : log_rows(std::string(station::DEFAULT_LOG))) {
        recorded.push_back(row[5] + " " + row[10]);
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_THAT(recorded, ElementsAre("SOL0001 current", "TWN0001 updated"));
}

// The desk's virtual clock, with what happens while a worker waits to see whether a firmware file
// has settled (none of the station's other waits is as long).
class SettleClock final : public platform::Clock {
public:
    explicit SettleClock(platform::Clock& inner) : inner_(inner) {}
    double now() override { return inner_.now(); }
    void sleep(double seconds) override {
        if (seconds == station::FILE_SETTLE_SECONDS) {
            std::function<void()> act;
            {
                const std::lock_guard lock(mutex_);
                act = while_settling_;
            }
            if (act) {
                act();
            }
        }
        inner_.sleep(seconds);
    }
    void while_settling(std::function<void()> act) {
        const std::lock_guard lock(mutex_);
        while_settling_ = std::move(act);
    }

private:
    platform::Clock& inner_;
    std::mutex mutex_;
    std::function<void()> while_settling_;
};

// A firmware file is read again for each unit: a refused file put right, or one replaced by
// another build, is taken by the next unit without a restart. One caught while it is copied into
// place is taken whole once the copy ends, and one that never settles touches no unit.
TEST(StationWatching, AFirmwareFileChangedDuringTheWatchIsReadAgain) {
    DeskRun run;
    SettleClock clock(run.clock);
    const platform::ScopedClock clock_scope(clock);
    run.dir.write(DRAVIK_FILE, "not a firmware file at all, no header");
    std::string refused = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    std::string never_settled;
    SharedLines lines;
    run.on_line = lines.collector();
    std::map<std::string, std::string> hashes;  // serial -> the file's SHA-256 it must be given
    const auto file_hash = [] {
        return capture::sha256_hex(bytes_of(*platform::read_whole_file(DRAVIK_FILE)));
    };
    int phase = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t /*looks*/, std::size_t writing) {
        if (writing > 0) {
            return false;
        }
        run.desk.restart_reset_units();
        const auto ended = outcomes(events_of(lines.lines()));
        switch (phase) {
            case 0:  // refused; the right file is put in place, and the unit plugged in again
                if (ended.count("DRV0001") == 1) {
                    run.desk.unplug_bootloader(refused);
                    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
                    hashes["DRV0001"] = file_hash();
                    phase = 1;
                }
                return false;
            case 1:
                refused = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
                phase = 2;
                return false;
            case 2:  // another build in the file's place, for the next unit
                if (ended.at("DRV0001") == "finished") {
                    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE + 1000);
                    hashes["DRV0002"] = file_hash();
                    run.desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
                    phase = 3;
                }
                return false;
            case 3:  // a third build, caught half copied; the copy ends while the worker waits
                if (ended.count("DRV0002") == 1) {
                    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE + 2000);
                    hashes["DRV0003"] = file_hash();
                    const auto whole = *platform::read_whole_file(DRAVIK_FILE);
                    run.dir.write(DRAVIK_FILE, whole.substr(0, whole.size() / 2));
                    clock.while_settling([&run, whole] { run.dir.write(DRAVIK_FILE, whole); });
                    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
                    phase = 4;
                }
                return false;
            case 4:  // a file that changes at every reading
                if (ended.count("DRV0003") == 1) {
                    run.dir.write(DRAVIK_FILE, *platform::read_whole_file(DRAVIK_FILE) + "x");
                    clock.while_settling([&run] {
                        run.dir.write(DRAVIK_FILE, *platform::read_whole_file(DRAVIK_FILE) +
                                                       std::string(1, 'x'));
                    });
                    never_settled = run.desk.add_bootloader(sim::dravik_bootloader("DRV0004"));
                    phase = 5;
                }
                return false;
            default:
                return ended.count("DRV0004") == 1;
        }
    };

    const auto result = run.run_station({"--json"}, seams);

    // A file was refused during the run.
    EXPECT_EQ(result.status, platform::FAILURE_STATUS);
    const auto events = events_of(result.lines);
    EXPECT_EQ(
        outcomes(events),
        (std::map<std::string, std::string>{
            {"DRV0001", "finished"},
            {"DRV0002", "finished"},
            {"DRV0003", "finished"},
            {"DRV0004", std::string("ERROR: Firmware file keeps changing: ") + DRAVIK_FILE}}));
    EXPECT_THAT(event_names(events, "DRV0001"),
                ElementsAre("seen", "started", "failed", "seen", "started", "progress", "progress",
                            "progress", "finished"));
    // Each unit was given the file as it was once whole, and its record says which.
    std::map<std::string, std::string> given;
    for (const auto& event : events) {
        if (event["event"] == "finished") {
            given[event["serial"]] = event["firmware_sha256"];
        }
    }
    EXPECT_EQ(given, hashes);
    std::multiset<std::size_t> images;
    for (const auto& device : run.desk.boot.devices()) {
        if (run.desk.boot.record(device).programmed) {
            images.insert(run.desk.boot.record(device).image.size());
        }
    }
    EXPECT_THAT(images, ElementsAre(DRAVIK_IMAGE, DRAVIK_IMAGE + 1000, DRAVIK_IMAGE + 2000));
    EXPECT_EQ(running_builds(run.desk).at("DRV0003"), DRAVIK_TS);
    // The unit met by the file that never settled was asked who it is, and nothing more.
    for (const auto code : codes(run.desk.boot.record(never_settled))) {
        EXPECT_EQ(code, INFO);
    }
}

TEST(StationWatching, AnInterruptionEndsTheWatchAfterTheWrites) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0004"));
    // Sent to the process, as Ctrl-C on a terminal sends it, once both units are being written:
    // neither is still looking for its port.
    std::atomic<bool> sent{false};
    std::set<std::string> writing;
    run.on_line = [&](const std::string& line) {
        const auto event = json::parse(line);
        if (event["event"] == "progress") {
            writing.insert(event["serial"].get<std::string>());
        }
        if (!sent && writing.size() == 2) {
            sent = true;
            ::kill(::getpid(), SIGINT);
        }
    };
    // A signal that never reached the station would leave it watching for good, its looks
    // passing at once on the virtual clock: the test ends it after many looks instead, and fails.
    constexpr std::size_t MOST_LOOKS_AFTER = 100000;
    std::size_t looks_after = 0;
    station::Seams seams;
    seams.stop_watching = [&](std::size_t, std::size_t) {
        return sent && ++looks_after > MOST_LOOKS_AFTER;
    };

    const auto result = run.run_station({"--json"}, seams);

    EXPECT_TRUE(sent);
    EXPECT_LE(looks_after, MOST_LOOKS_AFTER) << "the interruption never ended the watch";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(
        outcomes(events_of(result.lines)),
        (std::map<std::string, std::string>{{"DRV0003", "finished"}, {"DRV0004", "finished"}}));
}

// ---------------------------------------------------------------------------------------------
// The pieces

TEST(PortGate, APortRefusedIsNeverQueriedAndOneNotTheUnitsIsGivenBack) {
    DeskRun run;
    const std::string first = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    const std::string second = run.desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
    const std::string third = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    station::PortRegistry ports;
    ASSERT_TRUE(ports.claim(first, "other worker"));
    platform::CapturedOutput out;

    const auto found = update::find_bootloader_port(
        inventory::k_EDeviceClass_Dravik, std::string("DRV0003"), ports.gate_for("this worker"));

    EXPECT_EQ(found, third);
    EXPECT_THAT(run.desk.boot.record(first).requests, IsEmpty());
    EXPECT_THAT(codes(run.desk.boot.record(second)), ElementsAre(INFO));
    // The port found stays this worker's; the one queried in passing is free again.
    EXPECT_FALSE(ports.claim(third, "other worker"));
    EXPECT_TRUE(ports.claim(second, "other worker"));
    EXPECT_EQ(ports.taken(), 3U);
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"DRV0001", "DRV0001"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"ERROR: Invalid response b'\\x01'", "ERROR: Invalid response b'\\x01'"},
    };
    for (const auto& [text, field] : cases) {
        EXPECT_EQ(station::csv_field(text), field) << text;
    }
}

TEST(LogLine, HoldsEveryColumnInTheHeadingsOrder) {
    station::LogEntry entry;
    entry.time = "2026-12-17T20:34:10Z";
    entry.trace.record_id = "0123456789abcdef0123456789abcdef";
    entry.trace.station = "line-3";
    entry.unit = {.key = "dravik:X",
                  .serial = "DRV,1",
                  .kind = "Dravik USB",
                  .hardware_id = 70,
                  .build_from = "0x5F001122",
                  .build_to = "0x6512AB34",
                  .slot = "A1",
                  .usb_path = "1-1.4.2"};
    entry.seconds = 12.345;
    entry.result = "updated";
    entry.trace.firmware_file = "KOLU_FW_6512AB34.fw";
    entry.trace.firmware_sha256 = std::string(64, 'e');
    entry.trace.station_version = "1.3+abc";
    entry.trace.signature_key_id = "CD92284228D54A44";
    entry.trace.trusted_comment = "release 7, line \"4\"";
    const std::string image = "KOLU_FW_6512AB34.fw," + std::string(64, 'e') +
                              ",CD92284228D54A44,\"release 7, line \"\"4\"\"\",1.3+abc";
    EXPECT_EQ(station::log_line(entry),
              "2026-12-17T20:34:10Z,0123456789abcdef0123456789abcdef,line-3,A1,1-1.4.2,\"DRV,1\","
              "Dravik USB,70,0x5F001122,0x6512AB34,updated,,,12.3," +
                  image);
    entry.result = "failed";
    entry.error = "ERROR: Couldn't open BL comport";
    entry.detail = "unit DRV,1, port /dev/ttyACM0: Permission denied";
    EXPECT_EQ(station::log_line(entry),
              "2026-12-17T20:34:10Z,0123456789abcdef0123456789abcdef,line-3,A1,1-1.4.2,\"DRV,1\","
              "Dravik USB,70,0x5F001122,,failed,ERROR: Couldn't open BL comport,"
              "\"unit DRV,1, port /dev/ttyACM0: Permission denied\",12.3," +
                  image);
    // As many fields as the heading has columns: four commas stand inside quoted fields.
    const auto line = station::log_line(entry);
    EXPECT_EQ(std::count(line.begin(), line.end(), ',') - 4,
              std::count(station::LOG_HEADER.begin(), station::LOG_HEADER.end(), ','));
}

TEST(AppendRecordLine, WritesTheHeadingOnceAndMendsACutLine) {
    sim::ScratchFolder dir;
    ASSERT_TRUE(platform::append_record_line("log.csv", "h", "one"));
    ASSERT_TRUE(platform::append_record_line("log.csv", "h", "two"));
    EXPECT_EQ(platform::read_whole_file("log.csv"), "h\none\ntwo\n");
    dir.write("cut.csv", "h\npart");
    ASSERT_TRUE(platform::append_record_line("cut.csv", "h", "three"));
    EXPECT_EQ(platform::read_whole_file("cut.csv"), "h\npart\nthree\n");
    EXPECT_FALSE(platform::append_record_line("no-such-folder/log.csv", "h", "one"));
}

// Workers finish at the same moment: a new log gets its heading once, and every line whole.
TEST(RecordLog, WorkersAppendingToANewLogAtOnceWriteOneHeading) {
    sim::ScratchFolder dir;
    station::RecordLog log("units.csv");
    constexpr int WORKERS = 16;
    std::vector<std::jthread> workers;
    for (int i = 0; i < WORKERS; ++i) {
        workers.emplace_back([&log, i] {
            station::LogEntry entry;
            entry.unit.serial = "DRV" + std::to_string(1000 + i);
            entry.result = "updated";
            EXPECT_TRUE(log.add(entry));
        });
    }
    workers.clear();
    const auto text = platform::read_whole_file("units.csv");
    ASSERT_TRUE(text.has_value());
    std::istringstream lines(*text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    ASSERT_EQ(all.size(), static_cast<std::size_t>(WORKERS) + 1);
    EXPECT_EQ(all.front(), station::LOG_HEADER);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string(station::LOG_HEADER)), 1);
}

station::Unit unit_named(const std::string& serial) {
    return {.key = "dravik:" + serial,
            .serial = serial,
            .kind = "Dravik USB",
            .hardware_id = 70,
            .build_from = "0x5F001122",
            .build_to = "0x6512AB34"};
}

TEST(JsonLine, EachEventHasItsFields) {
    using station::EventKind;
    auto unit = unit_named("DRV\"1");
    unit.slot = "A1";
    unit.usb_path = "1-1.4.2";
    const std::string time = "2026-12-18T05:40:01.123Z";
    const station::Trace trace{.record_id = std::string(32, 'a'),
                               .station = "line-3",
                               .firmware_file = "KOLU_FW_6512AB34.fw",
                               .firmware_sha256 = std::string(64, 'e'),
                               .station_version = "1.3",
                               .signature_key_id = "CD92284228D54A44",
                               .trusted_comment = "release \"7\""};
    const std::string head = R"({"event":"%","time":")" + time +
                             R"(","slot":"A1","serial":"DRV\"1","kind":"Dravik USB",)";
    const auto named = [&](const std::string& name) {
        std::string text = head;
        text.replace(text.find('%'), 1, name);
        return text;
    };
    const std::string traced = R"("record_id":")" + std::string(32, 'a') +
                               R"(","station":"line-3","usb_path":"1-1.4.2",)"
                               R"("firmware_file":"KOLU_FW_6512AB34.fw","firmware_sha256":")" +
                               std::string(64, 'e') +
                               R"(","signature_key_id":"CD92284228D54A44",)"
                               R"("trusted_comment":"release \"7\"","station_version":"1.3"})";
    auto unknown = unit;
    unknown.hardware_id.reset();
    auto at_build = unit;
    at_build.build_from = at_build.build_to;
    const std::vector<std::pair<station::Event, std::string>> cases{
        {{.kind = EventKind::seen, .time = time, .unit = unit},
         named("seen") + R"("hardware_id":70,"build_from":"0x5F001122","build_to":"0x6512AB34"})"},
        // Every field is there in every event of its type: one not known is null.
        {{.kind = EventKind::started, .time = time, .unit = unknown},
         named("started") +
             R"("hardware_id":null,"build_from":"0x5F001122","build_to":"0x6512AB34"})"},
        {{.kind = EventKind::progress, .time = time, .unit = unit, .percent = 38},
         named("progress") + R"("percent":38})"},
        {{.kind = EventKind::finished, .time = time, .unit = unit, .elapsed = 1.5, .trace = trace},
         named("finished") + R"("build":"0x6512AB34","seconds":1.5,)" + traced},
        {{.kind = EventKind::failed,
          .time = time,
          .unit = unit,
          .reason = "ERROR: x",
          .detail = "unit DRV\"1, port p: gone",
          .elapsed = 2.0,
          .trace = trace},
         named("failed") + R"("reason":"ERROR: x","detail":"unit DRV\"1, port p: gone",)" +
             R"("seconds":2.0,)" + traced},
        // Durations to the millisecond, whatever the clock's last digits.
        {{.kind = EventKind::finished,
          .time = time,
          .unit = unit,
          .elapsed = 2.1869839999999385,
          .trace = trace},
         named("finished") + R"("build":"0x6512AB34","seconds":2.187,)" + traced},
        // Found at the build: its own build, and a record that no write took time for.
        {{.kind = EventKind::current, .time = time, .unit = at_build, .trace = trace},
         named("current") + R"("hardware_id":70,"build":"0x6512AB34",)" + traced},
        {{.kind = EventKind::attach_by_usb,
          .time = time,
          .unit = unknown,
          .reason = "updated over USB only: attach it by USB"},
         named("attach_by_usb") + R"("hardware_id":null,"build":"0x5F001122",)" +
             R"("reason":"updated over USB only: attach it by USB"})"},
        {{.kind = EventKind::log_failing,
          .time = time,
          .reason = "No space left on device",
          .path = "units.csv",
          .kept = 2},
         R"({"event":"log_failing","time":")" + time +
             R"(","path":"units.csv","reason":"No space left on device","kept":2})"},
        {{.kind = EventKind::log_written, .time = time, .path = "units.csv", .kept = 0},
         R"({"event":"log_written","time":")" + time + R"(","path":"units.csv","kept":0})"},
    };
    for (const auto& [event, line] : cases) {
        EXPECT_EQ(station::json_line(event), line);
    }
    EXPECT_EQ(station::json_summary({.updated = 2, .current = 3, .failed = 1}, time),
              R"({"event":"summary","time":")" + time + R"(","updated":2,"current":3,"failed":1})");
    // A serial that is not UTF-8 still gives a line that parses.
    auto odd = unit;
    odd.serial = "\xff\xfe";
    const auto parsed = json::parse(station::json_line({.kind = EventKind::seen, .unit = odd}));
    EXPECT_EQ(parsed["event"], "seen");
    std::vector<std::string> lines;
    for (const auto& [event, line] : cases) {
        lines.push_back(line);
    }
    DeskRun::expect_valid_events(lines);
}

// The schema's check finds what is wrong: a check that passed everything would prove nothing.
TEST(EventSchema, RefusesAnEventThatIsNotAsDocumented) {
    const auto schema = testsupport::JsonSchema(json::parse(
        *platform::read_whole_file(DRAVIK_SOURCE_DIR "/docs/station-events.schema.json")));
    const std::string time = "2026-12-18T05:40:01.123Z";
    const json good = json::parse(R"({"event":"progress","time":")" + time +
                                  R"(","slot":"A1","serial":"S","kind":"Dravik BL","percent":3})");
    EXPECT_EQ(schema.check(good), "");
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
    };
    const std::vector<Case> cases{
        {"a field too many", [](json& e) { e["extra"] = 1; }},
        {"a field missing", [](json& e) { e.erase("slot"); }},
        {"a field of another type", [](json& e) { e["percent"] = "3"; }},
        {"a percent past 100", [](json& e) { e["percent"] = 101; }},
        {"a time without milliseconds", [](json& e) { e["time"] = "2026-12-18T05:40:01Z"; }},
        {"an event of no type", [](json& e) { e["event"] = "progressed"; }},
    };
    for (const auto& c : cases) {
        json spoiled = good;
        c.spoil(spoiled);
        EXPECT_NE(schema.check(spoiled), "") << c.name;
    }
}

TEST(Table, FitsEightyColumnsAndShowsEachUnitsState) {
    using station::EventKind;
    std::vector<station::UnitRow> rows;
    const auto writing = unit_named("DRV0001");
    const auto failed = unit_named("A-SERIAL-FAR-TOO-LONG-FOR-ITS-COLUMN");
    station::apply_event(rows, {.kind = EventKind::seen, .unit = writing}, 100.0);
    station::apply_event(rows, {.kind = EventKind::started, .unit = writing}, 100.0);
    station::apply_event(rows, {.kind = EventKind::progress, .unit = writing, .percent = 50},
                         101.0);
    station::apply_event(rows, {.kind = EventKind::started, .unit = failed}, 100.0);
    station::apply_event(rows,
                         {.kind = EventKind::failed,
                          .unit = failed,
                          .reason = "ERROR: Bootloader port failure: Input/output error and "
                                    "a long way more to say about it"},
                         103.0);

    const auto lines = station::table_lines(rows, 165.0, {}, "1 updated");

    ASSERT_EQ(lines.size(), 5U);
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 79U) << line;
    }
    EXPECT_THAT(lines[1], HasSubstr("DRV0001"));
    EXPECT_THAT(lines[1], HasSubstr("#####.....  50%"));
    EXPECT_THAT(lines[1], HasSubstr("writing 1:05"));
    EXPECT_THAT(lines[2], HasSubstr("A-SERIAL-FAR-~"));
    EXPECT_THAT(lines[2], HasSubstr("FAILED  0:03"));
    EXPECT_THAT(lines[3], testing::StartsWith("A-SERIAL-FAR-TOO-LONG-FOR-ITS-COLUMN: ERROR: Boot"));
    EXPECT_EQ(lines[4], "1 updated");
    const auto counts = station::tally(rows);
    EXPECT_EQ(counts.writing, 1U);
    EXPECT_EQ(counts.failed, 1U);

    // Colour only when asked, around the state alone.
    const auto coloured = station::table_lines(rows, 165.0, {.colour = true}, "");
    EXPECT_THAT(coloured[1], HasSubstr("\x1b[33mwriting\x1b[0m"));
    EXPECT_THAT(coloured[2], HasSubstr("\x1b[31mFAILED \x1b[0m"));
    for (const auto& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
    }
}

// A slot too long for its column keeps its end, which tells places on one hub apart.
TEST(Table, ALongSlotIsCutFromItsStart) {
    auto unit = unit_named("DRV0002");
    unit.slot = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)";
    std::vector<station::UnitRow> rows;
    station::apply_event(rows, {.kind = station::EventKind::seen, .unit = unit}, 100.0);

    const auto lines = station::table_lines(rows, 100.0, {}, "");

    ASSERT_GE(lines.size(), 2U);
    EXPECT_THAT(lines[1], testing::StartsWith("~2)#USB(4) DRV0002"));
}

// A desk taller than the screen: the updated units fold into the counts line, a failed unit keeps
// its row, and the table never takes the screen's last line, so that nothing scrolls.
TEST(Table, FoldsUpdatedUnitsWhenTheDeskIsTallerThanTheScreen) {
    using station::EventKind;
    std::vector<station::UnitRow> rows;
    for (int i = 0; i < 9; ++i) {
        auto unit = unit_named("DRV000" + std::to_string(i));
        unit.slot = "A" + std::to_string(i);
        station::apply_event(rows, {.kind = EventKind::started, .unit = unit}, 100.0);
        if (i < 4) {
            station::apply_event(rows, {.kind = EventKind::finished, .unit = unit}, 110.0);
        } else if (i < 6) {  // found at the build: folds as an updated unit does
            station::apply_event(rows, {.kind = EventKind::current, .unit = unit}, 110.0);
        } else if (i == 6) {
            station::apply_event(
                rows, {.kind = EventKind::failed, .unit = unit, .reason = "ERROR: x"}, 110.0);
        }
    }
    struct Case {
        std::size_t height;
        std::size_t lines;
        std::string counts;
    };
    for (const auto& c : std::vector<Case>{{20, 12, "counts"},  // all fit: nothing folds
                                                                // as many updated rows as need be
                                           {10, 9, "counts (3 not shown)"},
                                           {6, 5, "counts (6 not shown)"},  // no room for reasons
                                           {5, 4, "counts (7 not shown)"}}) {
        const auto lines =
            station::table_lines(rows, 120.0, {.width = 80, .height = c.height}, "counts");
        ASSERT_EQ(lines.size(), c.lines) << c.height;
        EXPECT_LT(lines.size(), c.height);
        EXPECT_THAT(lines.front(), testing::StartsWith("SLOT"));
        EXPECT_EQ(lines.back(), c.counts) << c.height;
        // The failed unit keeps its row whatever the height.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.rfind("A6 ", 0) == 0 && l.find("FAILED") != l.npos;
                                }),
                  1)
            << c.height;
    }
    // The count of rows not shown stays beside the counts, where a narrow line cannot cut it.
    EXPECT_EQ(station::table_lines(rows, 120.0, {.width = 41, .height = 10},
                                   "3 updated; watching (Ctrl-C ends it after the writes)")
                  .back(),
              "3 updated (3 not shown); watching (Ctrl~");
    // A narrow screen leaves columns out, the least needed first.
    for (const std::size_t width : {41U, 60U, 80U, 120U}) {
        const auto lines = station::table_lines(rows, 120.0, {.width = width}, "counts");
        for (const auto& line : lines) {
            EXPECT_LT(line.size(), width) << line;
        }
        EXPECT_EQ(lines.front().find("FROM") != std::string::npos, width >= 90) << width;
        EXPECT_THAT(lines.front(), HasSubstr("PROGRESS"));
    }
}

TEST(PlainLine, SaysWhatBecameOfEachUnitWithoutCursorMovement) {
    using station::EventKind;
    auto unit = unit_named("DRV0001");
    unit.slot = "A1";
    EXPECT_EQ(station::plain_line({.kind = EventKind::started, .unit = unit}),
              "A1 DRV0001 Dravik USB: writing 0x6512AB34");
    EXPECT_EQ(station::plain_line({.kind = EventKind::finished, .unit = unit, .elapsed = 12.34}),
              "A1 DRV0001: updated to 0x6512AB34 in 12.3 s");
    EXPECT_EQ(station::plain_line({.kind = EventKind::failed, .unit = unit, .reason = "ERROR: x"}),
              "A1 DRV0001: FAILED: ERROR: x");
    auto at_build = unit;
    at_build.build_from = at_build.build_to;
    EXPECT_EQ(station::plain_line({.kind = EventKind::current, .unit = at_build}),
              "A1 DRV0001 Dravik USB: current, already at 0x6512AB34");
    EXPECT_EQ(station::plain_line(
                  {.kind = EventKind::attach_by_usb, .unit = unit, .reason = "attach it by USB"}),
              "A1 DRV0001 Dravik USB: attach it by USB");
    EXPECT_EQ(station::plain_line({.kind = EventKind::progress, .unit = unit}), std::nullopt);
}

TEST(StationOnce, ADumbTerminalGetsPlainLines) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    station::Seams seams;
    seams.terminal = true;
    const char* term = std::getenv("TERM");
    const std::string before = term != nullptr ? term : "";
    ::setenv("TERM", "dumb", 1);
    const auto result = run.run_station({"--once"}, seams);
    if (term != nullptr) {
        ::setenv("TERM", before.c_str(), 1);
    } else {
        ::unsetenv("TERM");
    }

    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.lines,
                ElementsAre("1-1 DRV0003 Dravik BL: writing 0x6512AB34",
                            testing::StartsWith("1-1 DRV0003: updated to 0x6512AB34 in "),
                            "1 updated, 0 failed"));
    EXPECT_EQ(result.text.find('\x1b'), std::string::npos);
}

TEST(Table, IsRedrawnOverTheLinesDrawnBefore) {
    EXPECT_EQ(station::redraw_text({"a", "b"}, 0).text, "\x1b[Ka\n\x1b[Kb");
    EXPECT_EQ(station::redraw_text({"a", "b", "c"}, 2).text, "\x1b[2A\r\x1b[Ka\n\x1b[Kb\n\x1b[Kc");
    // Fewer lines than before: the rest are cleared, and stay the table's to clear.
    const auto fewer = station::redraw_text({"a"}, 2);
    EXPECT_EQ(fewer.text, "\x1b[2A\r\x1b[Ka\n\x1b[K");
    EXPECT_EQ(fewer.lines, 2U);
}

TEST(Table, AShorterTerminalIsDrawnOverOnlyTheLinesItStillShows) {
    // 29 lines drawn on 30 rows, then the terminal made 20 rows high: it keeps 19 of them above
    // the cursor. Going up 29 and clearing 29 would write past its last row, and scroll it at
    // every drawing from then on.
    const std::vector<std::string> folded(19, "row");
    const auto drawn = station::redraw_text(folded, 29, 20);
    EXPECT_TRUE(drawn.text.starts_with("\x1b[19A\r")) << drawn.text;
    EXPECT_EQ(std::count(drawn.text.begin(), drawn.text.end(), '\n'), 18);
    EXPECT_EQ(drawn.lines, 19U);
    // Made taller again, all that was drawn is in reach.
    EXPECT_TRUE(station::redraw_text(folded, 19, 50).text.starts_with("\x1b[19A\r"));
}

TEST(StationOnce, OnATerminalTheTableIsDrawnInPlace) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    station::Seams seams;
    seams.terminal = true;

    const auto result = run.run_station({"--once"}, seams);

    EXPECT_EQ(result.status, 0);
    ASSERT_FALSE(result.lines.empty());
    // The first drawing starts where the cursor is; each later one goes back up over it.
    EXPECT_EQ(result.lines.front().rfind("\x1b[K", 0), 0U);
    for (std::size_t i = 1; i < result.lines.size(); ++i) {
        EXPECT_EQ(result.lines[i].rfind("\x1b[", 0), 0U);
        EXPECT_THAT(result.lines[i], HasSubstr("A\r"));
    }
    EXPECT_THAT(result.lines.back(), HasSubstr("updated"));
    EXPECT_THAT(result.lines.back(), HasSubstr("1 updated, 0 failed, 0 writing"));
}

// One line from `fd`, or what went wrong. The bound only keeps a broken station from hanging
// the test: each line comes as soon as the station acts.
std::string read_report(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 120000) != 1) {
            return "no report for 120 s";
        }
        if (::read(fd, &c, 1) != 1) {
            return "the child ended";
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

void set_size(int master, unsigned short columns, unsigned short rows) {
    const winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0) << std::strerror(errno);
}

// The table follows a resized terminal at once: the station, watching an empty desk in a
// pseudo-terminal that is its controlling terminal, is held between two looks (no tick redraws
// it meanwhile) while the terminal is made wider; the kernel's SIGWINCH alone must have the table
// drawn again, at the new width (whose heading has room for the FROM column).
TEST(StationScreen, ATerminalMadeWiderIsDrawnAgainAtOnceAtItsNewWidth) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    set_size(master, 60, 24);
    std::array<int, 2> report{};  // child -> parent: what the screen was drawn as
    std::array<int, 2> done{};    // parent -> child: closed when the test has seen enough
    ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done.data(), O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A session of its own, whose controlling terminal the pseudo-terminal becomes.
        ::close(master);
        ::close(report[0]);
        ::close(done[1]);
        const int tty = ::setsid() == -1 ? -1 : ::open(slave.c_str(), O_RDWR);
        if (tty < 0 || ::dup2(tty, STDOUT_FILENO) < 0) {
            ::_exit(3);
        }
        ::setenv("TERM", "xterm", 1);
        const auto say = [fd = report[1]](const std::string& text) {
            const std::string line = text + "\n";
            (void)!::write(fd, line.data(), line.size());
        };
        int status = 0;
        {
            DeskRun run;
            run.on_line = [&](const std::string& drawn) {
                say(drawn.find("FROM") != std::string::npos ? "wide" : "narrow");
            };
            station::Seams seams;
            seams.terminal = true;
            seams.stop_watching = [&](std::size_t, std::size_t) {
                say("between looks");
                // Held until the test has seen what it waits for; woken now and then, as a thread
                // of the station is, so that a tool that defers signals to a thread's next call
                // (ThreadSanitizer) delivers it.
                pollfd held{.fd = done[0], .events = POLLIN, .revents = 0};
                while (::poll(&held, 1, 50) == 0 || (held.revents == 0 && errno == EINTR)) {
                }
                return true;
            };
            status = run.run_station({}, seams).status;
        }
        ::_exit(status);
    }
    ::close(report[1]);
    ::close(done[0]);
    // Drawn at its first width, then held between its looks.
    std::string line;
    while ((line = read_report(report[0])) != "between looks") {
        ASSERT_EQ(line, "narrow");
    }
    set_size(master, 120, 40);
    EXPECT_EQ(read_report(report[0]), "wide");
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(report[0]);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
