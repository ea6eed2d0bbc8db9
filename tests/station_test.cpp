// The update station against a desk of simulated units: every unit brought to the configured
// build at once, a faulty unit marked with its reason while the others go on, the record of each
// unit, watching for units plugged in, and the two views of its events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "program_support.hpp"
#include "station/ports.hpp"
#include "station/record_log.hpp"
#include "station/station.hpp"
#include "station/views.hpp"
#include "update/program.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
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
    EXPECT_EQ(events.back(), json::parse(R"({"event":"summary","updated":6,"failed":0})"));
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
        ASSERT_EQ(row.size(), 12U);
        EXPECT_THAT(row[0], testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
        const bool dravik = row[1].rfind("DRV", 0) == 0;
        EXPECT_EQ(row[5], dravik ? "0x6512AB34" : "0x650F0C11") << row[1];
        EXPECT_EQ(row[4], row[1] == "DRV0001" || row[1] == "DRV0002" || row[1] == "SOL0001"
                              ? "0x5F001122"
                              : "0x0")
            << row[1];
        EXPECT_EQ(row[6], "updated");
        EXPECT_EQ(row[7], "");
        EXPECT_EQ(row[8], "");  // no detail
    }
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
        return row[1] == bad && row[6] == "failed" && row[5].empty() &&
               row[7].rfind(GetParam().outcome, 0) == 0;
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
        "Usage: dravik-fwupdate-station [--help] [--once] [--json] [--log FILE] [--trust "
        "KEYFILE]... [--check-files]";
    const std::vector<Case> cases{
        {"unknown option", {"--twice"}, true, station::USAGE_STATUS, usage},
        {"log without a file", {"--log"}, true, station::USAGE_STATUS, usage},
        {"log with an empty name", {"--log", ""}, true, station::USAGE_STATUS, usage},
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
    EXPECT_EQ(rows[1][1], "DRV0003");
    EXPECT_EQ(rows[1][6], "failed");
    EXPECT_EQ(rows[1][7], "ERROR: Bootloader port failure: Input/output error");
    EXPECT_EQ(rows[2][6], "updated");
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

TEST(StationWatching, AFailedUnitIsTriedAgainWhenPluggedInAgain) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", DRAVIK_IMAGE);
    auto boot = sim::dravik_bootloader("DRV0003");
    boot.faults.push_back({.code = DATA, .nth = 2, .reply = sim::Reply::hang_up});
    std::string device = run.desk.add_bootloader(boot);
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
            case 1:  // one look without it, then it is back
                device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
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
    entry.unit = {.key = "dravik:X",
                  .serial = "DRV,1",
                  .kind = "Dravik USB",
                  .hardware_id = 70,
                  .build_from = "0x5F001122",
                  .build_to = "0x6512AB34"};
    entry.seconds = 12.345;
    entry.updated = true;
    entry.signature_key_id = "CD92284228D54A44";
    entry.trusted_comment = "release 7, line \"4\"";
    EXPECT_EQ(station::log_line(entry),
              "2026-12-17T20:34:10Z,\"DRV,1\",Dravik USB,70,0x5F001122,0x6512AB34,updated,,,12.3,"
              "CD92284228D54A44,\"release 7, line \"\"4\"\"\"");
    entry.updated = false;
    entry.error = "ERROR: Couldn't open BL comport";
    entry.detail = "unit DRV,1, port /dev/ttyACM0: Permission denied";
    entry.signature_key_id = "unsigned";
    entry.trusted_comment = "";
    EXPECT_EQ(station::log_line(entry),
              "2026-12-17T20:34:10Z,\"DRV,1\",Dravik USB,70,0x5F001122,,failed,"
              "ERROR: Couldn't open BL comport,"
              "\"unit DRV,1, port /dev/ttyACM0: Permission denied\",12.3,unsigned,");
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
    const station::RecordLog log("units.csv");
    constexpr int WORKERS = 16;
    std::vector<std::jthread> workers;
    for (int i = 0; i < WORKERS; ++i) {
        workers.emplace_back([&log, i] {
            station::LogEntry entry;
            entry.unit.serial = "DRV" + std::to_string(1000 + i);
            entry.updated = true;
            EXPECT_TRUE(log.append(entry));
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
    const auto unit = unit_named("DRV\"1");
    const std::vector<std::pair<station::Event, std::string>> cases{
        {{.kind = EventKind::seen, .unit = unit},
         R"({"event":"seen","serial":"DRV\"1","kind":"Dravik USB","hardware_id":70,)"
         R"("build_from":"0x5F001122","build_to":"0x6512AB34"})"},
        {{.kind = EventKind::progress, .unit = unit, .percent = 38},
         R"({"event":"progress","serial":"DRV\"1","kind":"Dravik USB","percent":38})"},
        {{.kind = EventKind::finished,
          .unit = unit,
          .elapsed = 1.5,
          .signature_key_id = "CD92284228D54A44",
          .trusted_comment = "release \"7\""},
         R"({"event":"finished","serial":"DRV\"1","kind":"Dravik USB","build":"0x6512AB34",)"
         R"("seconds":1.5,"signature_key_id":"CD92284228D54A44","trusted_comment":"release \"7\""})"},
        {{.kind = EventKind::failed,
          .unit = unit,
          .reason = "ERROR: x",
          .detail = "unit DRV\"1, port p: gone",
          .elapsed = 2.0,
          .signature_key_id = "unsigned"},
         R"({"event":"failed","serial":"DRV\"1","kind":"Dravik USB","reason":"ERROR: x",)"
         R"("detail":"unit DRV\"1, port p: gone","seconds":2.0,"signature_key_id":"unsigned",)"
         R"("trusted_comment":""})"},
        // Durations to the millisecond, whatever the clock's last digits.
        {{.kind = EventKind::finished, .unit = unit, .elapsed = 2.1869839999999385},
         R"({"event":"finished","serial":"DRV\"1","kind":"Dravik USB","build":"0x6512AB34",)"
         R"("seconds":2.187,"signature_key_id":"","trusted_comment":""})"},
        {{.kind = EventKind::failed, .unit = unit, .reason = "ERROR: x", .elapsed = 1e-7},
         R"({"event":"failed","serial":"DRV\"1","kind":"Dravik USB","reason":"ERROR: x",)"
         R"("detail":"","seconds":0.0,"signature_key_id":"","trusted_comment":""})"},
    };
    for (const auto& [event, line] : cases) {
        EXPECT_EQ(station::json_line(event), line);
    }
    // A serial that is not UTF-8 still gives a line that parses.
    auto odd = unit;
    odd.serial = "\xff\xfe";
    const auto parsed = json::parse(station::json_line({.kind = EventKind::seen, .unit = odd}));
    EXPECT_EQ(parsed["event"], "seen");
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

TEST(Table, IsRedrawnOverTheLinesDrawnBefore) {
    EXPECT_EQ(station::redraw_text({"a", "b"}, 0), "\x1b[Ka\n\x1b[Kb");
    EXPECT_EQ(station::redraw_text({"a", "b", "c"}, 2), "\x1b[2A\r\x1b[Ka\n\x1b[Kb\n\x1b[Kc");
    // Fewer lines than before: the rest are cleared.
    EXPECT_EQ(station::redraw_text({"a"}, 2), "\x1b[2A\r\x1b[Ka\n\x1b[K");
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

}  // namespace
