// The simulated HID units: what their firmware does with commands, the fault knobs, and the
// record of calls that other tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hid_units.hpp"
#include "hidlink/device.hpp"
#include "hidlink/protocol.hpp"
#include "platform/clock.hpp"
#include "support.hpp"

using hidlink::HidError;
using hidlink::MyHidDevice;
using sim::HidCallKind;
using sim::RebootKind;
using testing::ElementsAre;

namespace {

constexpr std::uint16_t DRAVIK_USB = sim::PID_DRAVIK_USB;
constexpr std::uint16_t SOLMERE = sim::PID_SOLMERE;
constexpr std::uint16_t WISPEN = sim::PID_WISPEN;

using testsupport::hid_block;

// The dongle and the Dravik on its link differ in every value: "DG", 70, 1 against "DV", 72,
// 0x6512AB34. An answer therefore shows by itself which of the two gave it. Tests rely on this to
// tell forwarding from answering for oneself.
sim::HidUnit linked_dongle(std::uint16_t pid, std::uint16_t release) {
    sim::HidUnit unit = sim::dongle(pid, release, "DG", 70, 1);
    unit.linked = sim::DravikIdentity{"DV", 72, 0x6512AB34};
    return unit;
}

// Builds a desk of simulated units under a virtual clock. The tests then call hidlink's ordinary
// functions, which reach the simulator without being handed it. Member order matters: members are
// built in the order declared and destroyed in reverse, so the clock exists before the scope that
// refers to it, and both outlive the simulator.
struct SimBench {
    explicit SimBench(std::vector<sim::HidUnit> units) : hid(std::move(units)) {
        // The callback holds this bench's address, so a bench must stay where it was built. It
        // gives a second account of the commands, independent of the simulator's own list.
        hid.on_command = [this](const sim::UnitCommand& command) { heard.push_back(command); };
    }
    platform::VirtualClock clock;
    platform::ScopedClock clock_scope{clock};
    sim::HidSimulator hid;
    std::vector<sim::UnitCommand> heard;
};

// ---------------------------------------------------------------------------------------------
// Commands

struct CommandCase {
    // Becomes part of the test's name, so it must be unique within the table and hold only
    // characters googletest accepts there, hence no spaces.
    const char* name;
    // The only unit on the bench, which is why every expected command names index 0.
    sim::HidUnit unit;
    Bytes block;
    // Each entry gives the unit's index, whether the command went on to the Dravik on its link,
    // and the kind of reboot. An empty list means the firmware ignored the block.
    std::vector<sim::UnitCommand> expected;
    // Checked twice: against the simulator's own state and against what a new search finds.
    bool still_listed;
    // Whether the unit has a linked Dravik at the end. It is false as well for a unit that never
    // had one, such as a plain Dravik.
    bool link_kept;
};

// The instantiation below prefixes the suite's name, giving Cases/Commands. The plain
// TEST(Commands, ...) further down therefore belongs to another suite and may use another fixture.
class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, ReachTheirTargetAndChangeWhatIsAttached) {
    const CommandCase& c = GetParam();
    SimBench bench({c.unit});
    {
        // The handles live only in this inner block, so the checks after it search the desk again
        // with none of them left.
        auto devices = hidlink::find_devices_by_PID(c.unit.product_id);
        ASSERT_EQ(devices.size(), 1U);
        devices[0].send_feature_report(c.block);
    }
    EXPECT_EQ(bench.hid.commands(), c.expected);
    // The callback must have heard the same commands in the same order as the simulator recorded.
    EXPECT_EQ(bench.heard, c.expected);
    EXPECT_EQ(bench.hid.attached(0), c.still_listed);
    EXPECT_EQ(hidlink::find_devices_by_PID(c.unit.product_id).size(), c.still_listed ? 1U : 0U);
    EXPECT_EQ(bench.hid.unit(0).linked.has_value(), c.link_kept);
}

