#pragma once
// The part of a Linux sysfs tree that the serial-port listing reads, and the /dev folder beside
// it, laid in a temporary folder of their own: each port a tty entry as the kernel makes it for a
// USB modem-class port, a usb-serial adapter, a built-in UART or a virtual terminal, named as the
// kernel names it, and a device node that is a link to wherever the port really is. All of it
// goes with the object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"
#include "scratch_folder.hpp"

namespace sim {

// The USB device behind a port, as its descriptors give it.
struct UsbIdentity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;
    std::string product;
    // Where the device is plugged in ("1-1.4.2"); no value: the next free place ("1-N").
    std::optional<std::string> port_path{};
};

// A tty just listed: its name and the sysfs entries that go when its device is unplugged.
struct TtyEntry {
    std::string name;
    std::vector<std::filesystem::path> entries;
    // Where the listing finds it once it is published (a link in class/tty leads here).
    std::filesystem::path tty_dir{};
};

class FakeSysfs {
public:
    FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    [[nodiscard]] const platform::SerialRoots& roots() const { return roots_; }

    // A USB device with one interface whose port is a modem-class ttyACMn, or with `converter`
    // a usb-serial adapter's ttyUSBn.
    // Unless `publish`, the listing does not see it until publish(): a port whose device node is
    // laid first appears whole, as a program that lists ports meanwhile must find it.
    TtyEntry add_usb_tty(const UsbIdentity& usb, bool converter, bool publish = true);
    void publish(const TtyEntry& tty);
    // A built-in UART, ttySn: a device, but not USB.
    TtyEntry add_platform_tty();
    // A tty without a device: listed by the kernel, not a port.
    void add_virtual_tty(const std::string& name);

    // The device node of tty `name` and where it leads: the port itself, or with no value
    // nowhere, so that opening it fails as for a node that is gone.
    [[nodiscard]] std::string device_node(const std::string& name) const;
    void lead_node(const std::string& name, const std::optional<std::filesystem::path>& port);
    // Removes a tty's sysfs entries and its device node, as when its device is unplugged.
    void remove(const TtyEntry& tty);
    // A free place on the hub ("1-N"), never given out again.
    std::string next_port_path();

private:
    [[nodiscard]] std::filesystem::path sys() const { return root_ / "sys"; }
    std::filesystem::path new_usb_interface(const UsbIdentity& usb);

    ScratchFolder folder_;
    std::filesystem::path root_;
    platform::SerialRoots roots_;
    int next_acm_ = 0;
    int next_usb_serial_ = 0;
    int next_uart_ = 0;
    int next_usb_device_ = 1;
};

}  // namespace sim
