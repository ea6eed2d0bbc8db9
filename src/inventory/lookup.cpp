#include "inventory/lookup.hpp"

#include <iterator>

#include "hidlink/protocol.hpp"

namespace inventory {
namespace {

using hidlink::MyHidDevice;

// Opens the interfaces of every product ID, all before any query, joined in the order given.
std::vector<MyHidDevice> open_all(std::initializer_list<std::uint16_t> pids) {
    std::vector<MyHidDevice> handles;
    for (const std::uint16_t pid : pids) {
        auto found = hidlink::find_devices_by_PID(pid);
        handles.insert(handles.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
    }
    return handles;
}

}  // namespace

std::optional<FoundDevice> find_dravik_device_by_serial_number(const std::string& serial) {
    auto handles = open_all({hidlink::PID_DRAVIK_USB, hidlink::PID_DRAVIK_BLE, hidlink::PID_SOLMERE,
                             hidlink::PID_WISPEN});
    for (auto& device : handles) {
        hidlink::StrAttribute found;
        try {
            found = hidlink::get_serial_dravik(device);
        } catch (const hidlink::HidError&) {
            continue;
        }
        if (found == serial) {
            return FoundDevice{k_EDeviceClass_Dravik, std::move(device)};
        }
    }
    return std::nullopt;
}

std::optional<FoundDevice> find_attached_device_by_serial_number(const std::string& serial) {
    for (auto& device : hidlink::find_devices_by_PID(hidlink::PID_DRAVIK_USB)) {
        if (hidlink::get_serial_dravik(device) == serial) {
            return FoundDevice{k_EDeviceClass_Dravik, std::move(device)};
        }
    }
    for (auto& device : open_all({hidlink::PID_SOLMERE, hidlink::PID_WISPEN})) {
        if (hidlink::get_serial_dongle(device) == serial) {
            return FoundDevice{k_EDeviceClass_Solmere, std::move(device)};
        }
    }
    return std::nullopt;
}

}  // namespace inventory
