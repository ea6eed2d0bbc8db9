#include "inventory/scan.hpp"

#include <set>

#include "bootlink/info.hpp"
#include "hidlink/device.hpp"
#include "hidlink/protocol.hpp"
#include "platform/serial.hpp"

namespace inventory {
namespace {

using hidlink::MyHidDevice;

struct ScanContext {
    std::uint32_t new_dravik_ts;
    std::uint32_t new_solmere_ts;
    std::vector<UnitRecord>& list;

    [[nodiscard]] std::uint32_t timestamp_for(EDeviceType type) const {
        return get_device_class(type) == k_EDeviceClass_Dravik ? new_dravik_ts : new_solmere_ts;
    }

    // A running unit is listed when its firmware differs from the one passed and its hardware
    // is recent enough.
    void list_running(EDeviceType type, const SerialNumber& serial,
                      std::pair<std::uint32_t, std::uint32_t> hw_and_ts) const {
        const auto [hardware_id, build_ts] = hw_and_ts;
        if (build_ts != timestamp_for(type) && hardware_id >= min_hw_id) {
            list.push_back(
                make_unit_record(type, hardware_id, serial, build_ts, timestamp_for(type)));
        }
    }

    void list_bootloader_units() const {
        for (const auto& port : platform::list_serial_ports()) {
            EDeviceType type = k_EDeviceType_Dravik_BL;
            if (bootlink::is_dravik_bl_port(port)) {
                type = k_EDeviceType_Dravik_BL;
            } else if (bootlink::is_solmere_bl_port(port)) {
                type = k_EDeviceType_Solmere_BL;
            } else {
                continue;
            }
            // A port whose provisioning record is bad has had its line printed; it gives no unit.
            const auto info = bootlink::get_info_from_bootloader(port.device);
            if (info && info->hwid >= min_hw_id) {
                list.push_back(
                    make_unit_record(type, info->hwid, info->unit_serial, 0, timestamp_for(type)));
            }
        }
    }

    void list_draviks(std::uint16_t pid, EDeviceType type) const {
        for (auto& device : hidlink::find_devices_by_PID(pid)) {
            const auto serial = hidlink::get_serial_dravik(device);
            list_running(type, serial, hidlink::get_build_ts_dravik(device));
        }
    }

    // A Dravik linked over the radio answers the Dravik queries on its dongle's interface; a
    // dongle with no linked Dravik fails the serial query, and is passed over here.
    void list_linked_draviks(std::vector<MyHidDevice>& dongles) const {
        for (auto& device : dongles) {
            SerialNumber serial;
            try {
                serial = hidlink::get_serial_dravik(device);
            } catch (const hidlink::HidError&) {
                continue;
            }
            list_running(k_EDeviceType_Dravik_ESB, serial, hidlink::get_build_ts_dravik(device));
        }
    }

    // A dongle presents several interfaces that report the same serial; the first one decides.
    void list_dongles(std::vector<MyHidDevice>& dongles, EDeviceType type) const {
        std::set<SerialNumber> seen;
        for (auto& device : dongles) {
            const auto serial = hidlink::get_serial_dongle(device);
            if (!seen.insert(serial).second) {
                continue;
            }
            list_running(type, serial, hidlink::get_build_ts_dongle(device));
        }
    }
};

}  // namespace

InventoryReport find_units_for_update(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      bool updateable_only) {
    InventoryReport report;
    const ScanContext scan{new_dravik_ts, new_solmere_ts, report.updates_available};
    scan.list_bootloader_units();
    scan.list_draviks(hidlink::PID_DRAVIK_USB, k_EDeviceType_Dravik_USB);
    if (!updateable_only) {
        scan.list_draviks(hidlink::PID_DRAVIK_BLE, k_EDeviceType_Dravik_BLE);
    }
    auto solmere = hidlink::find_devices_by_PID(hidlink::PID_SOLMERE);
    auto wispen = hidlink::find_devices_by_PID(hidlink::PID_WISPEN);
    if (!updateable_only) {
        scan.list_linked_draviks(solmere);
        scan.list_linked_draviks(wispen);
    }
    scan.list_dongles(solmere, k_EDeviceType_Solmere_USB);
    scan.list_dongles(wispen, k_EDeviceType_Wispen_USB);
    return report;
}

}  // namespace inventory
