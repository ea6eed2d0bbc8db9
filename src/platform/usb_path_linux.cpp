#include <filesystem>
#include <regex>

#include "platform/serial_linux.hpp"
#include "platform/usb_path.hpp"

namespace platform {
namespace {

// A USB interface as the kernel names it: the device's port path, its configuration and the
// interface's number ("1-1.4.2:1.0"). The libusb build of the HID library lists interfaces so.
const std::regex& usb_interface_name() {
    static const std::regex name(R"(^([0-9]+-[0-9.]+):[0-9]+\.[0-9]+$)");
    return name;
}

}  // namespace

std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path) {
    std::smatch parts;
    if (std::regex_match(hid_path, parts, usb_interface_name())) {
        return parts[1].str();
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
        const std::string part = dir.filename().string();
        if (std::regex_match(part, parts, usb_interface_name())) {
            return parts[1].str();
        }
    }
    return std::nullopt;
}

}  // namespace platform
