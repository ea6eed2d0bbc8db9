#include "platform/usb_path.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace platform {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One element of a location path: "USB(4)" is the name USB and the argument 4.
struct LocationElement {
    std::string_view name;
    std::string_view argument;
};

std::optional<LocationElement> location_element(std::string_view text) {
    const auto open = text.find('(');
    if (open == 0 || open == std::string_view::npos || text.back() != ')') {
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, open);
    const std::string_view argument = text.substr(open + 1, text.size() - open - 2);
    const bool name_ok = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // Printable ASCII only, and none of the characters that end a word of a port's listing.
    const bool argument_ok = std::all_of(argument.begin(), argument.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '(' && c != ')' && c != '#' && c != ':';
    });
    if (!name_ok || !argument_ok) {
        return std::nullopt;
    }
    return LocationElement{name, argument};
}

}  // namespace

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

std::optional<std::string> usb_device_of_location_path(std::string_view path) {
    std::vector<LocationElement> elements;
    std::vector<std::size_t> ends;  // where each element ends in `path`
    std::size_t start = 0;
    for (;;) {
        const auto hash = path.find('#', start);
        const auto element = location_element(path.substr(
            start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
        if (!element) {
            return std::nullopt;
        }
        elements.push_back(*element);
        if (hash == std::string_view::npos) {
            ends.push_back(path.size());
            break;
        }
        ends.push_back(hash);
        start = hash + 1;
    }
    // A composite device's interface stands one step below the device.
    std::size_t device = elements.size() - 1;
    if (elements[device].name == "USBMI" && all_digits(elements[device].argument)) {
        if (device == 0) {
            return std::nullopt;
        }
        --device;
    }
    // A USB port is on a root hub, never the first element.
    if (device == 0 || elements[device].name != "USB" || !all_digits(elements[device].argument)) {
        return std::nullopt;
    }
    return std::string(path.substr(0, ends[device]));
}

}  // namespace platform
