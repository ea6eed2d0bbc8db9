// The front end: configuration syntax, program and file names, the command table, the loops, the
// usage line and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <functional>
#include <future>
#include <new>
#include <stdexcept>

#include "frontend/commands.hpp"
#include "frontend/config.hpp"
#include "frontend/entry.hpp"
#include "hidlink/device.hpp"
#include "platform/host.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "scratch_folder.hpp"
#include "support.hpp"

using frontend::Timestamps;
using inventory::EDeviceType;
using inventory::InventoryReport;
using testing::ElementsAre;

namespace {

// The expected text after the program's name, compared character by character. The two spaces
// after --update-all belong to it.
constexpr const char* USAGE_TAIL =
    " [--help | --check-for-updates | --update-all  | --update-by-serial SERNUM | "
    "--prep-by-serial SERNUM | --reboot-by-serial SERNUM | --show-all-devices]";

// ---------------------------------------------------------------------------------------------
// Values

struct ValueCase {
    const char* value;
    // No value means the text must be refused, which is not the same as an expected 0.
    std::optional<std::uint32_t> expected;
};

class TimestampValue : public testing::TestWithParam<ValueCase> {};

TEST_P(TimestampValue, ParsesOrRefuses) {
    // The value is printed between brackets, because blanks at its ends decide some of the cases
    // and would not be seen otherwise.
    EXPECT_EQ(frontend::parse_timestamp_value(GetParam().value), GetParam().expected)
        << "value: [" << GetParam().value << "]";
}

// The digits are hex with or without 0x, so "0b1" is 0xB1 and not a binary number. A single
// underscore may stand between digits or right after 0x, but not first, last or doubled. Spaces,
// tabs, vertical tabs and form feeds at the ends are dropped, a line feed is not. Leading zeros
// are free; the limit is the value: FFFFFFFF fits in 32 bits and 100000000 does not. A minus is
// read as a sign, so "-0" is 0 while "-1" is out of range.
INSTANTIATE_TEST_SUITE_P(
    Syntax, TimestampValue,
    testing::Values(ValueCase{"6512AB34", 0x6512AB34}, ValueCase{" 0x6512_AB34", 0x6512AB34},
                    ValueCase{"1A_2B", 0x1A2B}, ValueCase{"+0x1A2B", 0x1A2B},
                    ValueCase{"0X1a2b", 0x1A2B}, ValueCase{"0x_1A2B", 0x1A2B},
                    ValueCase{"\t\v\f 1f \t", 0x1F}, ValueCase{"00000000000000000000001", 1},
                    ValueCase{"FFFFFFFF", 0xFFFFFFFF}, ValueCase{"0", 0}, ValueCase{"-0", 0},
                    ValueCase{"1A__2B", std::nullopt}, ValueCase{"1A2B more", std::nullopt},
                    ValueCase{"", std::nullopt}, ValueCase{"  ", std::nullopt},
                    ValueCase{"_1A", std::nullopt}, ValueCase{"1A_", std::nullopt},
                    ValueCase{"0x", std::nullopt}, ValueCase{"0x__1", std::nullopt},
                    ValueCase{"+-1", std::nullopt}, ValueCase{"x1", std::nullopt},
                    ValueCase{"1G", std::nullopt}, ValueCase{"- 1", std::nullopt},
                    ValueCase{"-1", std::nullopt}, ValueCase{"100000000", std::nullopt},
                    ValueCase{"0x1_0000_0000", std::nullopt},
                    ValueCase{"\xC2\xA0"
                              "1",
                              std::nullopt},                  // no-break space is not ASCII
                    ValueCase{"\xEF\xBC\x91", std::nullopt},  // full-width digit one
                    ValueCase{"0b1", 0xB1}, ValueCase{"1\n", std::nullopt}));

// ---------------------------------------------------------------------------------------------
// Whole files

struct FileCase {
    const char* name;
    // A std::string and not a C string, because one case has a NUL byte in the middle of its text.
    std::string content;
    // The first number is for DRAVIK_FW_TS, the second for SOLMERE_FW_TS. A key that is not found
    // gives 0 and is no failure at this level; the entry function refuses such a configuration
    // later.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;  // no value: read error
};

class ConfigText : public testing::TestWithParam<FileCase> {};

TEST_P(ConfigText, GivesTimestampsOrFails) {
    const auto result = frontend::parse_config_text(GetParam().content);
    // Once both sides agree on having a value, the reads of expected below are good whenever there
    // is a result.
    ASSERT_EQ(result.has_value(), GetParam().expected.has_value());
    if (result) {
        EXPECT_EQ(result->DRAVIK_FW_TIMESTAMP, GetParam().expected->first);
        EXPECT_EQ(result->SOLMERE_FW_TIMESTAMP, GetParam().expected->second);
    }
}

// A line counts only if the text before its first colon is exactly a known key; a leading blank,
// lower case or a byte order mark makes it another key, which is ignored. Only the field after
// that colon is read, and a later line replaces an earlier one, even with 0. A known key with a
// bad value, or with no colon, fails the whole text, good lines included, and so does a byte that
// is not UTF-8. "nul_bytes" passes its length, 4 + 14 = 18, since a plain literal would end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigText,
    testing::Values(
        FileCase{"lf", "DRAVIK_FW_TS:6512AB34\nSOLMERE_FW_TS:650F0C11\n",
                 std::pair{0x6512AB34U, 0x650F0C11U}},
        FileCase{"crlf", "DRAVIK_FW_TS:6512AB34\r\nSOLMERE_FW_TS:650F0C11\r\n",
                 std::pair{0x6512AB34U, 0x650F0C11U}},
        FileCase{"lone_cr", "DRAVIK_FW_TS:6512AB34\rSOLMERE_FW_TS:650F0C11",
                 std::pair{0x6512AB34U, 0x650F0C11U}},
        FileCase{"extra_fields", "DRAVIK_FW_TS:6512AB34:any text\nSOLMERE_FW_TS: 0x650F_0C11:x:y",
                 std::pair{0x6512AB34U, 0x650F0C11U}},
        FileCase{"later_line_wins", "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:2\nDRAVIK_FW_TS:3",
                 std::pair{3U, 2U}},
        FileCase{"zero_after_valid", "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:2\nDRAVIK_FW_TS:0",
                 std::pair{0U, 2U}},
        FileCase{"other_lines_ignored", "# comment: here\n\nfree text\nOTHER:zz\nDRAVIK_FW_TS:1",
                 std::pair{1U, 0U}},
        FileCase{"blank_before_key", " DRAVIK_FW_TS:1\nSOLMERE_FW_TS:2", std::pair{0U, 2U}},
        FileCase{"lower_case_key", "dravik_fw_ts:1\nSOLMERE_FW_TS:2", std::pair{0U, 2U}},
        FileCase{"blank_after_key", "DRAVIK_FW_TS :1", std::pair{0U, 0U}},
        FileCase{"byte_order_mark",
                 "\xEF\xBB\xBF"
                 "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:2",
                 std::pair{0U, 2U}},
        FileCase{"nul_bytes", std::string("X\0Y\nDRAVIK_FW_TS:1", 18), std::pair{1U, 0U}},
        FileCase{"empty_file", "", std::pair{0U, 0U}},
        FileCase{"bare_key", "DRAVIK_FW_TS\nDRAVIK_FW_TS:1", std::nullopt},
        FileCase{"empty_value", "DRAVIK_FW_TS:\nDRAVIK_FW_TS:1", std::nullopt},
        FileCase{"first_failure_stops", "DRAVIK_FW_TS:zz\nDRAVIK_FW_TS:1", std::nullopt},
        FileCase{"bad_value_after_good", "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:1A__2B", std::nullopt},
        FileCase{"not_utf8", "DRAVIK_FW_TS:1\nSOLMERE_FW_TS:2\n\xFF", std::nullopt},
        FileCase{"negative", "DRAVIK_FW_TS:-5", std::nullopt},
        FileCase{"too_wide", "DRAVIK_FW_TS:1FFFFFFFF", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, MissingFileIsAReadError) {
    // The scratch folder is the current folder, so the name cannot happen to match a file left
    // where the tests were started.
    const sim::ScratchFolder dir;
    platform::CapturedOutput out;
    // read_config writes its line first and then throws ExitRequest, so the caller has nothing to
    // add; the captured output holds that one line.
    EXPECT_THROW(frontend::read_config("absent.cfg"), platform::ExitRequest);
    EXPECT_THAT(out.lines(), ElementsAre("ERROR: Could not read config file: absent.cfg"));
}

TEST(ConfigFile, DirectoryIsAReadError) {
    const sim::ScratchFolder dir;
    // The name exists but cannot be read as a file. On some systems a directory can be opened and
    // only the read fails, so both steps have to count as a read error.
    std::filesystem::create_directory(dir.path() / "a.cfg");
    platform::CapturedOutput out;
    EXPECT_THROW(frontend::read_config("a.cfg"), platform::ExitRequest);
    EXPECT_THAT(out.lines(), ElementsAre("ERROR: Could not read config file: a.cfg"));
}

// ---------------------------------------------------------------------------------------------
// Names

struct NameCase {
    const char* path;
    const char* script_name;
    // The configuration's file name, without a folder: it is looked for in the current folder and
    // not beside the program.
    const char* cfg_name;
};

class ProgramNames : public testing::TestWithParam<NameCase> {};

TEST_P(ProgramNames, FollowTheExtensionRule) {
    const auto names = frontend::make_program_names(GetParam().path);
    EXPECT_EQ(names.script_name, GetParam().script_name);
    EXPECT_EQ(names.cfg_name, GetParam().cfg_name);
}

// The extension starts at the last dot of the file name and is replaced by .cfg: "a.b.c" gives
// "a.b.cfg". Dots at the very start do not begin an extension, so ".hidden" gives ".hidden.cfg"
// and "..." gives "....cfg", but ".tool.py" gives ".tool.cfg". A trailing dot is an empty
// extension, so "tool." gives "tool.cfg". Dots in folder names, as in "dir.d", play no part.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramNames,
    testing::Values(
        NameCase{"build/dravik-fwupdate", "dravik-fwupdate", "dravik-fwupdate.cfg"},
        NameCase{"/usr/bin/dravik-fwupdate", "dravik-fwupdate", "dravik-fwupdate.cfg"},
        NameCase{"dravik-fwupdate", "dravik-fwupdate", "dravik-fwupdate.cfg"},
        NameCase{"./tool.exe", "tool.exe", "tool.cfg"}, NameCase{"dir.d/a.b.c", "a.b.c", "a.b.cfg"},
        NameCase{".hidden", ".hidden", ".hidden.cfg"}, NameCase{"..tool", "..tool", "..tool.cfg"},
        NameCase{".tool.py", ".tool.py", ".tool.cfg"}, NameCase{"tool.", "tool.", "tool.cfg"},
        NameCase{"...", "...", "....cfg"}, NameCase{"", "", ".cfg"}));

// A backslash separates folders on Windows only; elsewhere it may stand in a file name.
const NameCase HOST_SEPARATOR_CASES[] = {
#ifdef _WIN32
    {"C:\\Tools\\dravik-fwupdate.exe", "dravik-fwupdate.exe", "dravik-fwupdate.cfg"},
    {"Z:\\tmp/x\\fw.tool.exe", "fw.tool.exe", "fw.tool.cfg"},
#else
    {"C:\\Tools\\dravik-fwupdate.exe", "C:\\Tools\\dravik-fwupdate.exe",
     "C:\\Tools\\dravik-fwupdate.cfg"},
    {"/opt/a\\b/fw.exe", "fw.exe", "fw.cfg"},
#endif
};

// More cases for the same suite, whose expected names depend on the system. The prefix must differ
// from Paths, as the two sets are registered side by side.
INSTANTIATE_TEST_SUITE_P(HostSeparators, ProgramNames, testing::ValuesIn(HOST_SEPARATOR_CASES));

TEST(FirmwareFiles, UpperCaseDigitsWithoutPrefixOrLeadingZeros) {
    // The first timestamp goes into the KOLU_FW_ name and the second into the SOLMERE_FW_ name.
    // 0x1F becomes "1F", not padded to eight digits, so a file with a padded name would not be
    // found.
    const auto files = frontend::make_firmware_files(Timestamps{0x6512AB34, 0x1F});
    EXPECT_EQ(files.DRAVIK_FW_FILENAME, "KOLU_FW_6512AB34.fw");
    EXPECT_EQ(files.SOLMERE_FW_FILENAME, "SOLMERE_FW_1F.fw");
    EXPECT_EQ(frontend::make_firmware_files(Timestamps{0xabc, 0xFFFFFFFF}).DRAVIK_FW_FILENAME,
              "KOLU_FW_ABC.fw");
}

// ---------------------------------------------------------------------------------------------
// Command table and loops, with recorders in place of the scan and the actions

struct Recorder {
    InventoryReport report;
    std::vector<std::string> calls;
    // The arguments of each scan in call order: the two timestamps, then whether only units that
    // can be updated are wanted.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> scans;

