// The desk across runs: a unit starts only a whole application, keeps what its flash holds
// through resets and power cycles, and takes the physical events that the soak draws on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "program_support.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using testing::Contains;
using testing::IsEmpty;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::DRAVIK_TS;

constexpr std::uint32_t OLD_TS = 0x5F001122;
constexpr std::size_t IMAGE_BYTES = 70000;  // three chunks

// The one unit running on the HID side, if any.
std::optional<sim::HidUnit> running_unit(sim::Desk& desk) {
    std::optional<sim::HidUnit> found;
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        if (desk.hid.attached(i)) {
            EXPECT_FALSE(found) << "more than one unit running";
            found = desk.hid.unit(i);
        }
    }
    return found;
}

struct AcrossRuns {
    const char* name;
    std::optional<sim::Fault> fault;  // on the unit's bootloader, for the first run
    bool power_cycle;                 // the unit is unplugged and plugged back after that run
    bool runs_new_build;              // afterwards: running the configured build
    bool stays_in_bootloader;         // afterwards: else running its old build
};

class DeskAcrossRuns : public testing::TestWithParam<AcrossRuns> {};

// A Dravik over USB is updated once, with the fault; what it is afterwards.
TEST_P(DeskAcrossRuns, StartsOnlyAWholeApplication) {
    const auto& c = GetParam();
    // Only a silent unit makes the run wait out the read time-out; every other answer has all the
    // time a loaded machine may need.
    const bool silent = c.fault && c.fault->reply == sim::Reply::silence;
    DeskRun run(silent ? 1.0 : 30.0);
    run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    const auto enter = run.desk.hid.on_command;
    if (c.fault) {
        run.desk.hid.on_command = [&run, &c, enter](const sim::UnitCommand& command) {
            enter(command);
            run.desk.boot.add_fault(run.desk.bootloaders().begin()->first, *c.fault);
        };
    }
    run.run({"--update-all"});
    run.desk.hid.on_command = enter;
    ASSERT_EQ(run.desk.boot.devices().size(), 1U);
    const std::string device = run.desk.boot.devices().front();
    run.desk.boot.clear_faults(device);
    run.desk.restart_reset_units();
    if (c.power_cycle && !run.desk.bootloaders().empty()) {
        run.desk.power_cycle_bootloader(device);
    }

    const auto unit = running_unit(run.desk);
    EXPECT_EQ(run.desk.bootloaders().size(), c.stays_in_bootloader ? 1U : 0U);
    ASSERT_EQ(unit.has_value(), !c.stays_in_bootloader);
    if (unit) {
        EXPECT_EQ(unit->own.build_timestamp, c.runs_new_build ? DRAVIK_TS : OLD_TS);
        EXPECT_EQ(unit->own.serial, "DRV0001");
    }
    // Wherever it stands, the next clean update brings it to the configured build.
    const platform::ScopedReadTimeout patient(30.0);
    EXPECT_EQ(run.run({"--update-all"}).status, 0);
    run.desk.restart_reset_units();
    const auto after = running_unit(run.desk);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->own.build_timestamp, DRAVIK_TS);
    EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeskAcrossRuns,
    testing::Values(
        AcrossRuns{"clean", std::nullopt, false, true, false},
        AcrossRuns{"clean_then_power_cycle", std::nullopt, true, true, false},
        // Refused before anything was erased: the old application is still whole.
        AcrossRuns{"erase_refused_then_power_cycle", sim::Fault{BEGIN, 1, sim::Reply::refuse}, true,
                   false, false},
        AcrossRuns{"erase_refused", sim::Fault{BEGIN, 1, sim::Reply::refuse}, false, false, true},
        AcrossRuns{"chunk_refused_then_power_cycle", sim::Fault{DATA, 2, sim::Reply::refuse}, true,
                   false, true},
        AcrossRuns{"power_lost_mid_image", sim::Fault{DATA, 2, sim::Reply::hang_up}, true, false,
                   true},
        AcrossRuns{"end_unanswered_then_power_cycle", sim::Fault{END, 1, sim::Reply::silence}, true,
                   false, true},
        // The end of the image was acknowledged: whole, though the reset went unanswered.
        AcrossRuns{"reset_unanswered", sim::Fault{RESET, 1, sim::Reply::silence}, false, true,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeskAcrossRuns, AWholeImageOfNoBuildOfItsClassIsForeign) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
    // An image that the unit took whole, but that the desk does not know as its class's build.
    run.desk.dravik_image = Bytes{1, 2, 3};
    EXPECT_EQ(run.run({"--update-all"}).status, 0);
    run.desk.restart_reset_units();
    EXPECT_THAT(run.desk.foreign(), Contains(device));
    EXPECT_FALSE(running_unit(run.desk));
}

