// The update scan, run whole through the program's entry function against a desk of simulated
// units: which units the listing commands report, in what order and with what values; what the
// scan asks each unit and port; how it ends on a failure; and the command loops on its result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "desk_support.hpp"
#include "hidlink/device.hpp"

namespace {

using sim::RebootKind;
using testing::ElementsAre;
using testsupport::DRAVIK_TS;
using testsupport::SOLMERE_TS;

// These product IDs do double duty: they say which kind of unit a case attaches, and they are the
// values compared with the order in which the scan enumerates, which is USB, BLE, SOLMERE, WISPEN
// under a listing command.
constexpr std::uint16_t USB = sim::PID_DRAVIK_USB;
constexpr std::uint16_t BLE = sim::PID_DRAVIK_BLE;
constexpr std::uint16_t SOLMERE = sim::PID_SOLMERE;
constexpr std::uint16_t WISPEN = sim::PID_WISPEN;
// Passed to sim::dongle as the release number. Both dongle models occur with either value, so the
// query dialect follows this number and not the product ID.
constexpr std::uint16_t V1 = 0x0100;  // a dongle that speaks its own queries on report ID 1
constexpr std::uint16_t V2 = 0x0002;  // a dongle that speaks them on report ID 2

// A unit built with DRAVIK_TS must come out as this text, and one built with SOLMERE_TS as S, so
// these strings and those two constants have to change together. The report writes upper-case
// digits without leading zeros, so a timestamp of 1 is "0x1".
const std::string D = "0x6512AB34";  // the configured Dravik timestamp as the report writes it
const std::string S = "0x650F0C11";  // the configured Solmere timestamp

// ---------------------------------------------------------------------------------------------
// Expected reports, written out in the report's fixed layout

struct Rec {
    // Index into TYPE_NAMES, which has no range check: it has to stay within 0 to 6.
    int type;
    std::uint32_t hardware_id;
    // No value is written as a bare null. That is different from the texts "None", "Not
    // Provisioned" and the empty string, which some cases expect and which are written between
    // quotes.
    std::optional<std::string> serial;
    // Both timestamps are held as finished text and copied between quotes as they are, so a case
    // states the exact digits it expects. Units found in their bootloader are expected with "0x0"
    // here.
    std::string current_ts;
    // The configured timestamp for the unit's kind of firmware under CHECK, and "0x0" under SHOW.
    std::string update_ts;
};

// Indexed by the report's type number. Types 0 and 1 are units in their bootloader, 2 to 4 are a
// Dravik by the way it was reached, 5 and 6 are running dongles. A new name belongs at the
// position of its number.
const char* const TYPE_NAMES[] = {"Dravik BL",  "Solmere BL",  "Dravik USB", "Dravik BLE",
                                  "Dravik ESB", "Solmere USB", "Wispen USB"};

// What standard output receives for a listing command: the report and one line end.
std::string report_output(const std::vector<Rec>& records) {
    // The text is put together by hand, so key order, indentation and the capital in "Name" are
    // all part of what the tests compare. Serials go in without escaping, which means a case's
    // serial must not need any.
    std::string text = "{\n    \"version\": \"1.3\",\n    \"updates_available\": ";
    // The empty list stays on one line as "[]". Going on to the loop would put a line break and an
    // indented bracket between the two brackets.
    if (records.empty()) {
        return text + "[]\n}\n";
    }
    text += "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Rec& r = records[i];
        text += "        {\n";
        text += "            \"type\": " + std::to_string(r.type) + ",\n";
        text += "            \"Name\": \"" + std::string(TYPE_NAMES[r.type]) + "\",\n";
        text += "            \"hardware_id\": " + std::to_string(r.hardware_id) + ",\n";
        text += "            \"serial_number\": " +
                (r.serial ? "\"" + *r.serial + "\"" : std::string("null")) + ",\n";
        text += "            \"current_ts\": \"" + r.current_ts + "\",\n";
        text += "            \"update_ts\": \"" + r.update_ts + "\"\n";
        // Only the last record goes without a comma. With two records, i = 0 gives 1 < 2 and a
        // comma, and i = 1 gives 2 < 2, which is false, and none.
        text += i + 1 < records.size() ? "        },\n" : "        }\n";
    }
    return text + "    ]\n}\n";
}

// ---------------------------------------------------------------------------------------------
// Units

sim::HidUnit linked(sim::HidUnit dongle, std::optional<std::string> serial, std::uint32_t hw_id,
                    std::uint32_t build_timestamp) {
    // The dongle's own serial, hardware and timestamp stay as they were; the Dravik behind it has
    // a separate identity. Like the helpers below, this takes the unit by value and returns the
    // changed copy, so calls can be nested inside a case's initializer.
    dongle.linked = sim::DravikIdentity{std::move(serial), hw_id, build_timestamp};
    return dongle;
}

// A dongle that gives no usable answer to its own serial query: a reply of length 0.
sim::HidUnit without_serial_value(sim::HidUnit dongle) {
    // The scripted reply is keyed by report ID and operation, so it has to match what this dongle
    // will really be asked: 2 and 0xAE for V2, 1 and 0xA4 for every other release number. The
    // query that follows the serial query is not scripted, and so the dongle can still be listed
    // with its hardware and timestamp.
    const bool v2 = dongle.release_number == V2;
    const std::uint8_t report = v2 ? 2 : 1;
    const std::uint8_t op = v2 ? 0xAE : 0xA4;
    dongle.scripted_replies[{report, op}] = sim::reply_bytes(report, op, {});
    return dongle;
}

sim::HidUnit with_interfaces(sim::HidUnit unit, std::size_t count) {
    // One usage page stands for one interface, so a count of 3 makes a single dongle appear three
    // times with the same serial.
    unit.usage_pages.assign(count, 0xFF00);
    return unit;
}

sim::HidUnit with_faults(sim::HidUnit unit, const sim::HidFaults& faults) {
    // Replaces the whole set of faults. Nested calls do not add up: the outermost one wins.
    unit.faults = faults;
    return unit;
}

