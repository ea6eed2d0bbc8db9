// The two lookups of a running unit by its serial number, against simulated HID units: which
// interface each finds, in what order it asks, what it passes over or fails on, and which
// handles it leaves open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "hid_units.hpp"
#include "hidlink/device.hpp"
#include "inventory/lookup.hpp"
#include "platform/clock.hpp"

namespace {

using inventory::FoundDevice;
using sim::HidCallKind;
using testing::Each;
using testing::ElementsAre;

constexpr std::uint16_t USB = sim::PID_DRAVIK_USB;
constexpr std::uint16_t BLE = sim::PID_DRAVIK_BLE;
constexpr std::uint16_t SOLMERE = sim::PID_SOLMERE;
constexpr std::uint16_t WISPEN = sim::PID_WISPEN;
// The release number, not the product ID, decides how a dongle is asked for its own serial: V1
// gets report 1 with opcode 0xA4, V2 gets report 2 with opcode 0xAE.
constexpr std::uint16_t V1 = 0x0100;
constexpr std::uint16_t V2 = 0x0002;

// Pads the given leading bytes with zeros to 64. Sent blocks are compared whole, so the zero tail
// is checked as well.
Bytes request(std::initializer_list<std::uint8_t> head) {
    Bytes block(head);
    block.resize(64, 0);
    return block;
}

const Bytes DRAVIK_SERIAL_QUERY = request({1, 0xAE, 1, 1});

// Puts a Dravik with the given serial on the dongle's radio link. The dongle keeps its own serial,
// so one unit can answer the Dravik query and its own serial query with different texts.
sim::HidUnit linked(sim::HidUnit dongle, std::optional<std::string> serial) {
    dongle.linked = sim::DravikIdentity{std::move(serial), 70, 1};
    return dongle;
}

sim::HidUnit with_faults(sim::HidUnit unit, const sim::HidFaults& faults) {
    unit.faults = faults;
    return unit;
}

// The unit answers its serial query (report ID and opcode given) with `payload` as it stands.
sim::HidUnit scripted_serial(sim::HidUnit unit, std::uint8_t report, std::uint8_t op,
                             const Bytes& payload) {
    // The reply is keyed by report and opcode, so it only takes effect if the pair is the one the
    // lookup sends to this unit. In the cases below an empty payload stands for no value, while
    // {1, 0} reads as an empty serial.
    unit.scripted_replies[{report, op}] = sim::reply_bytes(report, op, payload);
    return unit;
}

sim::HidUnit usb(std::optional<std::string> serial) {
    return sim::dravik(USB, std::move(serial), 70, 1);
}
sim::HidUnit ble(std::optional<std::string> serial) {
    return sim::dravik(BLE, std::move(serial), 70, 1);
}
// The helpers for dongles default to different releases, V1 here and V2 for Wispen, so a scripted
// reply to a dongle's own serial query needs the matching report and opcode.
sim::HidUnit solmere(std::optional<std::string> serial, std::uint16_t release = V1) {
    return sim::dongle(SOLMERE, release, std::move(serial), 70, 1);
}
sim::HidUnit wispen(std::optional<std::string> serial, std::uint16_t release = V2) {
    return sim::dongle(WISPEN, release, std::move(serial), 70, 1);
}

// Holds the simulated units and the clock for one test. Members are built in the order declared
// and destroyed in reverse, so the clock exists before the scope that refers to it, and both
// outlast the simulator.
struct LookupBench {
    explicit LookupBench(std::vector<sim::HidUnit> units) : hid(std::move(units)) {}
    platform::VirtualClock clock;
    platform::ScopedClock clock_scope{clock};
    sim::HidSimulator hid;

    // The interfaces that were sent a request, in order, each once per run of requests.
    [[nodiscard]] std::vector<std::string> asked() const {
        std::vector<std::string> paths;
        for (const auto& call : hid.calls()) {
            // Only the last path is compared, so sends A, A, B, A become A, B, A: repeats in a row
            // collapse, but going back to an earlier interface stays visible.
            if (call.kind == HidCallKind::Send && (paths.empty() || paths.back() != call.path)) {
                paths.push_back(call.path);
            }
        }
        return paths;
    }

