/*
 * Lays out a small sysfs tree of real folders, text files and symlinks inside a scratch folder.
 * The constructor makes the fixed skeleton, the functions that add a tty build its folder under
 * sys/devices, and a link in class/tty then makes it visible to the listing; for a USB tty that
 * last step can wait for publish(). Device nodes are kept apart from this: lead_node() points one
 * at a port, and remove() takes away both the recorded entries and the node.
 */
#include "fake_sysfs.hpp"

#include <cstdio>
#include <fstream>

#include "system_failure.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) {
        system_failure("boot simulator", "cannot write " + file.string());
    }
}

// Relative, as the kernel writes its sysfs links.
void link_to(const fs::path& link, const fs::path& target) {
    // A relative link is resolved from the folder that holds it, hence parent_path():
    // sys/class/tty/ttyS0 gets the target ../../devices/platform/serial8250/tty/ttyS0.
    fs::create_symlink(fs::relative(target, link.parent_path()), link);
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

FakeSysfs::FakeSysfs() : folder_(ScratchFolder::Enter::no), root_(folder_.path()) {
    roots_ = platform::SerialRoots{(root_ / "sys").string(), (root_ / "dev").string()};
    for (const char* dir : {"sys/class/tty", "sys/bus/usb", "sys/bus/usb-serial",
                            "sys/bus/platform", "sys/devices/virtual/tty", "dev/.absent"}) {
        fs::create_directories(root_ / dir);
    }
}

fs::path FakeSysfs::new_usb_interface(const UsbIdentity& usb) {
    const fs::path usb_device = sys() / "devices/pci0000:00/0000:00:14.0/usb1" /
                                (usb.port_path ? *usb.port_path : next_port_path());
    fs::create_directories(usb_device);
    write_text(usb_device / "idVendor", hex4(usb.vendor_id) + "\n");
    write_text(usb_device / "idProduct", hex4(usb.product_id) + "\n");
    if (usb.serial) {
        write_text(usb_device / "serial", *usb.serial + "\n");
    }
    write_text(usb_device / "product", usb.product + "\n");
    link_to(usb_device / "subsystem", sys() / "bus/usb");
    // Named after the device folder: port path 1-1.4.2 gives the interface 1-1.4.2:1.0.
    fs::path interface = usb_device / (usb_device.filename().string() + ":1.0");
    fs::create_directories(interface);
    write_text(interface / "bInterfaceNumber", "00\n");
    link_to(interface / "subsystem", sys() / "bus/usb");
    return interface;
}

std::string FakeSysfs::next_port_path() {
    return "1-" + std::to_string(next_usb_device_++);
}

TtyEntry FakeSysfs::add_usb_tty(const UsbIdentity& usb, bool converter, bool publish) {
    const fs::path interface = new_usb_interface(usb);
    const std::string name = converter ? "ttyUSB" + std::to_string(next_usb_serial_++)
                                       : "ttyACM" + std::to_string(next_acm_++);
    // An adapter has one folder more between interface and tty (interface/ttyUSB0/tty/ttyUSB0), so
    // its tty's `device` link leads to a usb-serial device, while that of a modem-class port leads
    // to the USB interface itself.
    fs::path device_dir = interface;
    if (converter) {
        device_dir = interface / name;
        fs::create_directories(device_dir);
        link_to(device_dir / "subsystem", sys() / "bus/usb-serial");
    }
    const fs::path tty_dir = device_dir / "tty" / name;
    fs::create_directories(tty_dir);
    link_to(tty_dir / "device", device_dir);
    // The second entry is the whole USB device folder, so remove() takes the interface and the tty
    // with it.
    TtyEntry entry{name, {sys() / "class/tty" / name, interface.parent_path()}, tty_dir};
    if (publish) {
        this->publish(entry);
    }
    return entry;
}

void FakeSysfs::publish(const TtyEntry& tty) {
    link_to(sys() / "class/tty" / tty.name, tty.tty_dir);
}

TtyEntry FakeSysfs::add_platform_tty() {
    const std::string name = "ttyS" + std::to_string(next_uart_++);
    const fs::path uart = sys() / "devices/platform/serial8250";
    fs::create_directories(uart);
    // The UARTs share this folder, and creating a link that exists throws, so it is made once.
    if (!fs::is_symlink(uart / "subsystem")) {
        link_to(uart / "subsystem", sys() / "bus/platform");
    }
    const fs::path tty_dir = uart / "tty" / name;
    fs::create_directories(tty_dir);
    link_to(tty_dir / "device", uart);
    link_to(sys() / "class/tty" / name, tty_dir);
    // The shared UART folder is left out, or removing one port would take the others along.
    return {name, {sys() / "class/tty" / name, tty_dir}};
}

void FakeSysfs::add_virtual_tty(const std::string& name) {
    const fs::path tty_dir = sys() / "devices/virtual/tty" / name;
    fs::create_directories(tty_dir);
    link_to(sys() / "class/tty" / name, tty_dir);
}

std::string FakeSysfs::device_node(const std::string& name) const {
    return roots_.dev + "/" + name;
}

void FakeSysfs::lead_node(const std::string& name, const std::optional<fs::path>& port) {
    const fs::path node(device_node(name));
    // create_symlink does not replace a node, so the old one goes first; a missing one is no error
    // here.
    fs::remove(node);
    fs::create_symlink(port ? *port : root_ / "dev/.absent" / name, node);
}

void FakeSysfs::remove(const TtyEntry& tty) {
    std::error_code ignored;
    for (const auto& entry : tty.entries) {
        fs::remove_all(entry, ignored);
    }
    fs::remove(fs::path(device_node(tty.name)), ignored);
}

}  // namespace sim
