/*
 * Keeps one simulated unit recognisable while it moves between the HID simulator and a bootloader
 * port. Each unit has a life, an index into `lives_`, whose stretches say where it was and from
 * which HID call on. A reboot command reaches `enter_bootloader`, which swaps the HID unit for a
 * port and stores what the unit will become; `restart_reset_units` later turns a started port back
 * into a HID unit through `start_application` and `attach_unit`. The maps from HID index and port
 * name to lives must change together with the simulators, since `received` rebuilds a unit's
 * traffic from the stretches alone.
 */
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
    // A unit without a serial gets an empty one on its port; `add_bootloader` maps an empty serial
    // back to no value.
    const std::string serial = identity.serial.value_or("");
    BootUnit boot = dravik_class ? dravik_bootloader(serial, "", identity.hw_id)
                                 : solmere_bootloader(serial, "", identity.hw_id);
    boot.application_whole = true;  // it left a running application
    return boot;
}

}  // namespace

Desk::Desk() {
    // The callback captures `this`, so the desk has to stay at the same address for as long as
    // `hid` can call it. Other reboot kinds change nothing here.
    hid.on_command = [this](const UnitCommand& command) {
        if (command.kind == RebootKind::ToBootloader) {
            enter_bootloader(command);
        }
    };
}

std::size_t Desk::new_life(std::optional<std::string> serial) {
    // Lives are only appended, so an index handed out stays valid after the unit is unplugged.
    lives_.push_back({std::move(serial), {}});
    return lives_.size() - 1;
}

// The life goes on somewhere else: where it was ends now.
void Desk::begin_stretch(std::size_t life, std::optional<std::size_t> hid_index, bool linked,
                         const std::string& port) {
    auto& stretches = lives_.at(life).stretches;
    if (!stretches.empty()) {
        // Both bounds are counts of HID calls, forming a half-open range: with 5 calls recorded,
        // the old stretch ends before call 5 and the new one starts at call 5, so no call falls
        // into both.
        stretches.back().end_call = hid.calls().size();
    }
    stretches.push_back({hid_index, linked, port, hid.calls().size(), std::nullopt});
}

// The life on a HID index; a unit attached to the simulator behind the desk's back gets one.
std::size_t Desk::life_on_hid(std::size_t index, bool linked) {
    auto& lives = linked ? linked_life_ : own_life_;
    if (const auto found = lives.find(index); found != lives.end()) {
        return found->second;
    }
    const HidUnit& unit = hid.unit(index);
    const std::size_t life =
        new_life(linked ? unit.linked.value_or(DravikIdentity{}).serial : unit.own.serial);
    // A life made on demand starts at the present call count, so calls recorded before this lookup
    // are not part of it.
    begin_stretch(life, index, linked, {});
    lives[index] = life;
    return life;
}

// The Dravik on a dongle's link leaves it: its life goes with it.
std::optional<std::size_t> Desk::take_linked_life(std::size_t index) {
    // Has to run while the unit still carries its link; once `linked` is reset, this returns no
    // value and the life would not be carried on.
    if (!hid.unit(index).linked) {
        return std::nullopt;
    }
    const std::size_t life = life_on_hid(index, true);
    linked_life_.erase(index);
    return life;
}

std::size_t Desk::attach_unit(HidUnit unit, std::optional<std::size_t> own,
                              std::optional<std::size_t> linked) {
    // Both serials and the link flag are copied out first because `unit` is moved into the
    // simulator below.
    const std::optional<std::string> own_serial = unit.own.serial;
    const std::optional<std::string> linked_serial =
        unit.linked ? unit.linked->serial : std::nullopt;
    const bool has_link = unit.linked.has_value();
    if (!unit.usb_path) {
        unit.usb_path = boot.new_usb_path();  // plugged in at a place of its own, kept
    }
    const std::size_t index = hid.attach(std::move(unit));
    // A given life continues at the new index; without one the unit counts as newly arrived and
    // gets a fresh life.
    const std::size_t life = own ? *own : new_life(own_serial);
    begin_stretch(life, index, false, {});
    own_life_[index] = life;
    if (has_link) {
        const std::size_t on_link = linked ? *linked : new_life(linked_serial);
        begin_stretch(on_link, index, true, {});
        linked_life_[index] = on_link;
    }
    return index;
}

std::string Desk::add_port(const BootUnit& given, HidUnit becomes, PortLives lives) {
    // One place for the unit, in its bootloader and running, however often it moves between them.
    BootUnit port = given;
    // The port's own place wins, then the place of the unit it will become, then a new one.
    // Writing the result to both keeps the unit at one place across resets.
    if (!port.usb_path) {
        port.usb_path = becomes.usb_path ? *becomes.usb_path : boot.new_usb_path();
    }
    becomes.usb_path = port.usb_path;
    std::string device = boot.add_bootloader(port);
    after_reset_.emplace(device, std::move(becomes));
    // Only the unit's own life moves to the port. A linked life waits in `port_lives_` until
    // `attach_unit` resumes it.
    begin_stretch(lives.own, std::nullopt, false, device);
    port_lives_[device] = lives;
    return device;
}