    // The functions keep a pointer to this recorder, so it must outlive the actions and must not
    // be moved or copied in between. Prep, reboot and program calls all land in one list, which
    // shows their order.
    frontend::Actions actions() {
        frontend::Actions a;
        a.find_units_for_update = [this](std::uint32_t d, std::uint32_t s, bool u) {
            scans.emplace_back(d, s, u);
            return report;
        };
        a.program_by_type_sn = [this](EDeviceType t, const inventory::SerialNumber& sn) {
            calls.push_back("program " + std::to_string(t) + " " + sn.value_or("<none>"));
        };
        a.prep_by_serial = [this](const std::string& sn) { calls.push_back("prep " + sn); };
        a.reboot_by_serial = [this](const std::string& sn) { calls.push_back("reboot " + sn); };
        return a;
    }
};

// The other values are the same for each record made here, so records differ only in type and
// serial, the two things the loops choose by.
inventory::UnitRecord unit(EDeviceType type, inventory::SerialNumber sn) {
    return inventory::make_unit_record(type, 70, std::move(sn), 1, 2);
}

// Two different values, neither of them 0: a swap of the two, or a scan with zeros in their place,
// shows up in the recorded arguments.
const Timestamps CONFIGURED{0x6512AB34, 0x650F0C11};

struct TableCase {
    std::vector<std::string> args;
    bool runs;  // false: the usage line
    // The timestamps that the scan must receive, not those in the configuration.
    std::uint32_t dravik_ts;
    std::uint32_t solmere_ts;
    bool updateable_only;
};

class CommandTable : public testing::TestWithParam<TableCase> {};

TEST_P(CommandTable, SelectsByCountAndFirstArgument) {
    Recorder rec;
    platform::CapturedOutput out;
    frontend::run_command(GetParam().args, CONFIGURED, "prog", rec.actions());
    // A refused command line must write the usage line and leave the units alone, so no scan may
    // have happened.
    if (!GetParam().runs) {
        EXPECT_THAT(out.lines(), ElementsAre(std::string("prog") + USAGE_TAIL));
        EXPECT_TRUE(rec.scans.empty());
        return;
    }
    // Exactly one scan for a command; the ASSERT also guards the index below.
    ASSERT_EQ(rec.scans.size(), 1U);
    EXPECT_EQ(rec.scans[0], std::make_tuple(GetParam().dravik_ts, GetParam().solmere_ts,
                                            GetParam().updateable_only));
}

// The checking and updating commands scan with the configured timestamps, while the listing of all
// devices, prep and reboot scan with zeros. Only the two update commands ask for updateable units
// alone. The number of arguments must fit exactly, so a stray "x" after --update-all gives the
// usage line and starts no update. Names are matched by case, and the command must come first. An
// empty serial still counts as an argument and lets the command run.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTable,
    testing::Values(TableCase{{"--show-all-devices"}, true, 0, 0, false},
                    TableCase{{"--check-for-updates"}, true, 0x6512AB34, 0x650F0C11, false},
                    TableCase{{"--update-all"}, true, 0x6512AB34, 0x650F0C11, true},
                    TableCase{{"--update-by-serial", "S"}, true, 0x6512AB34, 0x650F0C11, true},
                    TableCase{{"--prep-by-serial", "S"}, true, 0, 0, false},
                    TableCase{{"--reboot-by-serial", ""}, true, 0, 0, false},
                    TableCase{{}, false, 0, 0, false}, TableCase{{"--help"}, false, 0, 0, false},
                    TableCase{{"--update-all", "x"}, false, 0, 0, false},
                    TableCase{{"--update-by-serial"}, false, 0, 0, false},
                    TableCase{{"--UPDATE-ALL"}, false, 0, 0, false},
                    TableCase{{"--show-all-devices", "a", "b"}, false, 0, 0, false},
                    TableCase{{"--prep-by-serial", "a", "b"}, false, 0, 0, false},
                    TableCase{{"S", "--prep-by-serial"}, false, 0, 0, false}));

