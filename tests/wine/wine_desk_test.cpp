// The Windows build under wine against the same simulated units as the Linux build: for each
// scenario and command line, the Windows program prints what the Linux one prints, byte for byte
// with CR LF line ends, ends with the same status, and the units receive the same calls and
// messages. The Windows code paths are the real ones: the port listing asks the system's device
// setup, the bootloader ports are COM ports opened and read by the Windows calls, and hidapi.dll
// is loaded from the program's folder (there it is the simulated one, which reaches the desk).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "bootlink/info.hpp"
#include "station/station.hpp"
#include "wine_support.hpp"

namespace {

using namespace winesupport;  // NOLINT(google-build-using-namespace)

// ---------------------------------------------------------------------------------------------
// One wine prefix for the whole run, with its server kept up between programs.

class WinePrefix : public testing::Environment {
public:
    void SetUp() override {
        for (const char* file : {"dravik-fwupdate.exe", "dravik-fwupdate-station.exe",
                                 "dravik-fwupdate-desk.exe", "hidapi.dll"}) {
            ASSERT_TRUE(fs::exists(DESK_DIR / file)) << (DESK_DIR / file) << " was not built";
        }
        prefix_.emplace(sim::ScratchFolder::Enter::no);
        ::setenv("WINEPREFIX", prefix_->path().c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        // No installer dialogs for engines that nothing here needs.
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        const auto started = std::chrono::steady_clock::now();
        // The server opens the COM ports; a pseudo-terminal that becomes its controlling terminal
        // makes it write its object table to standard error on a hang-up, which is no output of
        // any program here.
        ASSERT_EQ(std::system("wineserver -p 2>/dev/null"), 0);
        const std::string boot = sim::wine_loader() + " wineboot -i >/dev/null 2>&1";
        ASSERT_EQ(std::system(boot.c_str()), 0);
        std::printf(
            "wine prefix %s made in %.1f s\n", prefix_->path().c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    void TearDown() override {
        if (!prefix_) {
            return;
        }
        (void)std::system("wineserver -k 2>/dev/null");
        (void)std::system("wineserver -w 2>/dev/null");
        prefix_.reset();
    }

private:
    std::optional<sim::ScratchFolder> prefix_;
};

const testing::Environment* const prefix_environment =
    testing::AddGlobalTestEnvironment(new WinePrefix);  // NOLINT: gtest takes ownership

// ---------------------------------------------------------------------------------------------
// Scenarios

constexpr const char* CONFIG = R"("config": "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n")";

// A Dravik in its bootloader that answers `faults` (a JSON array) in place of the normal answers.
std::string bootloader_with(const std::string& faults) {
    return std::string("{") + CONFIG + R"(,
        "firmware": [{"file": "KOLU_FW_6512AB34.fw", "magic": "dravik", "image_bytes": 100000}],
        "after_update": {"dravik_ts": "0x6512AB34"},
        "read_timeout_seconds": 0.3,
        "bootloaders": [{"kind": "dravik", "unit_serial": "DRV0007", "hw_id": 71,
                         "faults": )" +
           faults + "}]}";
}

const std::string NON_ASCII_SERIAL = "SN\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // SNé€😀

std::string non_ascii_unit() {
    return std::string("{") + CONFIG + R"(,
        "hid": [{"kind": "dravik_usb", "serial": ")" +
           NON_ASCII_SERIAL + R"(", "hw_id": 70, "build_ts": "0x64F00001"}]})";
}

std::string dravik_usb_unit() {
    return std::string("{") + CONFIG + R"(,
        "firmware": [{"file": "KOLU_FW_6512AB34.fw", "magic": "dravik", "image_bytes": 40000}],
        "after_update": {"dravik_ts": "0x6512AB34"},
        "hid": [{"kind": "dravik_usb", "serial": "DRV0001", "hw_id": 70, "build_ts": "0x64F00001"}]})";
}

std::string first_port(const sim::Desk& desk) {
    return desk.boot.devices().at(0);
}

// The port a unit presents on entering its bootloader leads nowhere.
void unopenable_once_entered(sim::Desk& desk) {
    auto enter = desk.hid.on_command;
    desk.hid.on_command = [&desk, enter](const sim::UnitCommand& command) {
        enter(command);
        desk.boot.set_openable(desk.boot.devices().back(), false);
    };
}

// Unasked refusals after the first information answer, waiting when the port is opened again.
// The answer (about 170 bytes) and the flood together stay under 2048 bytes: the kernel takes a
// write to a pseudo-terminal in pieces of that size, and may let the other side read the first
// before it takes the next. Written in more than one piece, the program could read the answer,
// open the port again and discard its input before the rest of the flood arrived, which a loaded
// machine made happen.
void stale_refusals(sim::Desk& desk) {
    Bytes flood;
    for (int i = 0; i < 550; ++i) {
        flood.insert(flood.end(), {0xAD, 0x01, 0xAE});
    }
    desk.boot.add_fault(first_port(desk), {bootlink::MESSAGE_INFO, 1, sim::Reply::trailing, flood});
}

// Ports of other devices beside the bootloader: a built-in UART (no USB hardware id on Windows)
// and a USB adapter without a serial number (an instance id that the system made up).
void other_ports(sim::Desk& desk) {
    desk.boot.add_platform_tty();
    sim::UsbTty adapter;
    adapter.serial.reset();
    adapter.converter = true;
    desk.boot.add_usb_tty(adapter);
}

struct WineCase {
    std::string name;
    std::string scenario;  // a file of examples/bench, or the JSON text
    Program program;
    std::vector<std::vector<std::string>> runs;
    // Printed by the Linux program: the run does what the case is about.
    std::string shows;
    DeskSetup setup = {};
    // Where the Windows program rightly prints otherwise, its last line.
    std::optional<std::string> windows_last_line = {};
};

void PrintTo(const WineCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string REPORT = "\"version\": \"1.3\"";

std::vector<WineCase> same_as_linux_cases() {
    std::vector<WineCase> cases{
        // Every unit of a busy desk updated, those sent into their bootloader included, then the
        // desk listed with the new builds.
        {"full_desk_update_all_then_show",
         "full-desk.json",
         Program::desk,
         {{"--update-all"}, {"--show-all-devices"}},
         "UPDATING WISPEN - SN:\tWSP0001\n"},
        {"full_desk_check_for_updates",
         "full-desk.json",
         Program::real,
         {{"--check-for-updates"}},
         "\"Name\": \"Dravik BL\""},
        // The port appears while the program runs, after the command that sends the unit there.
        {"usb_dravik_update_all",
         dravik_usb_unit(),
         Program::desk,
         {{"--update-all"}},
         "DEBUG: Found DRAVIK matching SN`\n"},
        {"prep_by_serial",
         "dravik-usb-needs-update.json",
         Program::real,
         {{"--prep-by-serial", "DRV0001"}},
         "PREPPING DRAVIK - SN:\tDRV0001\nSUCCESS\n"},
        {"reboot_by_serial",
         "dravik-usb-needs-update.json",
         Program::real,
         {{"--reboot-by-serial", "DRV0001"}},
         "REBOOTING DRAVIK - SN:\tDRV0001\nSUCCESS\n"},
        {"update_unit_in_bootloader",
         "unit-in-bootloader.json",
         Program::real,
         {{"--update-all"}},
         "PROGRESS: 100%\nRESETTING\nSUCCESS\n"},
        {"other_ports_are_passed_over",
         "unit-in-bootloader.json",
         Program::real,
         {{"--show-all-devices"}},
         "\"Name\": \"Dravik BL\"",
         other_ports},
        // The command line reaches the program in UTF-16 and the lookup compares UTF-8.
        {"reboot_by_non_ascii_serial",
         non_ascii_unit(),
         Program::real,
         {{"--reboot-by-serial", NON_ASCII_SERIAL}},
         "REBOOTING DRAVIK - SN:\t" + NON_ASCII_SERIAL + "\nSUCCESS\n"},
        {"usage_names_the_program",
         "empty-desk.json",
         Program::real,
         {{"--no-such-option"}},
         "dravik-fwupdate.exe [--help"},
        // Failures of the bootloader link.
        {"bootloader_refuses_a_chunk",
         bootloader_with(R"([{"message": "FW_DATA", "nth": 2, "reply": "refuse"}])"),
         Program::desk,
         {{"--update-all"}},
         "PROGRESS: 66%\nERROR: Invalid response b'\\x01'\n"},
        {"bootloader_sends_garbage",
         bootloader_with(R"([{"message": "FW_BEGIN", "reply": "garbage"}])"),
         Program::desk,
         {{"--update-all"}},
         "ERROR: Invalid message b'GARBAGE\\xae'\n"},
        {"bootloader_sends_an_unended_frame",
         bootloader_with(R"([{"message": "FW_END", "reply": "unterminated"}])"),
         Program::desk,
         {{"--update-all"}},
         "ERROR: Invalid message b'\\xad\\x00'\n"},
        {"bootloader_goes_silent",
         bootloader_with(R"([{"message": "FW_DATA", "nth": 3, "reply": "silence"}])"),
         Program::desk,
         {{"--update-all"}},
         "PROGRESS: 98%\nERROR: Invalid message b''\n"},
        {"bootloader_silent_in_the_scan",
         bootloader_with(R"([{"message": "INFO", "reply": "silence"}])"),
         Program::desk,
         {{"--show-all-devices"}},
         "ERROR: Invalid message b''\n"},
        // Wine reads a pseudo-terminal whose other side has gone as a port with nothing to read,
        // but fails the query of its state, with a text of its own: the run ends there, as on a
        // Windows host whose USB port has gone.
        {"bootloader_hangs_up",
         bootloader_with(R"([{"message": "FW_DATA", "nth": 2, "reply": "hang_up"}])"),
         Program::desk,
         {{"--update-all"}},
         "PROGRESS: 66%\nERROR: Bootloader port failure: Input/output error\n",
         {},
         "ERROR: Bootloader port failure: ClearCommError: Not ready."},
        {"unopenable_bootloader_port",
         bootloader_with("[]"),
         Program::desk,
         {{"--update-all"}},
         "ERROR: Couldn't open BL comport\n",
         [](sim::Desk& desk) { desk.boot.set_openable(first_port(desk), false); }},
        {"unopenable_port_once_entered",
         dravik_usb_unit(),
         Program::desk,
         {{"--update-all"}},
         "DEBUG: Looking for device class 0\nERROR: Couldn't open BL comport\n",
         unopenable_once_entered},
        {"stale_input_before_the_reopen",
         bootloader_with("[]"),
         Program::desk,
         {{"--update-all"}},
         "RESETTING\nSUCCESS\n",
         stale_refusals},
    };
    std::vector<std::string> examples;
    for (const auto& entry : fs::directory_iterator(EXAMPLES)) {
        if (entry.path().extension() == ".json") {  // not a desk's slot file
            examples.push_back(entry.path().filename().string());
        }
    }
    std::sort(examples.begin(), examples.end());
    // The station's desk holds a unit whose HID interface cannot be opened: the program's
    // listing ends on that unit's line, on both hosts.
    const std::map<std::string, std::string> listing_fails = {
        {"station-desk.json", "ERROR: unable to open device\n"}};
    for (const auto& example : examples) {
        std::string name = "show_all_devices_" + example.substr(0, example.find('.'));
        std::replace(name.begin(), name.end(), '-', '_');
        const auto fails = listing_fails.find(example);
        cases.push_back({name,
                         example,
                         Program::real,
                         {{"--show-all-devices"}},
                         fails == listing_fails.end() ? REPORT : fails->second});
    }
    return cases;
}

void expect_same_run(const WineCase& c) {
    const sim::Scenario scenario = load_scenario(c.scenario);
    const Outcome linux_run = run_linux(scenario, c.runs, c.setup);
    ASSERT_THAT(linux_run.output, testing::HasSubstr(c.shows));
    const Outcome windows_run = run_windows(scenario, c.runs, c.setup, c.program);

    std::string expected = with_crlf(linux_run.output);
    if (c.windows_last_line) {
        expected = with_last_line(expected, *c.windows_last_line);
    }
    EXPECT_EQ(windows_run.output, expected);
    // A Windows -1 reaches wine's Linux parent as 255, as the Linux failure status is.
    EXPECT_EQ(windows_run.status, linux_run.status);
    EXPECT_EQ(windows_run.hid, linux_run.hid);
    EXPECT_EQ(windows_run.ports, linux_run.ports);
    EXPECT_EQ(windows_run.commands, linux_run.commands);
    EXPECT_EQ(windows_run.contract_violations, 0);
    EXPECT_EQ(windows_run.open_handles, linux_run.open_handles);
    // The desk program waits on a virtual clock as long as the Linux program does; the real
    // program runs only where there is nothing to wait for, and tells nothing of it.
    EXPECT_DOUBLE_EQ(windows_run.slept, c.program == Program::desk ? linux_run.slept : 0.0);
    if (c.program == Program::real) {
        EXPECT_DOUBLE_EQ(linux_run.slept, 0.0);
    }
}

class SameAsLinux : public testing::TestWithParam<WineCase> {};

TEST_P(SameAsLinux, PrintsAndSendsWhatTheLinuxProgramDoes) {
    expect_same_run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, SameAsLinux, testing::ValuesIn(same_as_linux_cases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Processor time while the program waits for a bootloader

// A bootloader that goes silent, or hangs up, in the middle of the image. The program's processor
// time is measured over two read time-outs: the longer wait may cost a few percent of a processor
// more at most. Processor time, unlike wall time, does not grow on a loaded machine.
struct WaitCase {
    const char* name;
    const char* reply;
    const char* last_line_start;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

class WaitingForABootloader : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitingForABootloader, CostsAFewPercentOfAProcessorAtMost) {
    constexpr double SHORT_WAIT = 1.0;
    constexpr double LONG_WAIT = 9.0;
    constexpr double MOST_SHARE = 0.05;
    const auto processor_seconds = [](double read_timeout) {
        sim::Scenario scenario = load_scenario(
            bootloader_with(std::string(R"([{"message": "FW_DATA", "nth": 2, "reply": ")") +
                            GetParam().reply + "\"}]"));
        scenario.read_timeout_seconds = read_timeout;
        sim::WineDesk wine(scenario);
        const sim::WineResult result = wine.run(program_path(Program::desk), {"--update-all"});
        EXPECT_FALSE(result.killed);
        EXPECT_EQ(result.status, 255);
        EXPECT_THAT(result.output, testing::HasSubstr("PROGRESS: 66%\r\n" +
                                                      std::string(GetParam().last_line_start)));
        return result.processor_seconds;
    };
    const double short_run = processor_seconds(SHORT_WAIT);
    const double long_run = processor_seconds(LONG_WAIT);
    const double share = (long_run - short_run) / (LONG_WAIT - SHORT_WAIT);
    std::printf(
        "%s: %.3f s of processor time with a %.0f s read time-out, %.3f s with %.0f s: "
        "%.1f %% of a processor over the longer wait\n",
        GetParam().name, short_run, SHORT_WAIT, long_run, LONG_WAIT, share * 100);
    EXPECT_LT(share, MOST_SHARE);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WaitingForABootloader,
    testing::Values(WaitCase{"silent", "silence", "ERROR: Invalid message b''\r\n"},
                    WaitCase{"hung_up", "hang_up", "ERROR: Bootloader port failure: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The station under wine: its workers' threads, the COM ports opened at once, its log

// Each unit's ending by serial, from the station's JSON Lines: "finished", or the "ERROR: " line
// it failed with.
std::map<std::string, std::string> unit_endings(const std::string& output) {
    std::map<std::string, std::string> endings;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto event = nlohmann::json::parse(line);
        if (event["event"] == "finished") {
            endings[event["serial"]] = "finished";
        } else if (event["event"] == "failed") {
            endings[event["serial"]] = event["reason"];
        }
    }
    return endings;
}

// The log's rows as sets of their columns from the serial to the result: the time, the error's
// text and the duration are left out.
std::multiset<std::string> log_rows_without_times(const fs::path& log) {
    std::multiset<std::string> rows;
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) {
            columns.push_back(field);
        }
        // From the station's name to the result: the time and the record's random name differ
        // from run to run, and the error's text from host to host. The slot and the USB path
        // too: each host reads where a unit is plugged in from its own device tree, and the
        // simulated desk's places are in no tree that wine has.
        columns.resize(11);
        std::string row;
        for (std::size_t i = 2; i < 11; ++i) {
            if (i != 3 && i != 4) {
                row += columns[i] + "|";
            }
        }
        rows.insert(row);
    }
    return rows;
}

// What each port ended with: its image, and whether it was reset or hung up. The queries before
// the image depend on which worker looked at the port first.
std::multiset<std::string> port_endings(const sim::BootSimulator& boot) {
    std::multiset<std::string> endings;
    for (const std::string& line : port_records(boot)) {
        endings.insert(line.substr(line.find(" image ")));
    }
    return endings;
}

TEST(Station, BringsItsDeskToTheConfiguredBuildsAsOnLinux) {
    const sim::Scenario scenario = load_scenario("station-desk.json");
    const std::vector<std::string> args{"--once", "--json"};
    const auto log = fs::path(station::DEFAULT_LOG);

    int linux_status = 0;
    std::string linux_output;
    std::multiset<std::string> linux_ports;
    std::vector<std::string> linux_commands;
    std::multiset<std::string> linux_log;
    {
        const sim::ScratchFolder folder(sim::ScratchFolder::Enter::yes, scenario.files);
        sim::Desk desk;
        sim::populate(desk, scenario);
        const sim::ScenarioSettings settings(scenario, desk);
        std::vector<std::string> argv{"dravik-fwupdate-station.exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        const platform::CapturedOutput out;
        linux_status = station::run_station(argv, [] { return sim::HidSimulator::library(); });
        linux_output = out.text();
        // As the wine desk does after each run: a unit that was reset starts its application.
        desk.restart_reset_units();
        linux_ports = port_endings(desk.boot);
        linux_commands = unit_commands(desk.hid);
        linux_log = log_rows_without_times(log);
    }
    auto expected = unit_endings(linux_output);
    ASSERT_EQ(expected.size(), 8U) << linux_output;
    ASSERT_EQ(expected["?"], "ERROR: unable to open device");
    // Wine fails the state query of a port whose other side has gone, with a text of its own.
    ASSERT_EQ(expected["DRV0105"], "ERROR: Bootloader port failure: Input/output error");
    expected["DRV0105"] = "ERROR: Bootloader port failure: ClearCommError: Not ready.";

    sim::WineDesk wine(scenario);
    const sim::WineResult windows =
        wine.run((DESK_DIR / "dravik-fwupdate-station.exe").string(), args);

    EXPECT_FALSE(windows.killed) << "the station hung";
    EXPECT_EQ(windows.status, station::SOME_UNIT_FAILED);
    EXPECT_EQ(windows.status, linux_status);
    EXPECT_EQ(unit_endings(windows.output), expected) << windows.output;
    // The last line is the summary, at its own time.
    const std::size_t last = windows.output.rfind('\n', windows.output.size() - 2) + 1;
    EXPECT_THAT(windows.output.substr(last),
                testing::StartsWith("{\"event\":\"summary\",\"time\":\""));
    EXPECT_THAT(windows.output,
                testing::EndsWith("\",\"updated\":6,\"current\":0,\"failed\":2}\r\n"));
    EXPECT_EQ(port_endings(wine.desk.boot), linux_ports);
    // The workers' HID exchanges come in any order; each unit received the same commands.
    auto windows_commands = unit_commands(wine.desk.hid);
    std::sort(windows_commands.begin(), windows_commands.end());
    std::sort(linux_commands.begin(), linux_commands.end());
    EXPECT_EQ(windows_commands, linux_commands);
    EXPECT_EQ(wine.desk.hid.open_handles(), 0U);
    EXPECT_EQ(wine.desk.hid.contract_violations(), 0);
    // The log, written and flushed by the Windows calls, says what the Linux one says.
    EXPECT_EQ(log_rows_without_times(wine.folder() / log), linux_log);
    EXPECT_EQ(linux_log.size(), 8U);
}

// The Windows station has no PostgreSQL client library to load: --records is refused at start,
// before any unit is touched, with one line.
TEST(Station, RefusesToSendRecordsToADatabaseAndTouchesNoUnit) {
    const sim::Scenario scenario = load_scenario("station-desk.json");
    sim::WineDesk wine(scenario);
    const sim::WineResult windows =
        wine.run((DESK_DIR / "dravik-fwupdate-station.exe").string(),
                 {"--once", "--json", "--records", "host=db.example dbname=line user=station"});
    EXPECT_FALSE(windows.killed) << "the station hung";
    EXPECT_EQ(windows.status, 255);
    EXPECT_EQ(windows.output,
              "ERROR: This station cannot send records to a database (--records): its log "
              "keeps them\r\n");
    EXPECT_TRUE(unit_commands(wine.desk.hid).empty());
}

// ---------------------------------------------------------------------------------------------
// The driver program, dravik-wine-desk

struct DriverRun {
    int status;
    std::string output;
};

DriverRun run_driver(const std::vector<std::string>& args) {
    std::string command = DRAVIK_WINE_DESK_DRIVER;
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, {}};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(WineDeskDriver, RunsEachCommandLineOnTheSameDeskAndPassesTheOutputOn) {
    const std::vector<std::vector<std::string>> runs{{"--update-all"}, {"--check-for-updates"}};
    const Outcome linux_run = run_linux(load_scenario("full-desk.json"), runs, {});
    ASSERT_THAT(linux_run.output, testing::HasSubstr("UPDATING WISPEN - SN:\tWSP0001\n"));

    const DriverRun driver =
        run_driver({(EXAMPLES / "full-desk.json").string(), program_path(Program::desk),
                    "--update-all", "+", "--check-for-updates"});

    EXPECT_EQ(driver.output, with_crlf(linux_run.output));
    EXPECT_EQ(driver.status, 0);
}

TEST(WineDeskDriver, StopsAtAFailingCommandLineWithItsStatus) {
    const sim::ScratchFolder dir(sim::ScratchFolder::Enter::no);
    const fs::path scenario = dir.path() / "no-config.json";
    std::ofstream(scenario) << R"({"hid": [{"kind": "dravik_usb", "serial": "DRV0001"}]})";

    const DriverRun driver = run_driver(
        {scenario.string(), program_path(Program::real), "--show-all-devices", "+", "--help"});

    EXPECT_EQ(driver.output, "ERROR: Could not read config file: dravik-fwupdate.cfg\r\n");
    EXPECT_EQ(driver.status, 255);
}

}  // namespace
