#include "platform/usb_path.hpp"

#include <string_view>

namespace platform {

std::optional<std::string> usb_port_path_of_port(const PortInfo& port) {
    constexpr std::string_view KEY = "LOCATION=";
    const auto at = port.hwid.find(KEY);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string location = port.hwid.substr(at + KEY.size());
    location = location.substr(0, location.find(' '));
    // A Linux location names the interface after the device's path ("1-1.4.2:1.0"): the unit's
    // HID interface and its bootloader's port are interfaces of the one device at one place.
    if (const auto colon = location.find(':'); colon != std::string::npos) {
        location.resize(colon);
    }
    if (location.empty()) {
        return std::nullopt;
    }
    return location;
}

}  // namespace platform