TEST(CommandLoops, ListingCommandsPrintTheReportOnly) {
    Recorder rec;
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_USB, "A")};
    platform::CapturedOutput out;
    frontend::run_command({"--check-for-updates"}, CONFIGURED, "prog", rec.actions());
    // The report is written as one piece, so the captured output has a single entry, however many
    // lines the text has.
    EXPECT_THAT(out.lines(), ElementsAre(inventory::report_text(rec.report)));
    EXPECT_TRUE(rec.calls.empty());
}

TEST(CommandLoops, UpdateAllHandlesEveryRecordInOrder) {
    Recorder rec;
    // The same serial twice and a unit without one. Neither is dropped: the loop takes each record
    // as it comes and looks for no duplicates.
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_BL, "B1"),
                                    unit(inventory::k_EDeviceType_Solmere_USB, std::nullopt),
                                    unit(inventory::k_EDeviceType_Dravik_BL, "B1")};
    platform::CapturedOutput out;
    frontend::run_command({"--update-all"}, CONFIGURED, "prog", rec.actions());
    EXPECT_THAT(out.lines(),
                ElementsAre("FoundType: Dravik BL SN: B1", "FoundType: Solmere USB SN: None",
                            "FoundType: Dravik BL SN: B1"));
    // The missing serial is printed as "None" but handed to the action as no value, so the action
    // can tell it from a unit whose serial is that word.
    EXPECT_THAT(rec.calls, ElementsAre("program 0 B1", "program 5 <none>", "program 0 B1"));
}

