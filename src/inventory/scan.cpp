#include "inventory/scan.hpp"

#include <iterator>
#include <set>

#include "bootlink/info.hpp"
#include "hidlink/device.hpp"
#include "hidlink/protocol.hpp"
#include "platform/serial.hpp"
#include "platform/usb_path.hpp"

namespace inventory {
namespace {

using hidlink::MyHidDevice;

struct ScanContext {
    std::uint32_t new_dravik_ts;
    std::uint32_t new_solmere_ts;
    bool updateable_only;
    std::vector<UnitRecord>& list;
    const PortGate& gate;
    // Every running unit, at the build passed or not, each with the USB port path of its
    // interface.
    bool every_build = false;

    [[nodiscard]] std::uint32_t timestamp_for(EDeviceType type) const {
        switch (firmware_of(get_device_class(type))) {
            case Firmware::dravik:
                return new_dravik_ts;
            case Firmware::solmere:
                return new_solmere_ts;
        }
        return new_dravik_ts;
    }

    [[nodiscard]] bool lists(const UnitKind& kind) const {
        return !updateable_only || kind.update_line.has_value();
    }

    // A running unit is listed when its firmware differs from the one passed (or whatever its
    // firmware, for a scan of every build) and its hardware is recent enough.
    void list_running(EDeviceType type, const SerialNumber& serial,
                      std::pair<std::uint32_t, std::uint32_t> hw_and_ts,
                      const MyHidDevice& device) const {
        const auto [hardware_id, build_ts] = hw_and_ts;
        if ((every_build || build_ts != timestamp_for(type)) && hardware_id >= min_hw_id) {
            auto& record = list.emplace_back(
                make_unit_record(type, hardware_id, serial, build_ts, timestamp_for(type)));
            if (every_build) {
                record.usb_path = platform::usb_port_path_of_hid(device.path());
            }
        }
    }

    // A port is taken by the first bootloader kind whose IDs it carries, and by no other.
    static std::optional<UnitKind> bootloader_kind_of(const platform::PortInfo& port) {
        for (const auto& kind : UNIT_KINDS) {
            if (kind.route == Route::bootloader &&
                bootlink::is_bl_port(port, VENDOR_ID, kind.product_id.value_or(0))) {
                return kind;
            }
        }
        return std::nullopt;
    }

    void list_bootloader_units() const {
        for (const auto& port : gate.ports()) {
            const auto kind = bootloader_kind_of(port);
            if (!kind || !gate.take(port.device)) {
                continue;
            }
            // A port whose provisioning record is bad gives no unit; the gate is told why.
            std::optional<bootlink::BootloaderInfo> info;
            gate.ask(port.device, [&] {
                info = bootlink::get_info_from_bootloader(
                    port.device, [&](const unit::Failure& note) { gate.note(note); });
            });
            gate.give_back(port.device);
            if (info) {
                gate.tell(port.device, info->unit_serial);
            }
            if (info && info->hwid >= min_hw_id) {
                list.push_back(make_unit_record(kind->type, info->hwid, info->unit_serial, 0,
                                                timestamp_for(kind->type)));
                list.back().usb_path = platform::usb_port_path_of_port(port);
            }
        }
    }

    void list_draviks(const UnitKind& kind) const {
        const std::uint16_t pid = kind.product_id.value_or(0);
        for (auto& device : hidlink::find_devices_by_PID(pid)) {
            hidlink::query_or_pass_over(device, pid, [&] {
                const auto serial = hidlink::get_serial_dravik(device);
                list_running(kind.type, serial, hidlink::get_build_ts_dravik(device), device);
            });
        }
    }

    // A Dravik linked over the radio answers the Dravik queries on its dongle's interface; a
    // dongle with no linked Dravik fails the serial query, and is passed over here.
    void list_linked_draviks(std::vector<MyHidDevice>& dongles, EDeviceType type) const {
        for (auto& device : dongles) {
            SerialNumber serial;
            try {
                serial = hidlink::get_serial_dravik(device);
            } catch (const hidlink::HidError&) {
                continue;
            }
            list_running(type, serial, hidlink::get_build_ts_dravik(device), device);
        }
    }

    // A dongle presents several interfaces that report the same serial; the first one decides.
    void list_dongles(std::vector<MyHidDevice>& dongles, const UnitKind& kind) const {
        std::set<SerialNumber> seen;
        for (auto& device : dongles) {
            hidlink::query_or_pass_over(device, kind.product_id.value_or(0), [&] {
                const auto serial = hidlink::get_serial_dongle(device);
                if (seen.insert(serial).second) {
                    list_running(kind.type, serial, hidlink::get_build_ts_dongle(device), device);
                }
            });
        }
    }
};

// The interfaces of one dongle kind, opened before any dongle is asked.
struct DongleInterfaces {
    UnitKind kind;
    std::vector<MyHidDevice> devices;
};

}  // namespace

InventoryReport find_units_for_update(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      bool updateable_only, const PortGate& gate) {
    InventoryReport report = find_bootloader_units(new_dravik_ts, new_solmere_ts, gate);
    auto running = find_running_units(new_dravik_ts, new_solmere_ts, updateable_only);
    report.updates_available.insert(report.updates_available.end(),
                                    std::make_move_iterator(running.updates_available.begin()),
                                    std::make_move_iterator(running.updates_available.end()));
    return report;
}

InventoryReport find_bootloader_units(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      const PortGate& gate) {
    InventoryReport report;
    const ScanContext scan{new_dravik_ts, new_solmere_ts, false, report.updates_available, gate};
    scan.list_bootloader_units();
    return report;
}

namespace {

InventoryReport scan_running(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                             bool updateable_only, bool every_build) {
    InventoryReport report;
    const PortGate no_ports;
    const ScanContext scan{new_dravik_ts, new_solmere_ts, updateable_only, report.updates_available,
                           no_ports,      every_build};
    for (const auto& kind : UNIT_KINDS) {
        if (kind.route == Route::dravik_hid && scan.lists(kind)) {
            scan.list_draviks(kind);
        }
    }
    // Every dongle kind is enumerated first: the linked Draviks are asked on all of them before
    // the dongles themselves are.
    std::vector<DongleInterfaces> dongles;
    for (const auto& kind : UNIT_KINDS) {
        if (kind.route == Route::dongle_hid) {
            dongles.push_back({kind, hidlink::find_devices_by_PID(kind.product_id.value_or(0))});
        }
    }
    for (const auto& kind : UNIT_KINDS) {
        if (kind.route == Route::radio_link && scan.lists(kind)) {
            for (auto& dongle : dongles) {
                scan.list_linked_draviks(dongle.devices, kind.type);
            }
        }
    }
    for (auto& dongle : dongles) {
        if (scan.lists(dongle.kind)) {
            scan.list_dongles(dongle.devices, dongle.kind);
        }
    }
    // The last kind opened is closed first, as a captured run has it.
    while (!dongles.empty()) {
        dongles.pop_back();
    }
    return report;
}

}  // namespace

InventoryReport find_running_units(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                   bool updateable_only) {
    return scan_running(new_dravik_ts, new_solmere_ts, updateable_only, false);
}

InventoryReport find_every_running_unit(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts) {
    return scan_running(new_dravik_ts, new_solmere_ts, false, true);
}

}  // namespace inventory