TEST(DeskEvents, ALostRebootLeavesTheUnitRunning) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
    const auto index =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    run.desk.hid.unit(index).faults.loses_reboot_to_bl = true;
    const auto result = run.run({"--update-by-serial", "DRV0001"});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.lines.back(), "ERROR: No device with serial number: DRV0001 found in BL");
    EXPECT_TRUE(run.desk.hid.attached(index));
    EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
}

TEST(DeskEvents, APortHeldBackAppearsAfterTheRunAndIsUpdatedNextTime) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    run.desk.hold_back_next_port();
    const auto first_run = run.run({"--update-all"});
    EXPECT_EQ(first_run.lines.back(), "ERROR: No device with serial number: DRV0001 found in BL");
    EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
    run.desk.restart_reset_units();
    ASSERT_EQ(run.desk.bootloaders().size(), 1U);
    EXPECT_EQ(run.run({"--update-all"}).status, 0);
    run.desk.restart_reset_units();
    const auto unit = running_unit(run.desk);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->own.build_timestamp, DRAVIK_TS);
}

TEST(DeskEvents, ADravikMovedToUsbLeavesItsDongle) {
    sim::Desk desk;
    auto dongle = sim::dongle(sim::PID_SOLMERE, 2, "SOL1", 70, OLD_TS);
    dongle.linked = sim::DravikIdentity{"DRV0002", 70, OLD_TS};
    const auto at = desk.add_running(dongle);
    const auto ble = desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "DRV0003", 70, OLD_TS));
    desk.move_to_usb(at);
    desk.move_to_usb(ble);
    EXPECT_FALSE(desk.hid.unit(at).linked);
    EXPECT_FALSE(desk.hid.attached(ble));
    ASSERT_EQ(desk.hid.size(), 4U);
    EXPECT_EQ(desk.hid.unit(2).product_id, sim::PID_DRAVIK_USB);
    EXPECT_EQ(desk.hid.unit(2).own.serial, "DRV0002");
    EXPECT_EQ(desk.hid.unit(3).product_id, sim::PID_DRAVIK_USB);
    EXPECT_EQ(desk.hid.unit(3).own.serial, "DRV0003");
}

// A dongle sent into its bootloader by a run that then failed waits there with its link: the
// Dravik linked through it is moved to USB then, not left to come back behind the dongle when
// the dongle starts its new application.
TEST(DeskEvents, ADravikLinkedToAWaitingDongleIsMovedToUsb) {
    DeskRun run;
    run.firmware(testsupport::SOLMERE_FILE, "solmere", IMAGE_BYTES);
    auto dongle = sim::dongle(sim::PID_SOLMERE, 2, "SOL1", 70, OLD_TS);
    dongle.linked = sim::DravikIdentity{"DRV0002", 70, OLD_TS};
    const auto at = run.desk.add_running(dongle);
    run.desk.hold_back_next_port();
    EXPECT_EQ(run.run({"--update-by-serial", "SOL1"}).status, 255);
    run.desk.restart_reset_units();
    ASSERT_EQ(run.desk.bootloaders().size(), 1U);
    EXPECT_FALSE(run.desk.hid.attached(at));

    run.desk.move_waiting_links_to_usb();
    ASSERT_EQ(run.desk.hid.size(), 2U);
    EXPECT_EQ(run.desk.hid.unit(1).product_id, sim::PID_DRAVIK_USB);
    EXPECT_EQ(run.desk.hid.unit(1).own.serial, "DRV0002");
    EXPECT_EQ(run.run({"--update-by-serial", "SOL1"}).status, 0);
    run.desk.restart_reset_units();
    ASSERT_EQ(run.desk.hid.size(), 3U);
    EXPECT_EQ(run.desk.hid.unit(2).product_id, sim::PID_SOLMERE);
    EXPECT_EQ(run.desk.hid.unit(2).own.build_timestamp, testsupport::SOLMERE_TS);
    EXPECT_FALSE(run.desk.hid.unit(2).linked);
}

