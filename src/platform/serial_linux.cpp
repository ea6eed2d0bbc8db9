// The serial ports of a Linux host, listed from sysfs.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/files.hpp"
#include "platform/serial_host.hpp"
#include "platform/serial_linux.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Process-wide: where the port listing looks. No value: the system's own /sys and /dev.
std::optional<SerialRoots> current_roots;

const SerialRoots& system_roots() {
    static const SerialRoots roots;
    return roots;
}

std::optional<fs::path> resolve(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::canonical(link, error);
    if (error) {
        return std::nullopt;
    }
    return target;
}

// The name of the bus or class a sysfs device belongs to ("usb", "usb-serial", "platform").
std::string subsystem_of(const fs::path& device_dir) {
    const auto target = resolve(device_dir / "subsystem");
    return target ? target->filename().string() : std::string();
}

// A sysfs attribute without the line end the kernel puts after it.
std::optional<std::string> read_attribute(const fs::path& file) {
    auto text = read_whole_file(file.string());
    if (!text) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    return text;
}

std::optional<unsigned> read_hex_id(const fs::path& file) {
    const auto text = read_attribute(file);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value, 16);
    if (error != std::errc() || stop != end || value > 0xFFFF) {
        return std::nullopt;
    }
    return value;
}

// The USB part of a port's description; no value when the tty does not sit on a USB interface.
struct UsbDetails {
    std::string description;
    std::string hwid;
};

std::optional<UsbDetails> usb_details(fs::path device_dir) {
    std::string subsystem = subsystem_of(device_dir);
    // A usb-serial converter's port is a child of the USB interface.
    if (subsystem == "usb-serial") {
        device_dir = device_dir.parent_path();
        subsystem = subsystem_of(device_dir);
    }
    std::error_code error;
    if (subsystem != "usb" || !fs::exists(device_dir / "bInterfaceNumber", error)) {
        return std::nullopt;
    }
    const fs::path usb_device = device_dir.parent_path();
    const auto vid = read_hex_id(usb_device / "idVendor");
    const auto pid = read_hex_id(usb_device / "idProduct");
    if (!vid || !pid) {
        return std::nullopt;
    }
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB VID:PID=%04X:%04X", *vid, *pid);
    UsbDetails details{read_attribute(usb_device / "product").value_or(""), ids};
    if (const auto serial = read_attribute(usb_device / "serial")) {
        details.hwid += " SER=" + *serial;
    }
    const std::string interface_name = device_dir.filename().string();
    if (const auto colon = interface_name.find(':'); colon != std::string::npos) {
        details.hwid +=
            " LOCATION=" + usb_device.filename().string() + ":" + interface_name.substr(colon + 1);
    }
    return details;
}

}  // namespace

const SerialRoots& serial_roots() {
    return current_roots ? *current_roots : system_roots();
}

ScopedSerialRoots::ScopedSerialRoots(SerialRoots roots)
    : previous_(std::exchange(current_roots, std::move(roots))) {}

ScopedSerialRoots::~ScopedSerialRoots() {
    current_roots = std::move(previous_);
}

std::vector<PortInfo> list_host_serial_ports() {
    std::vector<PortInfo> ports;
    const fs::path class_dir = fs::path(serial_roots().sys) / "class" / "tty";
    std::error_code error;
    fs::directory_iterator entries(class_dir, error);
    if (error) {
        return ports;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const fs::directory_entry& entry = *entries;
        const std::string name = entry.path().filename().string();
        // Virtual consoles and pseudo-terminals have no device behind them. Most ttys are such,
        // so one cheap look at the link comes before resolving the whole path.
        const fs::path device_link = entry.path() / "device";
        struct stat link_info {};
        if (::lstat(device_link.c_str(), &link_info) != 0) {
            continue;
        }
        const auto device_dir = resolve(device_link);
        if (!device_dir) {
            continue;
        }
        PortInfo port{serial_roots().dev + "/" + name, name, "n/a"};
        if (auto usb = usb_details(*device_dir)) {
            if (!usb->description.empty()) {
                port.description = std::move(usb->description);
            }
            port.hwid = std::move(usb->hwid);
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

}  // namespace platform
