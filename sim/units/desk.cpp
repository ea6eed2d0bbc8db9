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
    return dravik_class ? dravik_bootloader(serial, "", identity.hw_id)
                        : solmere_bootloader(serial, "", identity.hw_id);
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

void Desk::enter_bootloader(const UnitCommand& command) {
    const HidUnit& unit = hid.unit(command.unit);
    if (command.to_linked_dravik) {
        // The Dravik leaves its dongle's radio link; once programmed it comes back over USB.
        const DravikIdentity linked = unit.linked.value_or(DravikIdentity{});
        HidUnit becomes = dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, 0);
        const std::string device = boot.add_bootloader(bootloader_of(linked, true));
        after_reset_.emplace(device, std::move(becomes));
        return;
    }
    HidUnit becomes = unit;
    const std::string device =
        boot.add_bootloader(bootloader_of(unit.own, is_dravik_pid(unit.product_id)));
    after_reset_.emplace(device, std::move(becomes));
}

void Desk::restart_reset_units() {
    for (auto it = after_reset_.begin(); it != after_reset_.end();) {
        if (!boot.record(it->first).reset) {
            ++it;
            continue;
        }
        HidUnit unit = std::move(it->second);
        unit.own.build_timestamp =
            is_dravik_pid(unit.product_id) ? dravik_ts_after_update : solmere_ts_after_update;
        boot.unplug(it->first);
        hid.attach(std::move(unit));
        it = after_reset_.erase(it);
    }
}

}  // namespace sim