sim::BootUnit with_usb_serial(sim::BootUnit boot, const std::string& usb_serial) {
    // This is the serial the USB port shows, not the one the bootloader gives in its information
    // reply, which is what the report lists.
    boot.usb_serial = usb_serial;
    return boot;
}

sim::BootUnit wispen_bootloader(std::string_view unit_serial) {
    // Only the USB product text differs from a Solmere bootloader, and the report is expected to
    // treat the two alike, as type 1.
    sim::BootUnit boot = sim::solmere_bootloader(unit_serial);
    boot.usb_product = "Wispen Bootloader";
    return boot;
}

Bytes request(std::initializer_list<std::uint8_t> head) {
    Bytes block(head);
    // Requests are compared as whole 64-byte blocks, so the zero padding is checked too:
    // request({1, 0xA6}) is those two bytes followed by 62 zeros. The first byte is the report ID
    // and the second the operation. A head longer than 64 bytes would be cut short.
    block.resize(64, 0);
    return block;
}

// Handles and enumerations are all given back once the run is over.
void expect_hid_tidy(const sim::HidSimulator& hid) {
    // Call this after the run has returned, since handles may rightly be open while it is under
    // way. Tests of failing runs call it as well, so the clean-up is required on the error paths
    // too.
    EXPECT_EQ(hid.open_handles(), 0U);
    EXPECT_EQ(hid.unfreed_enumerations(), 0U);
    EXPECT_EQ(hid.contract_violations(), 0);
}

using Setup = std::function<void(sim::Desk&)>;

Setup running(std::vector<sim::HidUnit> units) {
    // The units are captured by copy because the returned function is stored in a test parameter
    // and called much later, when the argument is long gone; a reference would dangle. They are
    // attached in the order of the vector, and the order of records within a group depends on
    // that.
    return [units](sim::Desk& desk) {
        for (const auto& unit : units) {
            desk.add_running(unit);
        }
    };
}

Setup bootloaders(std::vector<sim::BootUnit> boots) {
    // Captured by copy for the same reason as in running(). The order of the vector becomes the
    // order of the ports, and bootloader records are listed in port order.
    return [boots](sim::Desk& desk) {
        for (const auto& boot : boots) {
            desk.add_bootloader(boot);
        }
    };
}

// ---------------------------------------------------------------------------------------------
// Nothing attached

TEST(ScanNothingAttached, BothListingCommandsPrintTheFourLines) {
    for (const std::string command : {"--show-all-devices", "--check-for-updates"}) {
        // A new desk for each command, so the enumerations recorded below belong to one run only.
        testsupport::DeskRun run;
        // A serial port that is not a USB device must leave the report empty, just as having no
        // port at all would.
        run.desk.boot.add_platform_tty();
        const auto result = run.run({command});
        EXPECT_EQ(result.status, 0) << command;
        // Written out in full and not taken from report_output({}), so a mistake in that helper's
        // empty form cannot hide itself here.
        EXPECT_EQ(result.text, "{\n    \"version\": \"1.3\",\n    \"updates_available\": []\n}\n")
            << command;
        // Every product ID is enumerated once, the dongles' once for all their uses.
        EXPECT_THAT(run.desk.hid.enumerated_product_ids(), ElementsAre(USB, BLE, SOLMERE, WISPEN))
            << command;
        expect_hid_tidy(run.desk.hid);
    }
}

// ---------------------------------------------------------------------------------------------
// What the listing commands report

struct ReportCase {
    // Becomes the last part of the test's name through the generator at the end of each
    // instantiation. GoogleTest needs it to be unique within that instantiation and made of
    // characters valid in a test name.
    const char* name;
    // Run inside the test body on a desk made for that one test, so cases cannot influence each
    // other.
    Setup setup;
    const char* command;
    // In the order the report must have; the comparison is of the text, so a swapped pair fails.
    std::vector<Rec> expected;
};

// Failures name the case, not its bytes.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

// Has no state of its own: everything a test needs is in its ReportCase, which lets the groups of
// cases below share the one body.
class ListingReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ListingReport, IsExactlyTheExpectedText) {
    testsupport::DeskRun run;
    // The units have to be attached before the run starts, since the scan looks at the desk only
    // while the program is running.
    GetParam().setup(run.desk);
    const auto result = run.run({GetParam().command});
    EXPECT_EQ(result.status, 0);
    // The whole of the output is compared, so a stray message before or after the report fails the
    // case just as a wrong record does.
    EXPECT_EQ(result.text, report_output(GetParam().expected));
    expect_hid_tidy(run.desk.hid);
}

// Lists units whose timestamp differs from the configured one and writes that configured timestamp
// beside them. A running unit with timestamp 0 is listed, since 0 differs too.
const char* const CHECK = "--check-for-updates";
// Lists units with current firmware as well, with "0x0" as the update timestamp. A running unit
// with timestamp 0 is left out here, the reverse of CHECK, while a bootloader unit is listed
// although its timestamp also reads "0x0".
const char* const SHOW = "--show-all-devices";