TEST(CommandLoops, UpdateAllWithEmptyListWritesNothing) {
    Recorder rec;
    platform::CapturedOutput out;
    frontend::run_command({"--update-all"}, CONFIGURED, "prog", rec.actions());
    // An empty list is a normal result here and gets no message, unlike the commands that ask for
    // one serial.
    EXPECT_TRUE(out.lines().empty());
}

TEST(CommandLoops, UpdateBySerialHandlesEveryMatch) {
    Recorder rec;
    // Serials are compared by case, so "s" is no match for "S", and a unit without a serial is
    // passed over. Two units of different types may share a serial, and both are programmed, in
    // report order.
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_USB, "S"),
                                    unit(inventory::k_EDeviceType_Solmere_USB, "s"),
                                    unit(inventory::k_EDeviceType_Wispen_USB, std::nullopt),
                                    unit(inventory::k_EDeviceType_Wispen_USB, "S")};
    platform::CapturedOutput out;
    frontend::run_command({"--update-by-serial", "S"}, CONFIGURED, "prog", rec.actions());
    EXPECT_THAT(out.lines(),
                ElementsAre("Found Type: Dravik USB SN: S", "Found Type: Wispen USB SN: S"));
    EXPECT_THAT(rec.calls, ElementsAre("program 2 S", "program 6 S"));
}

TEST(CommandLoops, SerialWithNoValueMatchesNothingNotEvenNone) {
    Recorder rec;
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_USB, std::nullopt)};
    platform::CapturedOutput out;
    // The word "None" is what the program prints for a unit without a serial. A user who copies it
    // from the output must not reach such a unit, so the search compares the stored value and not
    // the printed text.
    frontend::run_command({"--update-by-serial", "None"}, CONFIGURED, "prog", rec.actions());
    EXPECT_THAT(out.lines(),
                ElementsAre("ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"None\""));
    EXPECT_TRUE(rec.calls.empty());
}

TEST(CommandLoops, PrepAndRebootTakeRunningDraviksOnly) {
    // Both commands must choose the same units, so they share one set of records and differ only
    // in the action called.
    for (const std::string command : {"--prep-by-serial", "--reboot-by-serial"}) {
        Recorder rec;
        // All five records have the serial asked for, so only the type decides. The Dravik_BL and
        // Solmere_USB records must be passed over, and the other three are handled in report
        // order.
        rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_BL, "D"),
                                        unit(inventory::k_EDeviceType_Dravik_USB, "D"),
                                        unit(inventory::k_EDeviceType_Solmere_USB, "D"),
                                        unit(inventory::k_EDeviceType_Dravik_ESB, "D"),
                                        unit(inventory::k_EDeviceType_Dravik_BLE, "D")};
        platform::CapturedOutput out;
        frontend::run_command({command, "D"}, CONFIGURED, "prog", rec.actions());
        EXPECT_THAT(out.lines(),
                    ElementsAre("Found Type: Dravik USB SN: D", "Found Type: Dravik ESB SN: D",
                                "Found Type: Dravik BLE SN: D"));
        const std::string verb = command == "--prep-by-serial" ? "prep D" : "reboot D";
        EXPECT_THAT(rec.calls, ElementsAre(verb, verb, verb));
    }
}