// The cable pulled at each request that a clean update by serial sends to a running Dravik: the
// run ends at that request with one error line, the unit is off the bus and was never sent into
// its bootloader; plugged back, it runs its old build, and one clean update then brings it up.
// A pull set for a request after the run's last never comes: the unit is updated, and comes back
// from its bootloader without the run's fault.
TEST(DeskEvents, AUnitUnpluggedAtAnyRequestIsUpdatedOncePluggedBack) {
    const auto lay = [](DeskRun& run) {
        run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
        return run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    };
    DeskRun clean;
    lay(clean);
    ASSERT_EQ(clean.run({"--update-by-serial", "DRV0001"}).status, 0);
    const auto requests = static_cast<int>(clean.desk.hid.count(sim::HidCallKind::Send));
    ASSERT_GE(requests, 2);
    for (int at = 1; at <= requests + 1; ++at) {
        SCOPED_TRACE("unplugged at request " + std::to_string(at));
        DeskRun run;
        const auto index = lay(run);
        run.desk.hid.unit(index).faults.unplugged_at_send = at;
        const auto result = run.run({"--update-by-serial", "DRV0001"});
        if (at > requests) {
            EXPECT_EQ(result.status, 0);
            run.desk.restart_reset_units();
            EXPECT_EQ(run.run({"--check-for-updates"}).status, 0);
            const auto updated = running_unit(run.desk);
            ASSERT_TRUE(updated);
            EXPECT_EQ(updated->faults.unplugged_at_send, 0);
            continue;
        }
        EXPECT_EQ(result.status, 255);
        EXPECT_THAT(result.lines.back(), testing::StartsWith("ERROR: "));
        EXPECT_FALSE(run.desk.hid.attached(index));
        EXPECT_TRUE(run.desk.hid.pulled(index));
        EXPECT_THAT(run.desk.bootloaders(), IsEmpty());
        EXPECT_THAT(run.desk.hid.commands(), IsEmpty());

        run.desk.hid.unit(index).faults = sim::HidFaults{};
        run.desk.power_cycle_running(index);
        const auto plugged_back = running_unit(run.desk);
        ASSERT_TRUE(plugged_back);
        EXPECT_EQ(plugged_back->own.build_timestamp, OLD_TS);
        EXPECT_EQ(run.run({"--update-by-serial", "DRV0001"}).status, 0);
        run.desk.restart_reset_units();
        const auto updated = running_unit(run.desk);
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->own.build_timestamp, DRAVIK_TS);
    }
}

// A port held by another program that goes away while held: letting go of it brings back no
// device node.
TEST(DeskEvents, APortThatHasGoneIsNotBroughtBackByLettingGo) {
    sim::Desk desk;
    const std::string device = desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(device)));
    desk.boot.set_openable(device, false);
    desk.unplug_bootloader(device);
    desk.boot.set_openable(device, true);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(device)));
}

// ---------------------------------------------------------------------------------------------
// A unit's life across both links

std::string hex_code(unsigned code, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, " %0*x", digits, code);
    return text;
}

// What a unit received, as one line per stretch on a link: "hid" and its requests' opcodes, or
// "bootloader" and its messages' codes.
std::vector<std::string> stretches(const std::vector<sim::Received>& received) {
    std::vector<std::string> out;
    std::optional<sim::Received::Link> link;
    for (const sim::Received& got : received) {
        if (got.link != link) {
            link = got.link;
            out.emplace_back(got.link == sim::Received::Link::hid ? "hid" : "bootloader");
        }
        const unsigned code = got.link == sim::Received::Link::hid
                                  ? got.data.at(1)
                                  : static_cast<unsigned>(got.data.at(0) | got.data.at(1) << 8);
        out.back() += hex_code(code, got.link == sim::Received::Link::hid ? 2 : 4);
    }
    return out;
}

