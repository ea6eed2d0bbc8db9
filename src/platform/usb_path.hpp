#pragma once
// Where a unit is plugged in, as a USB port path ("1-1.4.2" on Linux): the same path for its HID
// interface and for the serial port of its bootloader, for both are interfaces of one device at
// one place on the hub.
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial.hpp"

namespace platform {

// The USB port path of the HID interface that the HID library lists as `hid_path` (on Windows the
// location path of its USB device); no value where none can be read (not on USB, or gone).
std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path);

// The USB port path of a serial port, from its listing ("LOCATION=1-1.4.2:1.0" gives
// "1-1.4.2"; a Windows location path is taken whole); no value for a port that is not on USB or
// gives no location.
std::optional<std::string> usb_port_path_of_port(const PortInfo& port);

// The location path of the USB device that a Windows location path names, where that path is the
// device's own or that of one of its interfaces: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)"
// and "...#USB(4)#USBMI(0)" both give "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)". No value
// for a path of anything else (a hub's root, a PCI or ACPI device) or for text that is not a
// location path. What it gives holds neither blanks nor ':', so it stands whole in a port's
// listing after "LOCATION=".
std::optional<std::string> usb_device_of_location_path(std::string_view path);

}  // namespace platform
