#pragma once
// Where a HID interface is plugged in, as a USB port path ("1-1.4.2"): the same path as that of
// the serial port of the unit's bootloader, for both are interfaces of one device at one place.
#include <optional>
#include <string>

namespace platform {

// The USB port path of the HID interface that the HID library lists as `hid_path`; no value where
// none can be read (not on USB, or a host whose paths this does not read yet).
std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path);

}  // namespace platform