// A Dravik updated by serial, then asked again: its queries and the reboot into its bootloader,
// its bootloader's messages, then its new build's queries, in one life. The dongle and the Dravik
// on its link are lives of their own, and were sent no command.
TEST(DeskLives, AUnitKeepsWhatItReceivedAcrossBothLinksInOrder) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
    auto dongle = sim::dongle(sim::PID_SOLMERE, 2, "SOL1", 70, DRAVIK_TS);
    dongle.linked = sim::DravikIdentity{"DRV0002", 70, DRAVIK_TS};
    run.desk.add_running(dongle);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    ASSERT_EQ(run.run({"--update-by-serial", "DRV0001"}).status, 0);
    run.desk.restart_reset_units();
    ASSERT_EQ(run.run({"--check-for-updates"}).status, 0);

    ASSERT_EQ(run.desk.lives(), 3U);
    EXPECT_EQ(run.desk.serial_of(0), "SOL1");
    EXPECT_EQ(run.desk.serial_of(1), "DRV0002");
    EXPECT_EQ(run.desk.serial_of(2), "DRV0001");
    const auto updated = stretches(run.desk.received(2));
    ASSERT_EQ(updated.size(), 3U);
    EXPECT_THAT(updated[0], testing::EndsWith(" 90"));  // the reboot into the bootloader, last
    std::string programming = "bootloader";
    for (const std::uint16_t code : programming_codes(1, 3)) {
        programming += hex_code(code, 4);
    }
    EXPECT_EQ(updated[1], programming);
    EXPECT_THAT(updated[2], testing::StartsWith("hid "));
    for (const std::size_t other : {0U, 1U}) {
        const auto got = stretches(run.desk.received(other));
        ASSERT_EQ(got.size(), 1U);
        EXPECT_THAT(got[0], testing::Not(testing::HasSubstr(" 90")));
    }
}

// Prepping the Dravik on a dongle's link: the dongle passes the command on, so the Dravik's life
// holds it and then its bootloader's port; the dongle's own life holds no command.
TEST(DeskLives, TheDravikOnADonglesLinkReceivesWhatTheDonglePassesOn) {
    DeskRun run;
    auto dongle = sim::dongle(sim::PID_SOLMERE, 2, "SOL1", 70, OLD_TS);
    dongle.linked = sim::DravikIdentity{"DRV0002", 70, OLD_TS};
    const auto at = run.desk.add_running(dongle);
    ASSERT_EQ(run.run({"--prep-by-serial", "DRV0002"}).status, 0);
    run.desk.restart_reset_units();
    run.desk.power_cycle_running(at);

    ASSERT_EQ(run.desk.lives(), 2U);
    const auto dravik = stretches(run.desk.received(1));
    ASSERT_EQ(dravik.size(), 1U);  // its bootloader port was never asked anything
    EXPECT_THAT(dravik[0], testing::EndsWith(" 90"));
    for (const sim::Received& got : run.desk.received(0)) {
        EXPECT_NE(got.data.at(1), 0x90);
    }
    // The power cycle gave the dongle a new HID index; its life goes on there.
    const std::size_t before = run.desk.received(0).size();
    ASSERT_EQ(run.run({"--show-all-devices"}).status, 0);
    EXPECT_GT(run.desk.received(0).size(), before);
    EXPECT_EQ(run.desk.lives(), 2U);
}

// A Dravik moved off a dongle's link to USB: what the program asks the dongle's link afterwards
// reaches no one, and is not the Dravik's.
TEST(DeskLives, ADravikMovedOffALinkReceivesOnlyWhatReachesIt) {
    DeskRun run;
    auto dongle = sim::dongle(sim::PID_SOLMERE, 2, "SOL1", 70, OLD_TS);
    dongle.linked = sim::DravikIdentity{"DRV0002", 70, OLD_TS};
    const auto at = run.desk.add_running(dongle);
    ASSERT_EQ(run.run({"--show-all-devices"}).status, 0);
    const std::size_t on_link = run.desk.received(1).size();
    ASSERT_GT(on_link, 0U);

    run.desk.move_to_usb(at);
    const std::size_t usb = run.desk.hid.size() - 1;
    ASSERT_EQ(run.run({"--show-all-devices"}).status, 0);
    EXPECT_EQ(run.desk.received(1).size(),
              on_link + run.desk.hid.sent_to(run.desk.hid.path_of(usb)).size());
    EXPECT_EQ(run.desk.lives(), 2U);
}

}  // namespace