std::size_t Desk::add_running(HidUnit unit) {
    return attach_unit(std::move(unit), std::nullopt, std::nullopt);
}

std::string Desk::add_bootloader(const BootUnit& port, std::optional<HidUnit> becomes) {
    // The serial is the bytes before the first zero, so 'A', '1', 0, 0 gives "A1"; a field without
    // a zero is taken whole.
    const std::string serial(port.unit.begin(), std::find(port.unit.begin(), port.unit.end(), 0));
    if (!becomes) {
        becomes = port.product_id == DRAVIK_BL_PRODUCT_ID
                      ? dravik(PID_DRAVIK_USB, serial, port.hwid, 0)
                      : dongle(PID_SOLMERE, 0x0100, serial, port.hwid, 0);
    }
    PortLives lives{new_life(serial.empty() ? std::nullopt : std::optional(serial)), std::nullopt};
    if (becomes->linked) {
        lives.linked = new_life(becomes->linked->serial);
    }
    return add_port(port, std::move(*becomes), lives);
}

void Desk::present_port(const BootUnit& port, HidUnit becomes, PortLives lives) {
    // The flag is good for one port: it is cleared on use, and the next port appears at once.
    if (hold_back_port_) {
        hold_back_port_ = false;
        held_back_.push_back({port, std::move(becomes), lives});
        return;
    }
    add_port(port, std::move(becomes), lives);
}

void Desk::enter_bootloader(const UnitCommand& command) {
    const HidUnit& unit = hid.unit(command.unit);
    if (command.to_linked_dravik) {
        // The Dravik leaves its dongle's radio link; once programmed it comes back over USB.
        const DravikIdentity linked = unit.linked.value_or(DravikIdentity{});
        // The life is looked up before its entry is erased; the other way round the lookup would
        // start a new life and lose the unit's history. The dongle itself stays attached.
        const std::size_t life = life_on_hid(command.unit, true);
        linked_life_.erase(command.unit);
        present_port(bootloader_of(linked, true),
                     dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp),
                     {life, std::nullopt});
        return;
    }
    HidUnit becomes = unit;
    // The faults are this run's knobs on the HID side, not the unit's: it comes back without.
    becomes.faults = HidFaults{};
    const PortLives lives{life_on_hid(command.unit, false), take_linked_life(command.unit)};
    // Its bootloader is the same device at the same place on the hub.
    BootUnit port = bootloader_of(becomes.own, is_dravik_pid(becomes.product_id));
    port.usb_path = unit.usb_path;
    present_port(port, becomes, lives);
}

// A unit started on a reset or a power cycle runs the build of the image it holds.
void Desk::start_application(const std::string& device, const PortRecord& record) {
    // The unit and its lives are copied out because the entries are erased before `attach_unit`
    // needs them.
    HidUnit unit = after_reset_.at(device);
    const PortLives lives = port_lives_.at(device);
    const bool dravik_class = is_dravik_pid(unit.product_id);
    const auto& own = dravik_class ? dravik_image : solmere_image;
    // An image counts as foreign only if something was programmed, an expected image is set and
    // the two differ. Such a unit is noted in `foreign_`, its port goes away and it does not come
    // back on HID.
    const bool foreign = record.programmed && own && record.image != *own;
    if (foreign) {
        foreign_.push_back(device);
    }
    boot.unplug(device);
    port_lives_.erase(device);
    after_reset_.erase(device);  // last: `device` may be one of its keys
    if (foreign) {
        return;
    }
    // A unit that starts without having been programmed keeps its earlier build timestamp.
    if (record.programmed) {
        unit.own.build_timestamp = dravik_class ? dravik_ts_after_update : solmere_ts_after_update;
    }
    attach_unit(std::move(unit), lives.own, lives.linked);
}

void Desk::restart_reset_units() {
    // The names are collected first because `start_application` erases from `after_reset_` and,
    // through it, would invalidate a loop over the map.
    std::vector<std::string> devices;
    for (const auto& [device, unit] : after_reset_) {
        devices.push_back(device);
    }
    for (const std::string& device : devices) {
        const PortRecord record = boot.record(device);
        // Started units leave for HID, units reset without starting stay in the bootloader on the
        // same port, and ports with neither are left alone.
        if (record.started) {
            start_application(device, record);
        } else if (record.reset) {
            boot.restart(device);
        }
    }
    // Held-back ports join after the loop, so this pass does not restart them. A hold that no port
    // used up is dropped as well.
    present_held_back_ports();
    hold_back_port_ = false;
}

