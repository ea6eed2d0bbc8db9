#include "inventory/lookup.hpp"

#include "hidlink/protocol.hpp"
#include "platform/usb_path.hpp"

namespace inventory {
namespace {

// Opens the interfaces of every kind on the routes, all before any query, joined route by route
// and within a route in row order; each handle with its kind's class. `updated_only` keeps to the
// kinds that an update sends into their bootloader.
std::vector<FoundDevice> open_all(std::initializer_list<Route> routes, bool updated_only) {
    std::vector<FoundDevice> handles;
    for (const Route route : routes) {
        for (const auto& kind : UNIT_KINDS) {
            if (kind.route != route || (updated_only && !kind.update_line)) {
                continue;
            }
            for (auto& device : hidlink::find_devices_by_PID(kind.product_id.value_or(0))) {
                handles.push_back(FoundDevice{kind.device_class, std::move(device)});
            }
        }
    }
    return handles;
}

// Whether the interface is to be asked: every one, or those at `usb_path`.
bool at_place(const FoundDevice& found, const std::optional<std::string>& usb_path) {
    return !usb_path || platform::usb_port_path_of_hid(found.handle.path()) == usb_path;
}

}  // namespace

std::optional<FoundDevice> find_dravik_device_by_serial_number(
    const std::string& serial, const std::optional<std::string>& usb_path) {
    // A running Dravik answers on its own interfaces and, linked, on every dongle's.
    auto handles = open_all({Route::dravik_hid, Route::dongle_hid}, false);
    for (auto& found : handles) {
        if (!at_place(found, usb_path)) {
            continue;
        }
        hidlink::StrAttribute answer;
        try {
            answer = hidlink::get_serial_dravik(found.handle);
        } catch (const hidlink::HidError&) {
            continue;
        }
        if (answer == serial) {
            return FoundDevice{k_EDeviceClass_Dravik, std::move(found.handle)};
        }
    }
    return std::nullopt;
}

std::optional<FoundDevice> find_attached_device_by_serial_number(
    const std::string& serial, const std::optional<std::string>& usb_path) {
    const auto first_answering = [&](std::vector<FoundDevice> handles,
                                     auto query) -> std::optional<FoundDevice> {
        for (auto& found : handles) {
            if (!at_place(found, usb_path)) {
                continue;
            }
            bool match = false;
            // 0: the interface is known by its path alone in what is noted of it.
            hidlink::query_or_pass_over(found.handle, 0,
                                        [&] { match = query(found.handle) == serial; });
            if (match) {
                return std::move(found);
            }
        }
        return std::nullopt;
    };
    if (auto found = first_answering(open_all({Route::dravik_hid}, true), [](auto& handle) {
            return hidlink::get_serial_dravik(handle);
        })) {
        return found;
    }
    return first_answering(open_all({Route::dongle_hid}, true),
                           [](auto& handle) { return hidlink::get_serial_dongle(handle); });
}

}  // namespace inventory
