#include "desk.hpp"

#include <algorithm>

#include "hidlink/device.hpp"

namespace sim {
namespace {

bool is_dravik_pid(std::uint16_t pid) {
    return pid == PID_DRAVIK_USB || pid == PID_DRAVIK_BLE;
}

// The bootloader port a unit presents: its serial and hardware id, on the port of its class.
BootUnit bootloader_of(const DravikIdentity& identity, bool dravik_class) {
    const std::string serial = identity.serial.value_or("");
    BootUnit boot = dravik_class ? dravik_bootloader(serial, "", identity.hw_id)
                                 : solmere_bootloader(serial, "", identity.hw_id);
    boot.application_whole = true;  // it left a running application
    return boot;
}

}  // namespace

Desk::Desk() {
    hid.on_command = [this](const UnitCommand& command) {
        if (command.kind == RebootKind::ToBootloader) {
            enter_bootloader(command);
        }
    };
}

std::size_t Desk::add_running(HidUnit unit) {
    return hid.attach(std::move(unit));
}

std::string Desk::add_bootloader(const BootUnit& port, std::optional<HidUnit> becomes) {
    std::string device = boot.add_bootloader(port);
    if (!becomes) {
        const std::string serial(port.unit.begin(),
                                 std::find(port.unit.begin(), port.unit.end(), 0));
        becomes = port.product_id == DRAVIK_BL_PRODUCT_ID
                      ? dravik(PID_DRAVIK_USB, serial, port.hwid, 0)
                      : dongle(PID_SOLMERE, 0x0100, serial, port.hwid, 0);
    }
    after_reset_.emplace(device, std::move(*becomes));
    return device;
}

void Desk::present_port(const BootUnit& port, HidUnit becomes) {
    if (hold_back_port_) {
        hold_back_port_ = false;
        held_back_.emplace_back(port, std::move(becomes));
        return;
    }
    after_reset_.emplace(boot.add_bootloader(port), std::move(becomes));
}

void Desk::enter_bootloader(const UnitCommand& command) {
    const HidUnit& unit = hid.unit(command.unit);
    if (command.to_linked_dravik) {
        // The Dravik leaves its dongle's radio link; once programmed it comes back over USB.
        const DravikIdentity linked = unit.linked.value_or(DravikIdentity{});
        present_port(bootloader_of(linked, true),
                     dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp));
        return;
    }
    HidUnit becomes = unit;
    // The faults are this run's knobs on the HID side, not the unit's: it comes back without.
    becomes.faults = HidFaults{};
    present_port(bootloader_of(becomes.own, is_dravik_pid(becomes.product_id)), becomes);
}

// A unit started on a reset or a power cycle runs the build of the image it holds.
void Desk::start_application(const std::string& device, const PortRecord& record) {
    HidUnit unit = after_reset_.at(device);
    boot.unplug(device);
    after_reset_.erase(device);
    if (record.programmed) {
        const bool dravik_class = is_dravik_pid(unit.product_id);
        const auto& own = dravik_class ? dravik_image : solmere_image;
        if (own && record.image != *own) {
            foreign_.push_back(device);
            return;
        }
        unit.own.build_timestamp = dravik_class ? dravik_ts_after_update : solmere_ts_after_update;
    }
    hid.attach(std::move(unit));
}

void Desk::restart_reset_units() {
    std::vector<std::string> devices;
    for (const auto& [device, unit] : after_reset_) {
        devices.push_back(device);
    }
    for (const std::string& device : devices) {
        const PortRecord record = boot.record(device);
        if (record.started) {
            start_application(device, record);
        } else if (record.reset) {
            boot.restart(device);
        }
    }
    for (auto& [port, becomes] : held_back_) {
        after_reset_.emplace(boot.add_bootloader(port), std::move(becomes));
    }
    held_back_.clear();
    hold_back_port_ = false;
}

void Desk::power_cycle_running(std::size_t index) {
    HidUnit unit = hid.unit(index);
    hid.unplug(index);
    hid.attach(std::move(unit));
}

void Desk::power_cycle_bootloader(const std::string& device) {
    const PortRecord record = boot.record(device);
    BootUnit port = boot.unit(device);
    if (port.application_whole) {
        start_application(device, record);
        return;
    }
    HidUnit becomes = after_reset_.at(device);
    boot.unplug(device);
    after_reset_.erase(device);
    port.faults.clear();
    after_reset_.emplace(boot.add_bootloader(port), std::move(becomes));
}

void Desk::unplug_bootloader(const std::string& device) {
    boot.unplug(device);
    after_reset_.erase(device);
}

void Desk::move_to_usb(std::size_t index) {
    HidUnit& unit = hid.unit(index);
    if (unit.linked) {
        const DravikIdentity linked = *unit.linked;
        unit.linked.reset();
        hid.attach(dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp));
        return;
    }
    if (unit.product_id == PID_DRAVIK_BLE) {
        HidUnit moved = unit;
        moved.product_id = PID_DRAVIK_USB;
        hid.unplug(index);
        hid.attach(std::move(moved));
    }
}

void Desk::move_waiting_links_to_usb() {
    const auto move = [this](HidUnit& dongle) {
        if (dongle.linked) {
            const DravikIdentity linked = *dongle.linked;
            dongle.linked.reset();
            hid.attach(dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp));
        }
    };
    for (auto& [device, becomes] : after_reset_) {
        move(becomes);
    }
    for (auto& [port, becomes] : held_back_) {
        move(becomes);
    }
}

}  // namespace sim