// In each block the first byte is the report ID and the second the opcode: 0x90 sends a unit to
// its bootloader, 0x95 restarts it. A dongle of release 2 takes report 2 for itself and passes
// report 1 to its Dravik, so {1, 0x90} yields {0, true, ToBootloader}, and the dongle stays listed
// while its link empties. Release 0x0200 is 512, not 2: that dongle takes report 1 for itself and
// leaves the list with its link intact.
INSTANTIATE_TEST_SUITE_P(Cases, Commands,
                         testing::Values(CommandCase{"DravikGoesToItsBootloader",
                                                     sim::dravik(DRAVIK_USB, "D", 70, 1),
                                                     hid_block({1, 0x90}),
                                                     {{0, false, RebootKind::ToBootloader}},
                                                     false,
                                                     false},
                                         CommandCase{"DravikRestarts",
                                                     sim::dravik(DRAVIK_USB, "D", 70, 1),
                                                     hid_block({1, 0x95}),
                                                     {{0, false, RebootKind::Restart}},
                                                     true,
                                                     false},
                                         CommandCase{"DravikIgnoresReport2",
                                                     sim::dravik(DRAVIK_USB, "D", 70, 1),
                                                     hid_block({2, 0x90}),
                                                     {},
                                                     true,
                                                     false},
                                         CommandCase{"V2DongleGoesItselfOnReport2",
                                                     linked_dongle(SOLMERE, 2),
                                                     hid_block({2, 0x90}),
                                                     {{0, false, RebootKind::ToBootloader}},
                                                     false,
                                                     true},
                                         CommandCase{"V2DongleSendsItsDravikOnReport1",
                                                     linked_dongle(WISPEN, 2),
                                                     hid_block({1, 0x90}),
                                                     {{0, true, RebootKind::ToBootloader}},
                                                     true,
                                                     false},
                                         CommandCase{"V2DongleWithoutDravikIgnoresReport1",
                                                     sim::dongle(SOLMERE, 2, "S", 70, 1),
                                                     hid_block({1, 0x90}),
                                                     {},
                                                     true,
                                                     false},
                                         CommandCase{"V1DongleTakesReport1ForItself",
                                                     linked_dongle(SOLMERE, 0x0200),
                                                     hid_block({1, 0x90}),
                                                     {{0, false, RebootKind::ToBootloader}},
                                                     false,
                                                     true},
                                         CommandCase{"DongleRestartsItsDravik",
                                                     linked_dongle(SOLMERE, 2),
                                                     hid_block({1, 0x95}),
                                                     {{0, true, RebootKind::Restart}},
                                                     true,
                                                     true},
                                         CommandCase{"SilentUnitDoesNothing",
                                                     [] {
                                                         // The fault has to be set after the unit is built,
                                                         // so a lambda called on the spot makes the whole an
                                                         // expression that fits in the table.
                                                         auto u =
                                                             sim::dravik(DRAVIK_USB, "D", 70, 1);
                                                         u.faults.silent = true;
                                                         return u;
                                                     }(),
                                                     hid_block({1, 0x90}),
                                                     {},
                                                     true,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Commands, DravikSentToItsBootloaderLeavesTheLinkEmpty) {
    SimBench bench({linked_dongle(SOLMERE, 2)});
    auto devices = hidlink::find_devices_by_PID(SOLMERE);
    // Proves that the Dravik answered before the command, so that the empty answer afterwards can
    // only come from the reboot.
    ASSERT_EQ(hidlink::get_serial_dravik(devices.at(0)), "DV");
    // The dongle is of release 2, so the command goes over the link and the dongle itself stays
    // attached. That keeps this handle usable for the queries that follow.
    hidlink::reboot_to_BL(unit::k_EDeviceClass_Dravik, devices.at(0));
    // Nothing on the radio link answers now: an empty reply, not a failure.
    EXPECT_EQ(hidlink::get_serial_dravik(devices.at(0)), std::nullopt);
    // This query has no optional to return, so an empty reply reads as a pair of zeros.
    EXPECT_EQ(hidlink::get_build_ts_dravik(devices.at(0)), std::make_pair(0U, 0U));
    EXPECT_EQ(hidlink::get_serial_dongle(devices.at(0)), "DG");
}

// ---------------------------------------------------------------------------------------------
// Answers and faults

TEST(Answers, DongleAnswersForItselfAndForItsDravik) {
    // Release 0x0200 cannot tell a command for its Dravik from one for itself, yet queries stay
    // distinct, because the dongle's own attributes have their own opcodes.
    SimBench bench({linked_dongle(WISPEN, 0x0200)});
    auto devices = hidlink::find_devices_by_PID(WISPEN);
    auto& device = devices.at(0);
    EXPECT_EQ(hidlink::get_serial_dongle(device), "DG");
    EXPECT_EQ(hidlink::get_build_ts_dongle(device), std::make_pair(70U, 1U));
    EXPECT_EQ(hidlink::get_serial_dravik(device), "DV");
    // The pair holds the hardware ID first, then the build timestamp.
    EXPECT_EQ(hidlink::get_build_ts_dravik(device), std::make_pair(72U, 0x6512AB34U));
}

// No reply at all is an error, unlike the empty reply of a dongle with nothing on its link, which
// gives no value.
TEST(Answers, UnknownRequestGetsNoReply) {
    SimBench bench({sim::dravik(DRAVIK_USB, "D", 70, 1)});
    auto devices = hidlink::find_devices_by_PID(DRAVIK_USB);
    // A Dravik knows nothing of the dongles' own opcodes.
    EXPECT_THROW(hidlink::get_serial_dongle(devices.at(0)), HidError);
}

TEST(Answers, OnlyVendorInterfacesAnswer) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "D", 70, 1);
    // Leaves the unit without a vendor-defined usage page; those start at 0xFF00.
    unit.usage_pages = {0x0001};
    SimBench bench({unit});
    // Opened by its path, so the test does not depend on which interfaces the search by product ID
    // returns.
    MyHidDevice keyboard(bench.hid.hid_open_path(bench.hid.path_of(0).c_str()));
    // Opening must succeed, or the exception below would say nothing about the interface staying
    // mute.
    ASSERT_TRUE(keyboard.is_open());
    EXPECT_THROW(hidlink::get_serial_dravik(keyboard), HidError);
}