struct NotFoundCase {
    const char* command;
    const char* line;
};

class NotFound : public testing::TestWithParam<NotFoundCase> {};

TEST_P(NotFound, WritesItsLineWithTheSerialAsGiven) {
    Recorder rec;
    // Two units with serial "X", neither of a type that prep or reboot takes. The command below
    // asks for "x", which matches neither by case.
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_BL, "X"),
                                    unit(inventory::k_EDeviceType_Solmere_USB, "X")};
    platform::CapturedOutput out;
    frontend::run_command({GetParam().command, "x"}, CONFIGURED, "prog", rec.actions());
    if (std::string(GetParam().command) == "--update-by-serial") {
        EXPECT_THAT(out.lines(), ElementsAre(GetParam().line));
    } else {
        // Units of other types never match prep or reboot, whatever their serial.
        Recorder same_serial;
        // The same records again, now asked for with their exact serial. This leaves the type as
        // the only reason for finding nothing.
        same_serial.report = rec.report;
        platform::CapturedOutput out2;
        frontend::run_command({GetParam().command, "X"}, CONFIGURED, "prog", same_serial.actions());
        EXPECT_THAT(out2.lines(), ElementsAre(testing::HasSubstr("\"X\"")));
        EXPECT_TRUE(same_serial.calls.empty());
    }
    // Finding nothing must also mean doing nothing: the message goes with an empty list of calls.
    EXPECT_TRUE(rec.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NotFound,
    testing::Values(NotFoundCase{"--update-by-serial",
                                 "ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"x\""},
                    NotFoundCase{"--prep-by-serial",
                                 "ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"X\""},
                    NotFoundCase{"--reboot-by-serial",
                                 "ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"X\""}));

// An empty serial is searched for like any other and quoted as it was given, so the line ends in
// an empty pair of quotes.
TEST(CommandLoops, NotFoundLinesQuoteTheSerialExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--update-by-serial", "ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"\""},
        {"--prep-by-serial", "ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"\""},
        {"--reboot-by-serial", "ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"\""},
    };
    for (const auto& [command, line] : cases) {
        Recorder rec;
        // Made anew for each command, so each expected line is compared with the output of its own
        // run.
        platform::CapturedOutput out;
        frontend::run_command({command, ""}, CONFIGURED, "prog", rec.actions());
        EXPECT_THAT(out.lines(), ElementsAre(line));
    }
}

// ---------------------------------------------------------------------------------------------
// The entry function, with a HID library that has nothing attached

struct HidCalls {
    // Counts of the library's start and stop calls. They are global, so a test that reads them
    // must first set them back to zero.
    int init = 0;
    int exit = 0;
};
HidCalls hid_calls;  // the fake library's functions are plain C pointers

struct CountingCalls {
    // Counts the call, then returns 0, which is success in hidapi. A failure here would end the
    // run before the parts under test.
    static int init() { return ++hid_calls.init, 0; }
    static int exit() { return ++hid_calls.exit, 0; }
    // A null list is how hidapi reports that nothing is attached.
    static hid_device_info* enumerate(unsigned short, unsigned short) { return nullptr; }
    static void free_enumeration(hid_device_info*) {}
    static hid_device* open_path(const char*) { return nullptr; }
    // -1 is hidapi's failure value, so a test that reached a device by mistake would see its
    // transfer fail.
    static int send_feature_report(hid_device*, const unsigned char*, std::size_t) { return -1; }
    static int get_feature_report(hid_device*, unsigned char*, std::size_t) { return -1; }
    static const wchar_t* error(hid_device*) { return L"fake"; }
    static void close(hid_device*) {}
};

// Turns the static functions above into the table of plain pointers that the program calls HID
// through, so no real library is loaded.
hidlink::HidApi counting_hidapi() {
    return hidlink::table_of<CountingCalls>();
}

struct EntryResult {
    int status;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
};