    // Nothing is collapsed here, unlike in asked(), so a query sent twice to one interface is
    // counted twice.
    [[nodiscard]] std::vector<Bytes> all_sent() const {
        std::vector<Bytes> blocks;
        for (const auto& call : hid.calls()) {
            if (call.kind == HidCallKind::Send) {
                blocks.push_back(call.data);
            }
        }
        return blocks;
    }

    // The interfaces opened and not closed again.
    [[nodiscard]] std::set<std::string> still_open() const {
        // A multiset keeps one entry per open, so an interface opened twice and closed once still
        // counts as open.
        std::multiset<std::string> open;
        for (const auto& call : hid.calls()) {
            // Only an open recorded with result 1 counts, so a refused one leaves no entry.
            if (call.kind == HidCallKind::Open && call.result == 1) {
                open.insert(call.path);
            } else if (call.kind == HidCallKind::Close) {
                // Erasing through the iterator removes a single entry. Erasing by value would drop
                // every open of that path at once.
                open.erase(open.find(call.path));
            }
        }
        // The result is a set, so a path open twice appears once. The callers compare the number
        // of open handles separately.
        return {open.begin(), open.end()};
    }

    // The requests sent between the enumeration of `first` and that of `last`.
    [[nodiscard]] std::size_t sends_between(std::uint16_t first, std::uint16_t last) const {
        const auto& calls = hid.calls();
        const auto enumeration_of = [&calls](std::uint16_t pid) {
            return std::find_if(calls.begin(), calls.end(), [pid](const auto& call) {
                return call.kind == HidCallKind::Enumerate && call.product_id == pid;
            });
        };
        const auto from = enumeration_of(first);
        const auto to = enumeration_of(last);
        // The recorded failure is what makes the test fail here, because the returned 0 is also
        // the count that check_lookup expects.
        if (from == calls.end() || to == calls.end() || to < from) {
            ADD_FAILURE() << "enumerations missing or out of order";
            return 0;
        }
        // Counts from the enumeration of `first` up to that of `last`. If both are the same
        // product ID, the range is empty and the count is 0.
        return static_cast<std::size_t>(std::count_if(
            from, to, [](const auto& call) { return call.kind == HidCallKind::Send; }));
    }

