#include <algorithm>
#include <filesystem>
#include <string_view>

#include "platform/serial_linux.hpp"
#include "platform/usb_path.hpp"

namespace platform {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A USB interface as the kernel names it: the device's port path, its configuration and the
// interface's number ("1-1.4.2:1.0"), whose port path it gives. The libusb build of the HID
// library lists interfaces so.
std::optional<std::string> port_of_interface(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view port = name.substr(0, colon);
    const std::string_view interface = name.substr(colon + 1);
    const auto dash = port.find('-');
    const auto dot = interface.find('.');
    if (dash == std::string_view::npos || !all_digits(port.substr(0, dash)) ||
        dot == std::string_view::npos || !all_digits(interface.substr(0, dot)) ||
        !all_digits(interface.substr(dot + 1))) {
        return std::nullopt;
    }
    const std::string_view hubs = port.substr(dash + 1);
    if (hubs.empty() || !std::all_of(hubs.begin(), hubs.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::nullopt;
    }
    return std::string(port);
}

}  // namespace

std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path) {
    if (auto port = port_of_interface(hid_path)) {
        return port;
    }
    // The hidraw build lists the device node: its sysfs entry sits under the USB interface.
    const auto slash = hid_path.rfind('/');
    const std::string name = hid_path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.rfind("hidraw", 0) != 0) {
        return std::nullopt;
    }
    std::error_code error;
    const std::filesystem::path device = std::filesystem::canonical(
        std::filesystem::path(serial_roots().sys) / "class" / "hidraw" / name / "device", error);
    if (error) {
        return std::nullopt;
    }
    for (std::filesystem::path dir = device; dir.has_filename(); dir = dir.parent_path()) {
        if (auto port = port_of_interface(dir.filename().string())) {
            return port;
        }
    }
    return std::nullopt;
}

}  // namespace platform