TEST(Answers, LongSerialFillsTheReplyWithoutItsEnd) {
    const std::string long_serial(70, 'L');
    const Bytes reply = sim::str_attribute_reply(1, 0xAE, 1, long_serial);
    ASSERT_EQ(reply.size(), 65U);
    // The length byte: 65 bytes less the three before the text leave 62. The other 8 of the 70
    // characters are cut, and no room remains for a terminator.
    EXPECT_EQ(reply[2], 62);
    SimBench bench({sim::dravik(DRAVIK_USB, long_serial, 70, 1)});
    auto devices = hidlink::find_devices_by_PID(DRAVIK_USB);
    // A serial without its terminator is not returned cut short; it reads the same as one never
    // written.
    EXPECT_EQ(hidlink::get_serial_dravik(devices.at(0)), "Not Provisioned");
}

struct FaultCase {
    const char* name;
    sim::HidFaults faults;
    std::optional<std::string> serial;  // the Dravik serial query; "<HidError>" when it fails
    // Compared only when the serial query did not throw, so the 0 in the "<HidError>" rows is a
    // filler, while the 0 in the Garbage row is really checked.
    std::uint32_t hw_id;
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, ShowThroughTheQueries) {
    // A linked dongle rather than a bare Dravik, because the LinkDown fault concerns queries meant
    // for the Dravik behind it.
    sim::HidUnit unit = linked_dongle(SOLMERE, 2);
    unit.faults = GetParam().faults;
    SimBench bench({unit});
    auto devices = hidlink::find_devices_by_PID(SOLMERE);
    ASSERT_EQ(devices.size(), 1U);
    std::optional<std::string> serial;
    // Folds three outcomes into one value to compare: a text, no value for a reply that holds no
    // serial, and the marker for an exception.
    try {
        serial = hidlink::get_serial_dravik(devices[0]);
    } catch (const HidError&) {
        serial = "<HidError>";
    }
    EXPECT_EQ(serial, GetParam().serial);
    // An empty optional also differs from the marker, so the Garbage row enters this branch.
    if (GetParam().serial != "<HidError>") {
        EXPECT_EQ(hidlink::get_build_ts_dravik(devices[0]).first, GetParam().hw_id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    testing::Values(FaultCase{"None", {}, "DV", 72},
                    FaultCase{"FailingReadsWithinTheWindow", {.failing_reads = 10}, "DV", 72},
                    FaultCase{
                        "FailingReadsBeyondTheWindow", {.failing_reads = 60}, "<HidError>", 0},
                    FaultCase{"Silent", {.silent = true}, "<HidError>", 0},
                    FaultCase{"FailingSends", {.fail_sends = true}, "<HidError>", 0},
                    FaultCase{"Garbage", {.garbage = true}, std::nullopt, 0},
                    FaultCase{"LinkDown", {.fail_dravik_queries = true}, "<HidError>", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, ScriptedReplyTakesThePlaceOfTheFirmwares) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "D", 70, 1);
    // The key is the report ID and the opcode, so only this one query is scripted.
    unit.scripted_replies[{1, 0xAE}] = sim::str_attribute_reply(1, 0xAE, 1, "SCRIPTED");
    SimBench bench({unit});
    auto devices = hidlink::find_devices_by_PID(DRAVIK_USB);
    EXPECT_EQ(hidlink::get_serial_dravik(devices.at(0)), "SCRIPTED");
    // A different opcode, still answered by the firmware from the unit's own values.
    EXPECT_EQ(hidlink::get_build_ts_dravik(devices.at(0)), std::make_pair(70U, 1U));
}

TEST(Faults, UnpluggedUnitIsGoneAndItsHandlesFail) {
    SimBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1), sim::dravik(DRAVIK_USB, "B", 70, 1)});
    auto devices = hidlink::find_devices_by_PID(DRAVIK_USB);
    ASSERT_EQ(devices.size(), 2U);
    // Unplugging does not renumber the units: index 0 still names the unit that went, and its path
    // can still be asked for below.
    bench.hid.unplug(0);

    EXPECT_THROW(devices[0].send_feature_report(hid_block({1, 0xAE, 1, 1})), HidError);
    EXPECT_EQ(hidlink::get_serial_dravik(devices[1]), "B");
    const auto listed = hidlink::find_devices_by_PID(DRAVIK_USB);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(bench.hid.hid_open_path(bench.hid.path_of(0).c_str()), nullptr);
    devices.clear();  // closing a handle of a unit that has gone is fine
    // Closing a handle after its unit has gone is the caller's duty, so it must not count as a
    // breach.
    EXPECT_EQ(bench.hid.contract_violations(), 0);
}

