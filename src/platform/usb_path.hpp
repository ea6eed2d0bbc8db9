#pragma once
// Where a unit is plugged in, as a USB port path ("1-1.4.2" on Linux): the same path for its HID
// interface and for the serial port of its bootloader, for both are interfaces of one device at
// one place on the hub.
#include <optional>
#include <string>

#include "platform/serial.hpp"

namespace platform {

// The USB port path of the HID interface that the HID library lists as `hid_path`; no value where
// none can be read (not on USB, or a host whose paths this does not read yet).
std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path);

// The USB port path of a serial port, from its listing ("LOCATION=1-1.4.2:1.0" gives
// "1-1.4.2"); no value for a port that is not on USB or gives no location.
std::optional<std::string> usb_port_path_of_port(const PortInfo& port);

}  // namespace platform