// Hardware 65 and 66 sit on either side of the limit: 65 is left out and 66 listed. The timestamp
// test is for difference, not age: dongle SO1 runs 0x6512AB34, a larger value than the configured
// 0x650F0C11, and is still listed. The last case puts 0xFFFFFFFF in both numbers, so a signed type
// anywhere on the way would show: the hardware ID must read 4294967295.
INSTANTIATE_TEST_SUITE_P(
    HardwareAndTimestamp, ListingReport,
    testing::Values(
        ReportCase{"BootloaderWithHardware65IsLeftOut",
                   bootloaders({sim::dravik_bootloader("BL65", "", 65)}),
                   CHECK,
                   {}},
        ReportCase{"BootloaderWithHardware66IsListed",
                   bootloaders({sim::dravik_bootloader("BL66", "P1", 66)}),
                   CHECK,
                   {{0, 66, "BL66", "0x0", D}}},
        ReportCase{"SolmereBootloaderTakesTheSolmereTimestamp",
                   bootloaders({sim::solmere_bootloader("SB1", "", 66)}),
                   CHECK,
                   {{1, 66, "SB1", "0x0", S}}},
        ReportCase{"BootloadersUnderShowAllHaveZeroUpdateTimestamps",
                   bootloaders({sim::dravik_bootloader("BL1"), sim::solmere_bootloader("SB1")}),
                   SHOW,
                   {{0, 70, "BL1", "0x0", "0x0"}, {1, 70, "SB1", "0x0", "0x0"}}},
        ReportCase{
            "RunningWithHardware65IsLeftOut",
            running({sim::dravik(USB, "DU", 65, 1), sim::dravik(BLE, "DB", 65, 1),
                     sim::dongle(SOLMERE, V1, "SO", 65, 1), sim::dongle(WISPEN, V2, "WI", 65, 1),
                     linked(sim::dongle(SOLMERE, V1, "SX", 70, SOLMERE_TS), "DE", 65, 1)}),
            CHECK,
            {}},
        ReportCase{"RunningWithHardware66IsListed",
                   running({sim::dravik(USB, "DU", 66, 1)}),
                   CHECK,
                   {{2, 66, "DU", "0x1", D}}},
        ReportCase{
            "RunningCurrentFirmwareIsLeftOut",
            running({sim::dravik(USB, "DU", 70, DRAVIK_TS), sim::dravik(BLE, "DB", 90, DRAVIK_TS),
                     linked(sim::dongle(SOLMERE, V1, "SO", 70, SOLMERE_TS), "DE", 70, DRAVIK_TS),
                     sim::dongle(WISPEN, V2, "WI", 99, SOLMERE_TS)}),
            CHECK,
            {}},
        ReportCase{"ShowAllListsCurrentFirmware",
                   running({sim::dravik(USB, "DU", 70, DRAVIK_TS),
                            sim::dongle(WISPEN, V2, "WI", 70, SOLMERE_TS)}),
                   SHOW,
                   {{2, 70, "DU", D, "0x0"}, {6, 70, "WI", S, "0x0"}}},
        ReportCase{"ShowAllLeavesOutTimestampZero",
                   running({sim::dravik(USB, "DU", 70, 0), sim::dravik(BLE, "DB", 70, 0),
                            linked(sim::dongle(SOLMERE, V1, "SO", 70, 0), "DE", 70, 0)}),
                   SHOW,
                   {}},
        ReportCase{"CheckListsTimestampZero",
                   running({sim::dravik(USB, "DU", 70, 0)}),
                   CHECK,
                   {{2, 70, "DU", "0x0", D}}},
        // Each class is compared with its own firmware's timestamp, never the other's.
        ReportCase{
            "DravikTypesCompareWithTheDravikTimestamp",
            running({sim::dravik(USB, "DU", 70, SOLMERE_TS), sim::dravik(BLE, "DB", 70, SOLMERE_TS),
                     linked(sim::dongle(SOLMERE, V1, "SO", 70, SOLMERE_TS), "DE", 70, SOLMERE_TS)}),
            CHECK,
            {{2, 70, "DU", S, D}, {3, 70, "DB", S, D}, {4, 70, "DE", S, D}}},
        ReportCase{"DonglesCompareWithTheSolmereTimestamp",
                   running({sim::dongle(SOLMERE, V1, "SO1", 70, DRAVIK_TS),
                            sim::dongle(SOLMERE, V1, "SO2", 70, SOLMERE_TS),
                            sim::dongle(WISPEN, V2, "WI1", 70, SOLMERE_TS),
                            sim::dongle(WISPEN, V2, "WI2", 70, DRAVIK_TS)}),
                   CHECK,
                   {{5, 70, "SO1", D, S}, {6, 70, "WI2", D, S}}},
        ReportCase{"LargestTimestampWrittenInFull",
                   running({sim::dravik(USB, "DU", 0xFFFFFFFF, 0xFFFFFFFF)}),
                   CHECK,
                   {{2, 0xFFFFFFFF, "DU", "0xFFFFFFFF", D}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Units are attached in a jumble and must come out grouped. Bootloaders come first in plain port
// order, not sorted by type (1, 0, 1), then types 2 to 6 in turn. Within a group the order of
// attachment holds, except that Dravik units behind Solmere dongles come before those behind
// Wispen dongles. Nearly every unit has a timestamp of its own, so a record in the wrong place or
// with another unit's values is visible.
INSTANTIATE_TEST_SUITE_P(
    Order, ListingReport,
    testing::Values(ReportCase{
        "GroupsAndUnitsWithinThem",
        [](sim::Desk& desk) {
            desk.add_bootloader(sim::solmere_bootloader("SB1"));  // ttyACM0
            desk.boot.add_usb_tty({});                            // ttyACM1, not a bootloader
            desk.add_bootloader(sim::dravik_bootloader("DB1"));   // ttyACM2
            desk.add_bootloader(wispen_bootloader("WB1"));        // ttyACM3
            // Attached before every other running unit, yet its Dravik EW is expected last among
            // the type 4 records, after ES1 and ES2, because the Solmere dongles are gone through
            // first.
            desk.add_running(linked(sim::dongle(WISPEN, V2, "WA", 70, 0x11), "EW", 72, 0x21));
            desk.add_running(sim::dravik(BLE, "LB1", 70, 0x31));
            desk.add_running(linked(sim::dongle(SOLMERE, V1, "SA", 70, 0x12), "ES1", 72, 0x22));
            desk.add_running(sim::dravik(USB, "U1", 70, 0x41));
            desk.add_running(sim::dravik(USB, "U2", 71, 0x42));
            // A V2 Solmere beside the V1 one above: the dialect has no influence on the place in
            // the report.
            desk.add_running(linked(sim::dongle(SOLMERE, V2, "SB", 70, 0x13), "ES2", 72, 0x23));
            desk.add_running(sim::dravik(BLE, "LB2", 70, 0x32));
            // Has no linked Dravik, so it adds a type 6 record and nothing to type 4.
            desk.add_running(sim::dongle(WISPEN, V1, "WB", 70, 0x14));
        },
        CHECK,
        {{1, 70, "SB1", "0x0", S},
         {0, 70, "DB1", "0x0", D},
         {1, 70, "WB1", "0x0", S},
         {2, 70, "U1", "0x41", D},
         {2, 71, "U2", "0x42", D},
         {3, 70, "LB1", "0x31", D},
         {3, 70, "LB2", "0x32", D},
         {4, 72, "ES1", "0x22", D},
         {4, 72, "ES2", "0x23", D},
         {4, 72, "EW", "0x21", D},
         {5, 70, "SA", "0x12", S},
         {5, 70, "SB", "0x13", S},
         {6, 70, "WA", "0x11", S},
         {6, 70, "WB", "0x14", S}}}),
    [](const auto& info) { return std::string(info.param.name); });

sim::HidUnit solmere_current(const std::string& serial) {
    // Being current, such a dongle gives no record of its own under CHECK, which leaves only the
    // Dravik linked to it in the expected list. Under SHOW it is listed like the others.
    return sim::dongle(SOLMERE, V1, serial, 70, SOLMERE_TS);
}

// A dongle can show several interfaces, so its serial is noted when first met and later ones with
// it are skipped. The first decides even when it is not listed itself: SO with the current
// timestamp hides the SO entries with timestamps 1 and 2 that follow. Each model keeps its own set
// of serials, so DG may appear once as type 5 and once as type 6. Linked Dravik units are not
// filtered this way: DV behind two dongles gives two records.
INSTANTIATE_TEST_SUITE_P(
    Dongles, ListingReport,
    testing::Values(
        ReportCase{"ThreeInterfacesOfOneDongleGiveOneRecord",
                   running({with_interfaces(sim::dongle(SOLMERE, V1, "SO", 70, 1), 3),
                            with_interfaces(sim::dongle(WISPEN, V2, "WI", 70, 2), 3)}),
                   CHECK,
                   {{5, 70, "SO", "0x1", S}, {6, 70, "WI", "0x2", S}}},
        ReportCase{
            "FirstInterfaceWithCurrentFirmwareDecidesForItsSerial",
            running({sim::dongle(SOLMERE, V1, "SO", 70, SOLMERE_TS),
                     sim::dongle(SOLMERE, V1, "SO", 70, 1), sim::dongle(SOLMERE, V1, "SO", 70, 2)}),
            CHECK,
            {}},
        ReportCase{
            "FirstInterfaceWithOldHardwareDecidesForItsSerial",
            running({sim::dongle(WISPEN, V2, "WI", 65, 1), sim::dongle(WISPEN, V2, "WI", 70, 1)}),
            CHECK,
            {}},
        ReportCase{
            "LaterInterfaceWithTheSameSerialAddsNothing",
            running({sim::dongle(SOLMERE, V1, "SO", 70, 1), sim::dongle(SOLMERE, V1, "SO", 80, 2),
                     sim::dongle(SOLMERE, V1, "SP", 70, 3)}),
            CHECK,
            {{5, 70, "SO", "0x1", S}, {5, 70, "SP", "0x3", S}}},
        ReportCase{
            "SolmereAndWispenWithTheSameSerialAreBothListed",
            running({sim::dongle(WISPEN, V1, "DG", 70, 1), sim::dongle(SOLMERE, V1, "DG", 70, 2)}),
            CHECK,
            {{5, 70, "DG", "0x2", S}, {6, 70, "DG", "0x1", S}}},
        // No value is a serial of its own: a second dongle without one is a repeat of the
        // first, while "Not Provisioned" and the other model's seen-set are apart from it.
        ReportCase{"DongleWithoutSerialValue",
                   running({without_serial_value(sim::dongle(SOLMERE, V1, "", 70, 1)),
                            without_serial_value(sim::dongle(SOLMERE, V1, "", 70, 2)),
                            sim::dongle(SOLMERE, V1, std::nullopt, 70, 3),
                            without_serial_value(sim::dongle(WISPEN, V2, "", 70, 4))}),
                   SHOW,
                   {{5, 70, std::nullopt, "0x1", "0x0"},
                    {5, 70, "Not Provisioned", "0x3", "0x0"},
                    {6, 70, std::nullopt, "0x4", "0x0"}}},
        ReportCase{"LinkDownGivesNoEsbRecordButKeepsTheDongles",
                   running({with_faults(linked(sim::dongle(SOLMERE, V1, "SO", 70, 1), "DE1", 70, 1),
                                        {.fail_dravik_queries = true}),
                            linked(sim::dongle(WISPEN, V2, "WI", 70, 2), "DE2", 70, 3)}),
                   CHECK,
                   {{4, 70, "DE2", "0x3", D}, {5, 70, "SO", "0x1", S}, {6, 70, "WI", "0x2", S}}},
        ReportCase{"TwoDonglesLinkedToOneDravikGiveTwoEsbRecords",
                   running({linked(solmere_current("SO"), "DV", 70, 5),
                            linked(sim::dongle(WISPEN, V2, "WI", 70, SOLMERE_TS), "DV", 70, 5)}),
                   CHECK,
                   {{4, 70, "DV", "0x5", D}, {4, 70, "DV", "0x5", D}}},
        ReportCase{
            "DravikOverUsbAndThroughADongleIsListedTwice",
            running({linked(solmere_current("SO"), "DV", 70, 5), sim::dravik(USB, "DV", 70, 5)}),
            SHOW,
            {{2, 70, "DV", "0x5", "0x0"}, {4, 70, "DV", "0x5", "0x0"}, {5, 70, "SO", S, "0x0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

sim::BootUnit with_unit_field(sim::BootUnit boot, Bytes field) {
    // Replaces the raw bytes of the unit serial whole, which allows content that a text serial
    // could not express. The case below gives 16 bytes with 0xFF among them, a byte that never
    // occurs in UTF-8.
    boot.unit = std::move(field);
    return boot;
}

// Three kinds of unusable serial must stay apart: bytes that are not UTF-8 give the text "None",
// an empty unit serial stays an empty string even when a PCBA serial is there, and neither becomes
// the null that a dongle without a value gets. The port whose USB serial contains the Solmere
// identifier must give one record of type 0, not a second of type 1.
INSTANTIATE_TEST_SUITE_P(
    BootloaderPorts, ListingReport,
    testing::Values(ReportCase{"WispenBootloaderIsASolmereBootloader",
                               bootloaders({wispen_bootloader("WB")}),
                               CHECK,
                               {{1, 70, "WB", "0x0", S}}},
                    // The Dravik port's text is looked at first, whatever else it holds.
                    ReportCase{"DravikPortIsNeverAlsoASolmerePort",
                               bootloaders({with_usb_serial(sim::dravik_bootloader("DB"),
                                                            "X-VID:PID=4B7C:1007")}),
                               CHECK,
                               {{0, 70, "DB", "0x0", D}}},
                    ReportCase{"InvalidUtf8SerialIsNone",
                               bootloaders({with_unit_field(sim::dravik_bootloader("", "PCBA1"),
                                                            {'S', 'N', 0xFF, '1', 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0})}),
                               CHECK,
                               {{0, 70, "None", "0x0", D}}},
                    ReportCase{"PcbaSerialIsNotUsed",
                               bootloaders({sim::dravik_bootloader("", "PCBA1")}),
                               CHECK,
                               {{0, 70, "", "0x0", D}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Ports: only bootloader ports are opened, each for one information request

TEST(ScanPorts, OnlyBootloaderPortsAreAskedAndOnlyOnce) {
    testsupport::DeskRun run;
    sim::Desk& desk = run.desk;
    // The next two ports each have one half of the pair right, this one the vendor and the other
    // the product, so matching on either half alone would ask a wrong port.
    const std::string other_product = desk.boot.add_usb_tty({0x4B7C, 0x1006, "S1", "Other"});
    const std::string other_vendor = desk.boot.add_usb_tty({0x0403, 0x1005, "S2", "Adapter"});
    // Carries a bootloader's identifier in its serial text but in lower case. The match depends on
    // case, so this port must be left alone.
    const std::string lower_case =
        desk.boot.add_usb_tty({0x0403, 0x6001, "vid:pid=4b7c:1005", "Lower"});
    const std::string running_pid = desk.boot.add_usb_tty({0x4B7C, 0x1302, "S3", "Running"});
    const std::string converter =
        desk.boot.add_usb_tty({0x4B7C, 0x1008, "S4", "Conv", /*converter=*/true});
    const std::string uart = desk.boot.add_platform_tty();
    // Attached after the six other ports, so the scan has to pass over all of those to reach the
    // two it should ask.
    const std::string dravik_port = desk.add_bootloader(sim::dravik_bootloader("DB"));
    const std::string solmere_port = desk.add_bootloader(sim::solmere_bootloader("SB"));

    const auto result = run.run({"--show-all-devices"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text,
              report_output({{0, 70, "DB", "0x0", "0x0"}, {1, 70, "SB", "0x0", "0x0"}}));
    // The simulator keeps the requests for each port, so an empty list shows that nothing was sent
    // there, which the report alone could not tell.
    for (const auto& port :
         {other_product, other_vendor, lower_case, running_pid, converter, uart}) {
        EXPECT_TRUE(desk.boot.record(port).requests.empty()) << port;
    }
    for (const auto& port : {dravik_port, solmere_port}) {
        // ElementsAre matches the complete list, so a second information request, or any other
        // message during a listing, fails here.
        EXPECT_THAT(desk.boot.record(port).requests,
                    ElementsAre(bootlink::message_code(bootlink::MESSAGE_INFO)))
            << port;
        EXPECT_FALSE(desk.boot.exclusive(port)) << port;  // closed again after its query
    }
}

TEST(ScanPorts, BadProvisioningMagicSkipsThePortAndTheReportFollows) {
    testsupport::DeskRun run;
    sim::BootUnit bad = sim::dravik_bootloader("BAD1");
    // Changed before the unit is attached, and the same object is used again for the expected
    // message, which quotes its entire information payload.
    bad.magic = 0x12345678;
    run.desk.add_bootloader(bad);
    run.desk.add_bootloader(sim::solmere_bootloader("SB"));
    run.desk.add_running(sim::dravik(USB, "DU", 70, 1));
    const auto result = run.run({"--check-for-updates"});
    // A port with bad magic costs only its own record: the message is written, the scan goes on
    // and the run succeeds. A port whose query fails outright ends the run with 255, as the next
    // test shows.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text,
              "ERROR: BAD PROVISIONING MAGIC: " + bootlink::byte_literal(sim::info_payload(bad)) +
                  "\n" + report_output({{1, 70, "SB", "0x0", S}, {2, 70, "DU", "0x1", D}}));
    expect_hid_tidy(run.desk.hid);
}

// A port that fails its information query ends the run before any of the report is written.
TEST(ScanPorts, FailingInformationQueryEndsTheRunWithoutAReport) {
    struct Case {
        const char* name;
        // Takes the port's name because that is known only once the unit has been attached.
        std::function<void(sim::Desk&, const std::string&)> fault;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"refused",
         [](sim::Desk& desk, const std::string& port) {
             desk.boot.add_fault(port, {bootlink::MESSAGE_INFO, 1, sim::Reply::refuse});
         },
         "ERROR: Invalid response b'\\x01'"},
        {"unopenable",
         [](sim::Desk& desk, const std::string& port) { desk.boot.set_openable(port, false); },
         "ERROR: Couldn't open BL comport"},
    };
    for (const auto& c : cases) {
        testsupport::DeskRun run;
        // A healthy port ahead of the failing one. Its record has been gathered by the time the
        // failure comes, and it must not be printed: the report is written only after a complete
        // scan.
        run.desk.add_bootloader(sim::dravik_bootloader("OK1"));
        // The inner call attaches the unit and returns its port, which the case's fault is then
        // applied to, all before the run starts.
        c.fault(run.desk, run.desk.add_bootloader(sim::solmere_bootloader("SB")));
        run.desk.add_running(sim::dravik(USB, "DU", 70, 1));
        const auto result = run.run({"--check-for-updates"});
        EXPECT_EQ(result.status, 255) << c.name;
        // The error must be the only line, so not even the opening brace of the report may have
        // been written.
        EXPECT_THAT(result.lines, ElementsAre(c.line)) << c.name;
        expect_hid_tidy(run.desk.hid);
    }
}

// ---------------------------------------------------------------------------------------------
// A HID failure inside the scan ends the run with its text

struct HidFailureCase {
    const char* name;
    // Attached between healthy units, so that there is something to report or update both before
    // and after the failure.
    sim::HidUnit failing;
    // The only line the run may write, whichever command was given.
    const char* line;
};

void PrintTo(const HidFailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case is run under three commands by the body below, since listing and updating go through
// the same scan.
class ScanHidFailure : public testing::TestWithParam<HidFailureCase> {};

TEST_P(ScanHidFailure, EndsTheRunWithItsLineAndNoReport) {
    for (const std::string command :
         {"--check-for-updates", "--show-all-devices", "--update-all"}) {
        if (command == "--update-all" && GetParam().failing.product_id == BLE) {
            continue;  // not looked at when only updateable units are wanted
        }
        testsupport::DeskRun run;
        run.desk.add_bootloader(sim::dravik_bootloader("DB"));
        // This Dravik needs an update and is met early in the scan. Under --update-all it would be
        // programmed if units were acted on as they were found.
        run.desk.add_running(sim::dravik(USB, "DU", 70, 1));
        run.desk.add_running(GetParam().failing);
        run.desk.add_running(sim::dongle(WISPEN, V1, "LAST", 70, 1));
        const auto result = run.run({command});
        EXPECT_EQ(result.status, 255) << command;
        EXPECT_THAT(result.lines, ElementsAre(GetParam().line)) << command;
        // No unit has been told to reboot, even under --update-all: the scan has to finish before
        // the first unit is touched, so a failure anywhere in it leaves the whole desk as it was.
        EXPECT_TRUE(run.desk.hid.commands().empty()) << command;
        expect_hid_tidy(run.desk.hid);
    }
}

// Three faults give three texts: refusing to open, failing to send and never answering. The units'
// own queries are fatal in each case. Compare LinkDownGivesNoEsbRecordButKeepsTheDongles above,
// where only the queries to the linked Dravik fail: that costs one record and the run goes on.
INSTANTIATE_TEST_SUITE_P(
    Failures, ScanHidFailure,
    testing::Values(
        HidFailureCase{"DravikUsbCannotBeOpened",
                       with_faults(sim::dravik(USB, "X", 70, 1), {.refuse_open = true}),
                       "ERROR: unable to open device"},
        HidFailureCase{"DravikBleCannotBeOpened",
                       with_faults(sim::dravik(BLE, "X", 70, 1), {.refuse_open = true}),
                       "ERROR: unable to open device"},
        HidFailureCase{"SolmereCannotBeOpened",
                       with_faults(sim::dongle(SOLMERE, V1, "X", 70, 1), {.refuse_open = true}),
                       "ERROR: unable to open device"},
        HidFailureCase{"DravikUsbSendFails",
                       with_faults(sim::dravik(USB, "X", 70, 1), {.fail_sends = true}),
                       "ERROR: send_feature_report: broken pipe"},
        HidFailureCase{"DravikBleNeverAnswers",
                       with_faults(sim::dravik(BLE, "X", 70, 1), {.silent = true}),
                       "ERROR: get_feature_report: no report ready"},
        // The linked-Dravik query fails first and is passed over; the dongle's own query is not.
        HidFailureCase{"SolmereSendFails",
                       with_faults(linked(sim::dongle(SOLMERE, V1, "X", 70, 1), "DE", 70, 1),
                                   {.fail_sends = true}),
                       "ERROR: send_feature_report: broken pipe"},
        HidFailureCase{"WispenV2NeverAnswers",
                       with_faults(sim::dongle(WISPEN, V2, "X", 70, 1), {.silent = true}),
                       "ERROR: get_feature_report: no report ready"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// What the dongles are asked. With only updateable units wanted there is no Bluetooth LE and no
// radio link, and a dongle is asked only about itself

TEST(ScanDongleQueries, UpdateCommandsAskOnlyTheDonglesOwnQueries) {
    // The serials LB and EL belong to units that are on the desk and run an outdated timestamp,
    // but are reached over Bluetooth LE or through a dongle. An update command does not look
    // there, so both must end as not found.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--update-all"},
          std::vector<std::string>{"--update-by-serial", "LB"},
          std::vector<std::string>{"--update-by-serial", "EL"}}) {
        testsupport::DeskRun run;
        sim::Desk& desk = run.desk;
        desk.add_running(sim::dravik(USB, "DU", 70, DRAVIK_TS));
        const std::size_t ble = desk.add_running(sim::dravik(BLE, "LB", 70, 1));
        // Two interfaces with one serial, so that what is asked of a repeated interface can be
        // told apart from what is asked of the first.
        const std::size_t v1 = desk.add_running(with_interfaces(
            linked(sim::dongle(SOLMERE, V1, "SO", 70, SOLMERE_TS), "EL", 70, 1), 2));
        const std::size_t v2 =
            desk.add_running(linked(sim::dongle(WISPEN, V2, "WI", 70, SOLMERE_TS), "EL", 70, 1));
        const auto result = run.run(args);
        const std::string what = args.back();

        EXPECT_EQ(result.status, 0) << what;
        // Only --update-all comes without a serial. Having nothing to do is silent there, while a
        // serial that matches nothing gets a message; the exit status is 0 either way.
        if (args.size() == 1) {
            EXPECT_EQ(result.text, "") << what;
        } else {
            EXPECT_THAT(result.lines,
                        ElementsAre("ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"" +
                                    args[1] + "\""))
                << what;
        }
        // The Bluetooth LE product ID is missing from the list, so those units are not even
        // searched for, let alone opened.
        EXPECT_THAT(desk.hid.enumerated_product_ids(), ElementsAre(USB, SOLMERE, WISPEN)) << what;
        EXPECT_TRUE(desk.hid.sent_to(desk.hid.path_of(ble)).empty()) << what;
        // The serial query comes first because it decides whether the interface is a repeat. Only
        // then is the second query sent, from which the hardware and timestamp are taken.
        EXPECT_THAT(desk.hid.sent_to(desk.hid.path_of(v1, 0)),
                    ElementsAre(request({1, 0xA4, 1, 1}), request({1, 0xA6})))
            << what;
        // The second interface repeats the first one's serial: its serial is all it is asked.
        EXPECT_THAT(desk.hid.sent_to(desk.hid.path_of(v1, 1)),
                    ElementsAre(request({1, 0xA4, 1, 1})))
            << what;
        // The same two steps in the V2 dialect: report ID 2 and other operation codes. Nothing
        // goes out on report ID 1, where a linked Dravik would be asked.
        EXPECT_THAT(desk.hid.sent_to(desk.hid.path_of(v2)),
                    ElementsAre(request({2, 0xAE, 1, 1}), request({2, 0x83})))
            << what;
        EXPECT_TRUE(desk.hid.commands().empty()) << what;
        expect_hid_tidy(desk.hid);
    }
}

// Under a listing command the radio link is asked first, then the dongle itself.
TEST(ScanDongleQueries, ListingAsksTheLinkedDravikThenTheDongle) {
    testsupport::DeskRun run;
    const std::size_t v2 =
        run.desk.add_running(linked(sim::dongle(WISPEN, V2, "WI", 70, SOLMERE_TS), "EL", 70, 1));
    const auto result = run.run({"--check-for-updates"});
    // The dongle runs current firmware and so gives no record, but its own queries must still
    // appear below: it has to be asked before that can be known.
    EXPECT_EQ(result.text, report_output({{4, 70, "EL", "0x1", D}}));
    // The operations 0xAE and 0x83 occur twice, and only the report ID tells who is meant: 1
    // reaches the Dravik over the radio link and 2 the V2 dongle itself.
    EXPECT_THAT(run.desk.hid.sent_to(run.desk.hid.path_of(v2)),
                ElementsAre(request({1, 0xAE, 1, 1}), request({1, 0x83}), request({2, 0xAE, 1, 1}),
                            request({2, 0x83})));
}

// ---------------------------------------------------------------------------------------------
// The command loops on a real scan

struct LoopCase {
    const char* name;
    Setup setup;
    // The full command line after the program's name, so a serial is an element of its own.
    std::vector<std::string> args;
    // Every line of output in order; an empty list means the run must be silent.
    std::vector<std::string> lines;
    // Each entry holds the unit's index as add_running returned it, whether the command went
    // through a dongle to its linked Dravik, and the kind of reboot.
    std::vector<sim::UnitCommand> commands;  // what reached the units' firmware
};

void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanDrivenLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(ScanDrivenLoop, WritesItsLinesAndReachesTheUnits) {
    testsupport::DeskRun run;
    GetParam().setup(run.desk);
    const auto result = run.run(GetParam().args);
    // Holds for the NotFound cases too: a serial that matches nothing gives an error line but not
    // a failing exit status.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, GetParam().lines);
    // Compared even when the list is empty, so a run that reports "not found" must also have sent
    // no reboot command.
    EXPECT_EQ(run.desk.hid.commands(), GetParam().commands);
    expect_hid_tidy(run.desk.hid);
}

Setup dravik_in_bootloader_and_dongle() {
    // All three units are present and in need of an update, so when one of their serials is
    // refused for prep or reboot, the reason is the kind of unit and not its absence.
    return [](sim::Desk& desk) {
        desk.add_bootloader(sim::dravik_bootloader("BL1"));
        desk.add_running(sim::dongle(SOLMERE, V1, "SO", 70, 1));
        desk.add_running(sim::dongle(WISPEN, V2, "WI", 70, 1));
    };
}

// Each case has the serial, or a near match, on the desk and still expects it to be refused: a
// bootloader or dongle where a running Dravik is needed, timestamp 0, hardware 65, firmware
// already current, or letters in another case. In the last case DB runs an outdated timestamp, but
// it is reached over Bluetooth LE, so --update-all passes it by and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    NotFound, ScanDrivenLoop,
    testing::Values(
        LoopCase{"PrepOfADravikInItsBootloader",
                 dravik_in_bootloader_and_dongle(),
                 {"--prep-by-serial", "BL1"},
                 {"ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"BL1\""},
                 {}},
        LoopCase{"RebootOfADravikInItsBootloader",
                 dravik_in_bootloader_and_dongle(),
                 {"--reboot-by-serial", "BL1"},
                 {"ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"BL1\""},
                 {}},
        LoopCase{"PrepOfADongleBySerial",
                 dravik_in_bootloader_and_dongle(),
                 {"--prep-by-serial", "SO"},
                 {"ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"SO\""},
                 {}},
        LoopCase{"RebootOfADongleBySerial",
                 dravik_in_bootloader_and_dongle(),
                 {"--reboot-by-serial", "WI"},
                 {"ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"WI\""},
                 {}},
        LoopCase{"PrepOfADravikWithTimestampZero",
                 running({sim::dravik(USB, "DZ", 70, 0)}),
                 {"--prep-by-serial", "DZ"},
                 {"ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"DZ\""},
                 {}},
        LoopCase{"RebootOfADravikWithOldHardware",
                 running({sim::dravik(BLE, "DH", 65, 1)}),
                 {"--reboot-by-serial", "DH"},
                 {"ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"DH\""},
                 {}},
        LoopCase{"UpdateOfAUnitAlreadyCurrent",
                 running({sim::dravik(USB, "DC", 70, DRAVIK_TS),
                          sim::dongle(SOLMERE, V1, "DC", 70, SOLMERE_TS)}),
                 {"--update-by-serial", "DC"},
                 {"ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"DC\""},
                 {}},
        LoopCase{"PrepWithADifferentCase",
                 running({sim::dravik(USB, "Dv1", 70, 1)}),
                 {"--prep-by-serial", "DV1"},
                 {"ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"DV1\""},
                 {}},
        LoopCase{"UpdateAllWithNothingToDo",
                 running({sim::dravik(USB, "DC", 70, DRAVIK_TS), sim::dravik(BLE, "DB", 70, 1),
                          linked(sim::dongle(WISPEN, V2, "WI", 70, SOLMERE_TS), "DE", 70, 1)}),
                 {"--update-all"},
                 {},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Prep sends ToBootloader and reboot sends Restart; the second field is true only where the Dravik
// is reached through its dongle. In the last case the dongle is unit 0 and the Dravik on USB unit
// 1, and both commands arrive at unit 1 directly, although the second was announced as Dravik ESB.
INSTANTIATE_TEST_SUITE_P(
    Found, ScanDrivenLoop,
    testing::Values(
        LoopCase{"PrepOfADravikThroughADongle",
                 running({linked(sim::dongle(SOLMERE, V2, "SO", 70, 1), "DE", 70, 1)}),
                 {"--prep-by-serial", "DE"},
                 {"Found Type: Dravik ESB SN: DE", "PREPPING DRAVIK - SN:\tDE", "SUCCESS"},
                 {{0, true, RebootKind::ToBootloader}}},
        LoopCase{"RebootOfADravikOverBle",
                 running({sim::dravik(BLE, "DB", 70, 1)}),
                 {"--reboot-by-serial", "DB"},
                 {"Found Type: Dravik BLE SN: DB", "REBOOTING DRAVIK - SN:\tDB", "SUCCESS"},
                 {{0, false, RebootKind::Restart}}},
        // Listed over USB and through the dongle: the action runs once for each record, and
        // each time the lookup takes the USB interface.
        LoopCase{"RebootOfADravikListedTwice",
                 running({linked(sim::dongle(SOLMERE, V1, "SO", 70, 1), "DV", 70, 1),
                          sim::dravik(USB, "DV", 70, 1)}),
                 {"--reboot-by-serial", "DV"},
                 {"Found Type: Dravik USB SN: DV", "REBOOTING DRAVIK - SN:\tDV", "SUCCESS",
                  "Found Type: Dravik ESB SN: DV", "REBOOTING DRAVIK - SN:\tDV", "SUCCESS"},
                 {{1, false, RebootKind::Restart}, {1, false, RebootKind::Restart}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The update loops hand the listed unit to the programming sequence.
TEST(ScanDrivenUpdate, UpdateAllProgramsTheListedUnitOnly) {
    testsupport::DeskRun run;
    // The firmware has to be in place before the run. The Dravik file is the one this test needs,
    // because the only unit to be programmed is a Dravik.
    run.firmware(testsupport::DRAVIK_FILE, "dravik", 100);
    run.desk.add_running(sim::dravik(BLE, "DB", 70, 1));
    // The index is kept because it names this unit in the command list checked at the end.
    const std::size_t usb = run.desk.add_running(sim::dravik(USB, "DU", 70, 1));
    run.desk.add_running(sim::dongle(SOLMERE, V1, "SO", 70, SOLMERE_TS));
    const auto result = run.run({"--update-all"});
    EXPECT_EQ(result.status, 0);
    // Stops the test here if the output is too short, since the lines below take the first three
    // elements and the last one without checking. What the programming writes in between is not
    // compared.
    ASSERT_GE(result.lines.size(), 4U);
    EXPECT_THAT(std::vector<std::string>(result.lines.begin(), result.lines.begin() + 3),
                ElementsAre("FoundType: Dravik USB SN: DU", "UPDATING DRAVIK USB - SN:\tDU",
                            "DEBUG: Putting device into BL"));
    EXPECT_EQ(result.lines.back(), "SUCCESS");
    // Searching backwards from position 0 can match only at the start of a line, so this counts
    // announcements. One means that neither DB, reached over Bluetooth LE, nor SO, already
    // current, was picked.
    EXPECT_EQ(std::count_if(result.lines.begin(), result.lines.end(),
                            [](const std::string& line) { return line.rfind("Found", 0) == 0; }),
              1);
    EXPECT_THAT(run.desk.hid.commands(),
                ElementsAre(sim::UnitCommand{usb, false, RebootKind::ToBootloader}));
}

TEST(ScanDrivenUpdate, UpdateBySerialProgramsABootloaderUnitFromItsPort) {
    testsupport::DeskRun run;
    run.firmware(testsupport::SOLMERE_FILE, "solmere", 100);
    // Also in its bootloader and listed for an update, so only the serial keeps it from being
    // programmed.
    run.desk.add_bootloader(sim::dravik_bootloader("OTHER"));
    const std::string port = run.desk.add_bootloader(wispen_bootloader("WB"));
    const auto result = run.run({"--update-by-serial", "WB"});
    EXPECT_EQ(result.status, 0);
    // Guards the access to the first two lines and the last one, as in the test above.
    ASSERT_GE(result.lines.size(), 3U);
    EXPECT_THAT(std::vector<std::string>(result.lines.begin(), result.lines.begin() + 2),
                ElementsAre("Found Type: Solmere BL SN: WB", "UPDATING SOLMERE IN BL - SN:\tWB"));
    EXPECT_EQ(result.lines.back(), "SUCCESS");
    // The reset is recorded on the port the unit was found on, which shows that this port was the
    // one worked on and not the other bootloader's.
    EXPECT_TRUE(run.desk.boot.record(port).reset);
    // The unit is in its bootloader already, so no command to bring it there may be sent to any
    // running unit.
    EXPECT_TRUE(run.desk.hid.commands().empty());
}

// A dongle listed without a serial value is announced as None and still handed on; the
// programming sequence then finds nothing to send into its bootloader.
TEST(ScanDrivenUpdate, UpdateAllAnnouncesNoSerialValueAsNone) {
    testsupport::DeskRun run;
    run.firmware(testsupport::SOLMERE_FILE, "solmere", 100);
    run.desk.add_running(without_serial_value(sim::dongle(SOLMERE, V1, "", 70, 1)));
    const auto result = run.run({"--update-all"});
    EXPECT_EQ(result.status, 255);
    // The two announcement lines are required even though the run fails: the unit was picked and
    // handed on before the failure.
    ASSERT_GE(result.lines.size(), 2U);
    // The missing value reads None in these messages, while the report writes the same thing as
    // null.
    EXPECT_THAT(std::vector<std::string>(result.lines.begin(), result.lines.begin() + 2),
                ElementsAre("FoundType: Solmere USB SN: None", "UPDATING SOLMERE - SN:\tNone"));
    EXPECT_TRUE(run.desk.hid.commands().empty());
}

}  // namespace