// ---------------------------------------------------------------------------------------------
// The record

TEST(Record, CountsBrokenContracts) {
    SimBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    hid_device_info* list = bench.hid.hid_enumerate(0x4B7C, DRAVIK_USB);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(bench.hid.unfreed_enumerations(), 1U);
    bench.hid.hid_free_enumeration(list);
    // The first breach: the list was already given back.
    bench.hid.hid_free_enumeration(list);
    EXPECT_EQ(bench.hid.contract_violations(), 1);

    hid_device* handle = bench.hid.hid_open_path(bench.hid.path_of(0).c_str());
    bench.hid.hid_close(handle);
    bench.hid.hid_close(handle);
    const unsigned char block[64] = {1, 0xAE};
    EXPECT_EQ(bench.hid.hid_send_feature_report(handle, block, sizeof block), -1);
    // One for the list freed twice, one for the handle closed twice and one for the send on a
    // closed handle make three.
    EXPECT_EQ(bench.hid.contract_violations(), 3);
}

TEST(Record, EnumerationListsWhatHidapiWould) {
    sim::HidUnit unit = sim::dongle(SOLMERE, 0x0002, "S", 70, 1);
    // Two usage pages make two interfaces, and the enumeration gives each its own entry with its
    // own path.
    unit.usage_pages = {0x0001, 0xFF00};
    SimBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1), unit});
    EXPECT_EQ(bench.hid.hid_enumerate(0x1234, SOLMERE), nullptr);  // another vendor
    hid_device_info* list = bench.hid.hid_enumerate(0x4B7C, SOLMERE);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    // The path takes the unit's index on the bench, then the interface's. The Dravik is unit 0, so
    // the dongle is unit 1.
    EXPECT_EQ(std::string(list->path), bench.hid.path_of(1, 0));
    EXPECT_EQ(list->usage_page, 0x0001);
    EXPECT_EQ(std::string(list->next->path), bench.hid.path_of(1, 1));
    EXPECT_EQ(list->next->usage_page, 0xFF00);
    EXPECT_EQ(list->next->release_number, 2);
    EXPECT_EQ(list->product_id, SOLMERE);
    bench.hid.hid_free_enumeration(list);
    // One entry per call, not per interface listed; the call for the other vendor, which found
    // nothing, counts too.
    EXPECT_THAT(bench.hid.enumerated_product_ids(), ElementsAre(SOLMERE, SOLMERE));
}

TEST(Record, TheLatestSimulatorIsTheLibraryUntilItEnds) {
    sim::HidSimulator outer({sim::dravik(DRAVIK_USB, "OUTER", 70, 1)});
    {
        // Has no units, so an empty search shows that the call came here and not to the outer
        // simulator.
        const sim::HidSimulator inner;
        EXPECT_TRUE(hidlink::find_devices_by_PID(DRAVIK_USB).empty());
        EXPECT_EQ(outer.count(HidCallKind::Enumerate), 0U);
    }
    EXPECT_EQ(hidlink::find_devices_by_PID(DRAVIK_USB).size(), 1U);
    // Only the search made after the inner simulator ended is counted; the earlier one never
    // reached this record.
    EXPECT_EQ(outer.count(HidCallKind::Enumerate), 1U);
}

}  // namespace