    // Turns positions in a case's unit list into simulator paths, so that cases can name units by
    // index and still be compared with asked().
    [[nodiscard]] std::vector<std::string> paths(const std::vector<std::size_t>& units) const {
        std::vector<std::string> result;
        for (const std::size_t unit : units) {
            result.push_back(hid.path_of(unit));
        }
        return result;
    }
};

using Lookup = std::function<std::optional<FoundDevice>(const std::string&)>;

// One set of attached units and the expected outcome of looking up `serial`. `found` and `asked`
// are indexes into `units`; an empty `found` means that the lookup must return nothing.
struct LookupCase {
    const char* name;
    std::vector<sim::HidUnit> units;
    std::string serial;
    std::optional<std::size_t> found;  // the unit whose interface comes back
    std::vector<std::size_t> asked;    // the units asked for their serial, in order
};

// Failures name the case, not its bytes.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs one lookup and checks what it found, whom it asked, and what it left open.
void check_lookup(const Lookup& lookup, const LookupCase& c, inventory::EDeviceClass found_class,
                  const std::vector<std::uint16_t>& enumerated,
                  const std::vector<std::uint16_t>& joined) {
    // The bench must exist before the lookup runs, since it supplies the simulated units and
    // records the calls.
    LookupBench bench(c.units);
    {
        // The result lives in an inner block so that its handle is destroyed at the closing brace.
        // The checks after the block then show that the handle closes its interface itself.
        const auto result = lookup(c.serial);
        // This check is fatal because the code below dereferences c.found whenever there is a
        // result.
        ASSERT_EQ(result.has_value(), c.found.has_value());
        EXPECT_EQ(bench.asked(), bench.paths(c.asked));
        EXPECT_EQ(bench.hid.enumerated_product_ids(), enumerated);
        // The product IDs that one step joins are all enumerated before it asks any of them.
        EXPECT_EQ(bench.sends_between(joined.front(), joined.back()), 0U);
        if (result) {
            EXPECT_EQ(result->device_class, found_class);
            EXPECT_TRUE(result->handle.is_open());
            // Only the handle handed back is still open, and it is the matching interface's.
            EXPECT_EQ(bench.hid.open_handles(), 1U);
            EXPECT_THAT(bench.still_open(), ElementsAre(bench.hid.path_of(*c.found)));
        } else {
            EXPECT_EQ(bench.hid.open_handles(), 0U);
        }
    }
    EXPECT_EQ(bench.hid.open_handles(), 0U);
    EXPECT_EQ(bench.hid.unfreed_enumerations(), 0U);
    EXPECT_EQ(bench.hid.contract_violations(), 0);
}

// ---------------------------------------------------------------------------------------------
// A Dravik by any route

class DravikLookup : public testing::TestWithParam<LookupCase> {};

// All four product IDs are expected in the enumeration list even when the first unit matches,
// because this lookup gathers its routes before it asks anyone.
TEST_P(DravikLookup, FindsTheFirstMatchInRouteOrder) {
    check_lookup(
        [](const std::string& serial) {
            return inventory::find_dravik_device_by_serial_number(serial);
        },
        GetParam(), inventory::k_EDeviceClass_Dravik, {USB, BLE, SOLMERE, WISPEN},
        {USB, BLE, SOLMERE, WISPEN});
}

// Every interface asked, a dongle's too and whatever its release number, gets the Dravik query
// once.
TEST_P(DravikLookup, AsksEachInterfaceTheDravikSerialQueryOnce) {
    // Runs the lookup again on a fresh bench to look at the bytes sent.
    LookupBench bench(GetParam().units);
    (void)inventory::find_dravik_device_by_serial_number(GetParam().serial);
    // The count catches a repeated or missing query, which the next check alone would not: Each
    // also passes on an empty list.
    EXPECT_EQ(bench.all_sent().size(), GetParam().asked.size());
    EXPECT_THAT(bench.all_sent(), Each(DRAVIK_SERIAL_QUERY));
}

// Indexes follow the unit list, not the search order. In UsbBeforeBleBeforeDongles the USB unit is
// listed last, as 3, yet is asked first and matches, so no other unit is asked. In
// FailingQueriesArePassedOver units 0 to 2 all fail their query and the search still reaches unit
// 3. A unit built with nullopt has an unwritten serial, which the lookup matches as "Not
// Provisioned", while the USB unit that spells it "Not provisioned" is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, DravikLookup,
    testing::Values(
        LookupCase{"NothingAttached", {}, "DV", std::nullopt, {}},
        LookupCase{"OverUsb", {ble("X"), usb("DV")}, "DV", 1, {1}},
        // The routes are taken by product ID, whatever order the units came in.
        LookupCase{"UsbBeforeBleBeforeDongles",
                   {linked(wispen("W"), "DV"), linked(solmere("S"), "DV"), ble("DV"), usb("DV")},
                   "DV",
                   3,
                   {3}},
        LookupCase{"BleBeforeDongles",
                   {linked(wispen("W"), "DV"), linked(solmere("S"), "DV"), ble("DV"), usb("U")},
                   "DV",
                   2,
                   {3, 2}},
        LookupCase{"SolmereBeforeWispen",
                   {linked(wispen("W"), "DV"), linked(solmere("S"), "DV"), usb("U")},
                   "DV",
                   1,
                   {2, 1}},
        LookupCase{"ThroughAWispenWithReportIdTwo",
                   {solmere("S"), linked(wispen("W", V2), "DV")},
                   "DV",
                   1,
                   {0, 1}},
        LookupCase{
            "WithinARouteInEnumerationOrder", {ble("B1"), ble("DV"), ble("DV")}, "DV", 1, {0, 1}},
        LookupCase{
            "FailingQueriesArePassedOver",
            {with_faults(usb("DV"), {.fail_sends = true}), with_faults(ble("DV"), {.silent = true}),
             with_faults(linked(solmere("S"), "DV"), {.fail_dravik_queries = true}),
             linked(wispen("W"), "DV")},
            "DV",
            3,
            {0, 1, 2, 3}},
        LookupCase{"DongleByItsOwnSerialIsNotFound",
                   {solmere("SO"), wispen("WI")},
                   "SO",
                   std::nullopt,
                   {0, 1}},
        LookupCase{"LetterCaseCounts", {usb("Dv01"), ble("dV01")}, "DV01", std::nullopt, {0, 1}},
        LookupCase{"NothingIsTrimmed", {usb("DV01")}, " DV01", std::nullopt, {0}},
        LookupCase{"NotProvisionedMatchesTheUnwrittenSerial",
                   {usb("Not provisioned"), ble(std::nullopt), usb(std::nullopt)},
                   "Not Provisioned",
                   2,
                   {0, 2}},
        // A dongle with nothing on its radio link gives no value, which matches no text at all.
        LookupCase{"NoValueMatchesNotEvenTheEmptyText",
                   {solmere("S"), scripted_serial(usb("U"), 1, 0xAE, {})},
                   "",
                   std::nullopt,
                   {1, 0}},
        LookupCase{"NoValueIsNotNone", {solmere("S")}, "None", std::nullopt, {0}},
        LookupCase{"EmptyTextMatchesTheEmptySerial",
                   {solmere("S"), scripted_serial(ble("B"), 1, 0xAE, {1, 0})},
                   "",
                   1,
                   {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A unit attached by USB: a Dravik, or a dongle by its own serial

class AttachedLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AttachedLookup, FindsTheFirstMatchDravikFirst) {
    const LookupCase& c = GetParam();
    // Taken from the expected unit, not from the result. A Dravik match ends the search after the
    // USB product ID. In every other case the two dongle IDs are enumerated as a second step, so
    // USB queries may come before them, but no query may fall between the two.
    const bool dravik_found = c.found && c.units[*c.found].product_id == USB;
    check_lookup(
        [](const std::string& serial) {
            return inventory::find_attached_device_by_serial_number(serial);
        },
        c, dravik_found ? inventory::k_EDeviceClass_Dravik : inventory::k_EDeviceClass_Solmere,
        dravik_found ? std::vector<std::uint16_t>{USB}
                     : std::vector<std::uint16_t>{USB, SOLMERE, WISPEN},
        dravik_found ? std::vector<std::uint16_t>{USB}
                     : std::vector<std::uint16_t>{SOLMERE, WISPEN});
}

// Dongles are matched here by their own serial, so a Dravik on their radio link is ignored. In
// DravikOverUsb the Solmere at index 0 has the wanted serial too, but the USB units go first: 1
// does not match, 2 does, and neither 3 nor 0 is asked. The scripted replies in
// NoValueMatchesNothing use each unit's own pair: report 1 with 0xAE for the Dravik, 1 with 0xA4
// for the V1 dongle, 2 with 0xAE for the V2 one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachedLookup,
    testing::Values(
        LookupCase{"NothingAttached", {}, "DV", std::nullopt, {}},
        // Once a Dravik matched the dongles are not even enumerated.
        LookupCase{
            "DravikOverUsb", {solmere("DV"), usb("X"), usb("DV"), usb("DV")}, "DV", 2, {1, 2}},
        LookupCase{"DravikOverBleIsNotFound", {ble("DV")}, "DV", std::nullopt, {}},
        LookupCase{"DravikThroughADongleIsNotFound",
                   {linked(solmere("S"), "DV"), linked(wispen("W"), "DV")},
                   "DV",
                   std::nullopt,
                   {0, 1}},
        LookupCase{"SolmereByItsOwnSerial", {usb("U"), solmere("SO")}, "SO", 1, {0, 1}},
        LookupCase{
            "WispenComesBackAsSolmereClass", {wispen("WI", V1), wispen("WJ", V2)}, "WJ", 1, {0, 1}},
        LookupCase{"SolmereBeforeWispen", {wispen("DG"), solmere("DG")}, "DG", 1, {1}},
        LookupCase{
            "LetterCaseCounts", {usb("dv01"), solmere("Dv01")}, "DV01", std::nullopt, {0, 1}},
        LookupCase{"NotProvisionedMatchesTheUnwrittenSerial",
                   {usb("U"), solmere("S"), wispen(std::nullopt)},
                   "Not Provisioned",
                   2,
                   {0, 1, 2}},
        LookupCase{
            "NoValueMatchesNothing",
            {scripted_serial(usb("U"), 1, 0xAE, {}), scripted_serial(solmere("S"), 1, 0xA4, {}),
             scripted_serial(wispen("W"), 2, 0xAE, {})},
            "",
            std::nullopt,
            {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each dongle is asked its own serial in the variant its release number selects.
TEST(AttachedLookupQueries, DonglesAreAskedTheirOwnSerialByReleaseNumber) {
    // Both dongle products appear with both releases, so the expected queries show that only the
    // release matters. The wanted serial belongs solely to the Dravik linked to the last dongle,
    // which this lookup does not match, so it runs through all five units and each gets its query.
    LookupBench bench({usb("U"), solmere("S", V1), solmere("S2", V2), wispen("W", V1),
                       linked(wispen("W2", V2), "DV")});
    EXPECT_FALSE(inventory::find_attached_device_by_serial_number("DV").has_value());
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(0)), ElementsAre(DRAVIK_SERIAL_QUERY));
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(1)), ElementsAre(request({1, 0xA4, 1, 1})));
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(2)), ElementsAre(request({2, 0xAE, 1, 1})));
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(3)), ElementsAre(request({1, 0xA4, 1, 1})));
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(4)), ElementsAre(request({2, 0xAE, 1, 1})));
}

