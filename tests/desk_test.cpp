// The desk across runs: a unit starts only a whole application, keeps what its flash holds
// through resets and power cycles, and takes the physical events that the soak draws on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    DeskRun run(0.3);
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
            EXPECT_EQ(running_unit(run.desk)->faults.unplugged_at_send, 0);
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
        ASSERT_EQ(running_unit(run.desk)->own.build_timestamp, OLD_TS);
        EXPECT_EQ(run.run({"--update-by-serial", "DRV0001"}).status, 0);
        run.desk.restart_reset_units();
        EXPECT_EQ(running_unit(run.desk)->own.build_timestamp, DRAVIK_TS);
    }
}

}  // namespace
