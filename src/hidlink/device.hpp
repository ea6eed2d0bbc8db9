#pragma once
// The vendor-defined HID interfaces of running units and dongles, opened as MyHidDevice handles.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

struct hid_device_;

namespace hidlink {

// Usage pages from here up are vendor-defined; every other interface is left alone.
inline constexpr std::uint16_t VENDOR_USAGE_PAGE_MIN = 0xFF00;

// The failure of any HID operation.
class HidError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One open vendor-defined HID interface. Owns its hidapi handle alone and closes it once.
class MyHidDevice {
public:
    explicit MyHidDevice(hid_device_* handle, std::optional<std::uint16_t> bcd_version = {});
    ~MyHidDevice();
    MyHidDevice(MyHidDevice&& other) noexcept;
    MyHidDevice& operator=(MyHidDevice&& other) noexcept;
    MyHidDevice(const MyHidDevice&) = delete;
    MyHidDevice& operator=(const MyHidDevice&) = delete;

    // The device's USB release number; 2 selects the report-ID-2 dongle variant.
    std::optional<std::uint16_t> bcd_version;

    // hid_send_feature_report with the whole block; byte 0 is the report ID. Returns hidapi's
    // count.
    int send_feature_report(ByteView block);
    // hid_get_feature_report into a zeroed buffer of `size` bytes with `report_id` in byte 0;
    // returns the first n bytes, n being what hidapi returned.
    Bytes get_feature_report(std::uint8_t report_id, std::size_t size);
    void close();
    [[nodiscard]] bool is_open() const { return handle_ != nullptr; }

private:
    [[noreturn]] void raise_hid_failure();
    hid_device_* handle_;
};

// The vendor-defined interfaces of every attached device with the units' vendor ID and `PID`,
// opened, in enumeration order. Throws HidError "unable to open device" when one cannot be opened.
std::vector<MyHidDevice> find_devices_by_PID(std::uint16_t PID);

}  // namespace hidlink