void Desk::present_held_back_ports() {
    for (auto& held : held_back_) {
        // Goes straight to `add_port`, since `present_port` could hold the port back again.
        add_port(held.port, std::move(held.becomes), held.lives);
    }
    held_back_.clear();
}

void Desk::power_cycle_running(std::size_t index) {
    // The copy and both lives are taken before the unplug, because the life lookups read the unit
    // at this index. It comes back under the index that `attach_unit` returns, so the old entry is
    // erased.
    HidUnit unit = hid.unit(index);
    const std::size_t own = life_on_hid(index, false);
    const std::optional<std::size_t> linked = take_linked_life(index);
    hid.unplug(index);
    own_life_.erase(index);
    attach_unit(std::move(unit), own, linked);
}

void Desk::power_cycle_bootloader(const std::string& device) {
    const PortRecord record = boot.record(device);
    BootUnit port = boot.unit(device);
    // With a whole application the unit boots into it. Otherwise the bootloader comes up as a new
    // port at the same USB place, with the same lives and without its faults.
    if (port.application_whole) {
        start_application(device, record);
        return;
    }
    HidUnit becomes = after_reset_.at(device);
    const PortLives lives = port_lives_.at(device);
    boot.unplug(device);
    port_lives_.erase(device);
    after_reset_.erase(device);  // last: `device` may be one of its keys
    port.faults.clear();
    add_port(port, std::move(becomes), lives);
}

void Desk::unplug_bootloader(const std::string& device) {
    boot.unplug(device);
    port_lives_.erase(device);
    after_reset_.erase(device);  // last: `device` may be one of its keys
}

void Desk::move_to_usb(std::size_t index) {
    HidUnit& unit = hid.unit(index);
    if (unit.linked) {
        const DravikIdentity linked = *unit.linked;
        // Taken before the link is reset, because `take_linked_life` finds a life only while the
        // link exists.
        const std::optional<std::size_t> life = take_linked_life(index);
        hid.unit(index).linked.reset();
        attach_unit(dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp),
                    life, std::nullopt);
        return;
    }
    // A Dravik on its other product id is unplugged and attached again under the USB one,
    // continuing its life; any other unit without a link is left as it is.
    if (unit.product_id == PID_DRAVIK_BLE) {
        HidUnit moved = unit;
        moved.product_id = PID_DRAVIK_USB;
        const std::size_t own = life_on_hid(index, false);
        hid.unplug(index);
        own_life_.erase(index);
        attach_unit(std::move(moved), own, std::nullopt);
    }
}

void Desk::move_waiting_links_to_usb() {
    // Works on references so that the waiting dongle loses its link for good: after its reset it
    // comes back alone, and the Dravik's life is not started a second time.
    const auto move = [this](HidUnit& dongle, PortLives& lives) {
        if (dongle.linked) {
            const DravikIdentity linked = *dongle.linked;
            dongle.linked.reset();
            attach_unit(dravik(PID_DRAVIK_USB, linked.serial, linked.hw_id, linked.build_timestamp),
                        lives.linked, std::nullopt);
            lives.linked.reset();
        }
    };
    for (auto& [device, becomes] : after_reset_) {
        move(becomes, port_lives_.at(device));
    }
    for (auto& held : held_back_) {
        move(held.becomes, held.lives);
    }
}

std::vector<Received> Desk::received(std::size_t life) const {
    std::vector<Received> got;
    for (const Stretch& stretch : lives_.at(life).stretches) {
        if (stretch.hid) {
            const auto& calls = hid.calls();
            // A stretch still open runs to the latest call. With `first_call` 3 and `end_call` 7,
            // calls 3 to 6 are looked at.
            const std::size_t end = stretch.end_call.value_or(calls.size());
            for (std::size_t i = stretch.first_call; i < end; ++i) {
                const HidCall& call = calls[i];
                // Only successful sends count, and `to_linked` separates a dongle's own traffic
                // from that of the Dravik on its link, as both share one index.
                if (call.kind == HidCallKind::Send && call.result >= 0 &&
                    call.unit == *stretch.hid && call.to_linked == stretch.linked) {
                    got.push_back({Received::Link::hid, call.data});
                }
            }
            continue;
        }
        // A port stretch takes in all the port's requests, without call bounds.
        for (const Bytes& request : boot.requests(stretch.port)) {
            got.push_back({Received::Link::bootloader, request});
        }
    }
    return got;
}

std::optional<std::string> Desk::serial_of(std::size_t life) const {
    return lives_.at(life).serial;
}

}  // namespace sim