// ---------------------------------------------------------------------------------------------
// Failures

struct FailureCase {
    const char* name;
    bool dravik_lookup;  // else the lookup of an attached unit
    std::vector<sim::HidUnit> units;
    std::string serial;
    const char* what;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LookupFailure : public testing::TestWithParam<FailureCase> {};

// Covers handles that were already open when the error was raised: they have to be closed, and the
// enumerations freed, by the time the exception reaches the test.
TEST_P(LookupFailure, EndsWithTheHidErrorAndLeavesNothingOpen) {
    const FailureCase& c = GetParam();
    LookupBench bench(c.units);
    try {
        (void)(c.dravik_lookup ? inventory::find_dravik_device_by_serial_number(c.serial)
                               : inventory::find_attached_device_by_serial_number(c.serial));
        // Reached only if the lookup returns normally, so a case that finds a unit or finds
        // nothing fails here.
        ADD_FAILURE() << "no HidError";
    } catch (const hidlink::HidError& error) {
        // Compares the characters of the two C strings, not their addresses.
        EXPECT_STREQ(error.what(), c.what);
    }
    EXPECT_EQ(bench.hid.open_handles(), 0U);
    EXPECT_EQ(bench.hid.unfreed_enumerations(), 0U);
    EXPECT_EQ(bench.hid.contract_violations(), 0);
}

// The lookups treat a failing query differently. The Dravik lookup passes over the unit, as its
// own cases show, while the attached lookup ends with the error even if a later unit would match:
// in AttachedLookupDravikQueryFails the second USB unit has the wanted serial. An interface that
// cannot be opened ends either lookup, and in AttachedLookupDongleCannotBeOpened the matching
// Solmere does not help because the Wispen is opened before any dongle is asked.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupFailure,
    testing::Values(
        // Every route is opened before the first query, so a match over USB does not help.
        FailureCase{"DravikLookupInterfaceCannotBeOpened",
                    true,
                    {usb("DV"), with_faults(wispen("W"), {.refuse_open = true})},
                    "DV",
                    "unable to open device"},
        FailureCase{"AttachedLookupDravikCannotBeOpened",
                    false,
                    {solmere("DV"), with_faults(usb("U"), {.refuse_open = true})},
                    "DV",
                    "unable to open device"},
        FailureCase{"AttachedLookupDongleCannotBeOpened",
                    false,
                    {usb("U"), solmere("DV"), with_faults(wispen("W"), {.refuse_open = true})},
                    "DV",
                    "unable to open device"},
        FailureCase{"AttachedLookupDravikQueryFails",
                    false,
                    {with_faults(usb("U"), {.fail_sends = true}), usb("DV")},
                    "DV",
                    "send_feature_report: broken pipe"},
        FailureCase{"AttachedLookupDongleNeverAnswers",
                    false,
                    {with_faults(solmere("S"), {.silent = true}), wispen("DV")},
                    "DV",
                    "get_feature_report: no report ready"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lookup of an attached unit stops at a USB match before it opens any dongle.
TEST(AttachedLookupQueries, UsbMatchNeverOpensTheDongles) {
    // The dongle refuses to open, so any attempt to open it would end the lookup with a HidError
    // instead of a result. It is listed first to show that its position does not matter.
    LookupBench bench({with_faults(solmere("S"), {.refuse_open = true}), usb("DV")});
    const auto found = inventory::find_attached_device_by_serial_number("DV");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->device_class, inventory::k_EDeviceClass_Dravik);
    // The dongle product IDs must be missing from the list altogether, so the lookup has to stop
    // before even enumerating them.
    EXPECT_THAT(bench.hid.enumerated_product_ids(), ElementsAre(USB));
}

}  // namespace
