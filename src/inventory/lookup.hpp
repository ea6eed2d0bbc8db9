#pragma once
// Finding the open HID interface of a running unit by its serial number.
#include <optional>
#include <string>

#include "hidlink/device.hpp"
#include "inventory/types.hpp"

namespace inventory {

struct FoundDevice {
    EDeviceClass device_class;
    hidlink::MyHidDevice handle;
};

// Given `usb_path`, only an interface plugged in at that USB port path is asked: units that share
// a serial are told apart by where they are plugged in.

// A Dravik over USB, over BLE or linked through either dongle; a failing query is passed over.
std::optional<FoundDevice> find_dravik_device_by_serial_number(
    const std::string& serial, const std::optional<std::string>& usb_path = std::nullopt);

// A Dravik over USB, or a Solmere or Wispen dongle by its own serial; every HidError ends it.
std::optional<FoundDevice> find_attached_device_by_serial_number(
    const std::string& serial, const std::optional<std::string>& usb_path = std::nullopt);

}  // namespace inventory