// Runs the whole entry function in this process. The first string of argv is the program's path,
// and the configuration's name is derived from it. The output is captured for this run alone, but
// rec gathers calls over all runs that share it.
EntryResult run_entry(const std::vector<std::string>& argv, Recorder& rec) {
    // Clears the counts of earlier runs, so after the call they belong to this run alone.
    hid_calls = {};
    platform::CapturedOutput out;
    const int status = frontend::run_main(
        argv, [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
        [&rec](const update::FirmwareFiles&) { return rec.actions(); });
    return {status, out.lines(), rec.calls};
}

TEST(Entry, UsageNeedsAValidConfiguration) {
    const sim::ScratchFolder dir;
    Recorder rec;
    // The program's folder is /opt/x, but the configuration is looked for as fw.cfg in the current
    // folder. Even --help fails without it, because the configuration is read before the arguments
    // are judged.
    auto missing = run_entry({"/opt/x/fw.tool", "--help"}, rec);
    EXPECT_EQ(missing.status, 255);
    EXPECT_THAT(missing.lines, ElementsAre("ERROR: Could not read config file: fw.cfg"));

    // Only one of the two timestamps is given. The text itself is well formed, so the other one
    // stays 0, and that is refused with a line different from the one for a file that cannot be
    // read.
    dir.write("fw.cfg", "DRAVIK_FW_TS:1\n");
    auto incomplete = run_entry({"/opt/x/fw.tool", "--help"}, rec);
    EXPECT_EQ(incomplete.status, 255);
    EXPECT_THAT(incomplete.lines, ElementsAre("ERROR: Did not find complete data in config file"));

    dir.write("fw.cfg", testsupport::VALID_CONFIG);
    auto usage = run_entry({"/opt/x/fw.tool", "--help"}, rec);
    EXPECT_EQ(usage.status, 0);
    EXPECT_THAT(usage.lines, ElementsAre(std::string("fw.tool") + USAGE_TAIL));
    // These counts are from the last run, the one that printed the usage line: the HID library is
    // started and stopped once even when no device is needed.
    EXPECT_EQ(hid_calls.init, 1);
    EXPECT_EQ(hid_calls.exit, 1);
}

// Whether another run, asking now, would have to wait for the lock at `place`.
bool held_by_a_run(const std::string& place) {
    // Thrown from the callback that RunLock::take calls when another holder is there. It leaves
    // take at once, where a normal return would go on to wait for the lock.
    struct Busy {};
    // From another thread: on Windows a mutex lets the thread that holds it take it again.
    return std::async(std::launch::async,
                      [&place] {
                          std::string reason;
                          try {
                              (void)platform::RunLock::take(
                                  place, [](std::optional<long> /*holder*/) { throw Busy{}; },
                                  reason);
                          } catch (const Busy&) {
                              // The callback ran, so the lock was taken. If it does not run, take
                              // succeeds and its result is dropped at once, so asking the question
                              // does not leave the lock held.
                              return true;
                          }
                          return false;
                      })
        .get();
}

TEST(Entry, TheRunLockIsHeldThroughACommandAndNotTakenForTheUsageLine) {
    const sim::ScratchFolder dir;
    dir.write("p.cfg", testsupport::VALID_CONFIG);
#ifdef _WIN32
    // The lock is a named object here and not a file, so the scratch folder does not keep it
    // private; the process id keeps test programs that run at the same time apart.
    const std::string place = "Local\\dravik-fwupdate-entry-test-" + std::to_string(::_getpid());
#else
    const std::string place = (dir.path() / "run.lock").string();
#endif
    int taken = 0;
    // Filled from inside the scan, the one point where a command is surely under way. One entry
    // also proves that just one scan took place.
    std::vector<bool> held_while_scanning;
    Recorder rec;
    const auto run = [&](const std::vector<std::string>& argv) {
        const platform::CapturedOutput out;
        return frontend::run_main(
            argv, [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
            [&](const update::FirmwareFiles&) {
                frontend::Actions actions = rec.actions();
                // Replaces the recorder's scan, so nothing is added to rec.scans in this test.
                actions.find_units_for_update = [&](std::uint32_t, std::uint32_t, bool) {
                    held_while_scanning.push_back(held_by_a_run(place));
                    return rec.report;
                };
                return actions;
            },
            [&] {
                // Counts requests for the lock, so the test can tell "never asked for" from "taken
                // and let go again".
                ++taken;
                std::string reason;
                return platform::RunLock::take(place, {}, reason);
            });
    };
    EXPECT_EQ(run({"p", "--help"}), 0);
    // The usage line must not ask for the lock at all, otherwise --help would have to wait while
    // another run updates units.
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(run({"p", "--show-all-devices"}), 0);
    EXPECT_EQ(taken, 1);
    EXPECT_THAT(held_while_scanning, ElementsAre(true));
    EXPECT_FALSE(held_by_a_run(place));  // let go when the run ended
}

// After a unit's write that lost the caller, a failure that no step foresaw can no longer be
// written either: the run still ends with its status, never a crash.
TEST(Entry, AnUnforeseenFailureThatCannotBeWrittenStillEndsWithItsStatus) {
    const sim::ScratchFolder dir;
    dir.write("p.cfg", testsupport::VALID_CONFIG);
    Recorder rec;
    // Called for each line as it is written. The error line is still found in out.lines() below,
    // so a line is recorded before this function sees it.
    const platform::CapturedOutput out([](const std::string& line) {
        if (line.rfind("ERROR: ", 0) == 0) {
            throw platform::ExitRequest{platform::FAILURE_STATUS};  // as a closed pipe then does
        }
    });
    const int status = frontend::run_main(
        {"p", "--show-all-devices"},
        [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
        [&rec](const update::FirmwareFiles&) {
            frontend::Actions actions = rec.actions();
            // The failure is an ordinary exception, which the entry function turns into an ERROR
            // line. Writing that line throws in turn, so the second exception leaves from within
            // the handling of the first and must be caught as well.
            actions.find_units_for_update = [](std::uint32_t, std::uint32_t,
                                               bool) -> InventoryReport {
                throw std::runtime_error("unforeseen");
            };
            return actions;
        });
    // The status arrives although the line could not be delivered; an exception that escaped
    // run_main would have ended the test before this point.
    EXPECT_EQ(status, 255);
    EXPECT_THAT(out.lines(), ElementsAre("ERROR: unforeseen"));
}

TEST(Entry, HidExitRunsOnEveryWayOut) {
    const sim::ScratchFolder dir;
    dir.write("p.cfg", testsupport::VALID_CONFIG);
    Recorder rec;
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_USB, "A")};
    frontend::Actions failing = rec.actions();
    // This test calls run_main itself and not through run_entry, so it has to clear the counts on
    // its own.
    hid_calls = {};
    platform::CapturedOutput out;
    const int status = frontend::run_main(
        {"p", "--prep-by-serial", "A"},
        [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
        [&](const update::FirmwareFiles&) {
            // Fails in the middle of the loop, after the unit has been found and its line written.
            // Both lines must appear, in that order.
            failing.prep_by_serial = [](const std::string&) {
                throw hidlink::HidError("unable to open device");
            };
            return failing;
        });
    EXPECT_EQ(status, 255);
    EXPECT_THAT(out.lines(),
                ElementsAre("Found Type: Dravik USB SN: A", "ERROR: unable to open device"));
    // One and not zero or two: the library is stopped although an exception passed through, and it
    // is not stopped a second time.
    EXPECT_EQ(hid_calls.exit, 1);
}

// Whatever an action throws, the run ends with one line and status 255, after hid_exit.
struct ThrownCase {
    const char* name;
    // A function and not a stored exception, so each case throws its own type and the catch
    // clauses are tried with the real one.
    std::function<void()> raise;
    const char* line;
};

class EntryException : public testing::TestWithParam<ThrownCase> {};

TEST_P(EntryException, EndsTheRunWithOneLine) {
    const sim::ScratchFolder dir;
    dir.write("p.cfg", testsupport::VALID_CONFIG);
    Recorder rec;
    // Two records that both match. A loop that caught the exception for one unit and went on would
    // print a second "Found Type" line and prepare the second unit.
    rec.report.updates_available = {unit(inventory::k_EDeviceType_Dravik_USB, "A"),
                                    unit(inventory::k_EDeviceType_Dravik_USB, "A")};
    hid_calls = {};
    int prepped = 0;
    platform::CapturedOutput out;
    const int status = frontend::run_main(
        {"p", "--prep-by-serial", "A"},
        [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
        [&](const update::FirmwareFiles&) {
            frontend::Actions actions = rec.actions();
            actions.prep_by_serial = [&](const std::string&) {
                // Counted before the throw, so the attempt that fails is counted too.
                ++prepped;
                GetParam().raise();
            };
            return actions;
        });
    EXPECT_EQ(status, 255);
    EXPECT_THAT(out.lines(), ElementsAre("Found Type: Dravik USB SN: A", GetParam().line));
    EXPECT_EQ(prepped, 1);  // the second record is not attempted
    EXPECT_EQ(hid_calls.exit, 1);
}

// The line is the exception's own text after "ERROR: ", except for bad_alloc, whose text differs
// between libraries and is replaced by a fixed one. A HidError from the library and a logic error
// from the program are treated alike, so a kind that nobody planned for still ends in one readable
// line.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EntryException,
    testing::Values(
        ThrownCase{"hid_error", [] { throw hidlink::HidError("unable to open device"); },
                   "ERROR: unable to open device"},
        ThrownCase{"bad_alloc", [] { throw std::bad_alloc(); }, "ERROR: Out of memory"},
        ThrownCase{"runtime_error", [] { throw std::runtime_error("no more handles"); },
                   "ERROR: no more handles"},
        ThrownCase{"logic_error", [] { throw std::out_of_range("map::at"); }, "ERROR: map::at"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Entry, MissingHidLibraryEndsBeforeTheConfiguration) {
    // No configuration is written here. The expected line is about the HID library, so the library
    // is loaded before the configuration is looked for.
    const sim::ScratchFolder dir;
    platform::CapturedOutput out;
    const int status =
        frontend::run_main({"p", "--help"}, [] { return std::optional<hidlink::HidLibrary>(); });
    EXPECT_EQ(status, 255);
#ifdef _WIN32
    EXPECT_THAT(out.lines(), ElementsAre("ERROR: Could not load the HID library (hidapi.dll)"));
#else
    EXPECT_THAT(out.lines(), ElementsAre("ERROR: Could not load the HID library "
                                         "(libhidapi-hidraw.so.0 or libhidapi-libusb.so.0)"));
#endif
}

TEST(Entry, FirmwareNamesReachTheActions) {
    const sim::ScratchFolder dir;
    // The keys stand in reverse order, and the values have a prefix, leading zeros and lower-case
    // digits. None of this may reach the file names: 0x00ab becomes "AB" and 1f becomes "1F".
    dir.write("p.cfg", "SOLMERE_FW_TS:0x00ab\nDRAVIK_FW_TS:1f\n");
    update::FirmwareFiles seen;
    Recorder rec;
    platform::CapturedOutput out;
    frontend::run_main(
        {"p", "--help"}, [] { return std::optional<hidlink::HidLibrary>(counting_hidapi()); },
        [&](const update::FirmwareFiles& files) {
            // The function that makes the actions is called even for --help, so the names can be
            // seen without a scan or a unit.
            seen = files;
            return rec.actions();
        });
    EXPECT_EQ(seen.DRAVIK_FW_FILENAME, "KOLU_FW_1F.fw");
    EXPECT_EQ(seen.SOLMERE_FW_FILENAME, "SOLMERE_FW_AB.fw");
}

// ---------------------------------------------------------------------------------------------
// The real program, real process, real hidapi

// The program is started as "dravik-fwupdate", as a person types it. On Linux that is its name
// (a link's name counts); on Windows its name is that of its file, with ".exe".
#ifdef _WIN32
constexpr const char* SHOWN_PROGRAM_NAME = "dravik-fwupdate.exe";
#else
constexpr const char* SHOWN_PROGRAM_NAME = "dravik-fwupdate";
#endif

struct ProcessCase {
    const char* name;
    const char* config;  // nullptr: no file
    std::vector<std::string> args;
    // Written with plain line feeds; the test turns them into the system's line ends before it
    // compares.
    std::string output;
    int status;
};

class RealProcess : public testing::TestWithParam<ProcessCase> {};

TEST_P(RealProcess, PrintsAndExitsAsSpecified) {
    const sim::ScratchFolder dir;
    if (GetParam().config != nullptr) {
        // The name has no .exe on any system: the extension is replaced and not added to, so
        // dravik-fwupdate.exe reads the same file.
        dir.write("dravik-fwupdate.cfg", GetParam().config);
    }
    // Starts the built program in the scratch folder, under the name a person would type. This
    // covers what run_main in this process cannot: the arguments as the system passes them, the
    // bytes written and the exit status.
    const auto result =
        testsupport::run_process(DRAVIK_PROGRAM, "dravik-fwupdate", GetParam().args, dir.path());
    std::string expected;
    // The output is compared as raw bytes, so the expected text needs the line ends that the
    // program writes on this system.
    for (const char c : GetParam().output) {
        expected += c == '\n' ? std::string(platform::LINE_END) : std::string(1, c);
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.status, GetParam().status);
}

// Status 255 stands for a run that could not go on. A serial that is not found prints an ERROR
// line but ends with 0, because the search itself went well. The serial in the last case mixes
// UTF-8 sequences of two, three and four bytes; the longest needs two units in UTF-16, so a
// conversion that handled only single units would show here. That case scans the real devices, so
// it needs a serial that no attached unit has.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RealProcess,
    testing::Values(ProcessCase{"usage",
                                testsupport::VALID_CONFIG,
                                {"--help"},
                                std::string(SHOWN_PROGRAM_NAME) + USAGE_TAIL + "\n",
                                0},
                    ProcessCase{"usage_no_arguments",
                                testsupport::VALID_CONFIG,
                                {},
                                std::string(SHOWN_PROGRAM_NAME) + USAGE_TAIL + "\n",
                                0},
                    ProcessCase{"missing_config",
                                nullptr,
                                {"--help"},
                                "ERROR: Could not read config file: dravik-fwupdate.cfg\n",
                                255},
                    ProcessCase{"bad_value",
                                "DRAVIK_FW_TS:\nSOLMERE_FW_TS:1\n",
                                {"--show-all-devices"},
                                "ERROR: Could not read config file: dravik-fwupdate.cfg\n",
                                255},
                    ProcessCase{"incomplete_config",
                                "DRAVIK_FW_TS:1\n",
                                {"--update-all"},
                                "ERROR: Did not find complete data in config file\n",
                                255},
                    // The serial number reaches the program and its line as the same UTF-8,
                    // also where the system hands arguments over in UTF-16.
                    ProcessCase{"non_ascii_serial",
                                testsupport::VALID_CONFIG,
                                {"--reboot-by-serial", "SN-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                "ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER "
                                "\"SN-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n",
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Odd but lawful files read by the same rules: many lines, a very long line, NUL bytes.
TEST(ConfigFile, HugeFileWithLongLinesAndNulBytesReadsByTheRules) {
    const sim::ScratchFolder dir;
    std::string content;
    for (int i = 0; i < 200000; ++i) {
        // The length is given for the two NUL bytes, since as a plain C string the literal would
        // be empty. The NULs stand in lines with an unknown key, which are ignored as any other.
        content += "note: line " + std::to_string(i) + std::string("\0\0", 2) + "\r\n";
    }
    // The key is the text before the first colon, here 4 << 20 = 4194304 times 'x'. The known key
    // comes after that colon as a mere value, so its 1 must not be taken.
    content += std::string(4 << 20, 'x') + ":DRAVIK_FW_TS:1\n";  // 4 MiB of key, not ours
    // The two lines that count are parted by a lone CR, while the lines before them end in CR LF
    // and LF, and the last one has no end at all. The thousand zeros before the 1 check that the
    // range limit looks at the value and not at the number of digits.
    content += "DRAVIK_FW_TS:0x6512AB34\rSOLMERE_FW_TS:" + std::string(1000, '0') + "1";
    dir.write("big.cfg", content);
    platform::CapturedOutput out;
    const auto timestamps = frontend::read_config("big.cfg");
    EXPECT_EQ(timestamps.DRAVIK_FW_TIMESTAMP, 0x6512AB34U);
    EXPECT_EQ(timestamps.SOLMERE_FW_TIMESTAMP, 1U);
    // A good file is read in silence, however odd it is; a line here would mean that something was
    // taken for an error.
    EXPECT_TRUE(out.lines().empty());
}

}  // namespace
