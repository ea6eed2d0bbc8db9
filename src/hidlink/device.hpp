#pragma once
// The vendor-defined HID interfaces of running units and dongles, opened as MyHidDevice handles.
#include <cstdint>
#include <functional>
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
    explicit HidError(const std::string& text, std::string path = {})
        : std::runtime_error(text), path_(std::move(path)) {}
    // The interface's path where the failure belongs to one; empty otherwise.
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One open vendor-defined HID interface. Owns its hidapi handle alone and closes it once.
class MyHidDevice {
public:
    explicit MyHidDevice(hid_device_* handle, std::optional<std::uint16_t> bcd_version = {},
                         std::string path = {});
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
    // Where the library listed the interface; empty when not known.
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    [[noreturn]] void raise_hid_failure();
    hid_device_* handle_;
    std::string path_;
};

// An interface that could not be used: not opened, or failing the queries of a listing.
struct UnusableInterface {
    std::string path;
    std::uint16_t product_id;
    std::string reason;  // the failure's text, as a HidError gives it
};

// The vendor-defined interfaces of every attached device with the units' vendor ID and `PID`,
// opened, in enumeration order. Throws HidError "unable to open device" when one cannot be opened,
// unless a ScopedPassOverUnusable lives.
std::vector<MyHidDevice> find_devices_by_PID(std::uint16_t PID);

// While one lives, an interface that cannot be opened, or that fails its queries in a listing, is
// passed over and told to `note` instead of ending the listing: a program that drives many units
// at once goes on with the others. Every HID call is then made by one thread at a time.
class ScopedPassOverUnusable {
public:
    using Note = std::function<void(const UnusableInterface&)>;
    explicit ScopedPassOverUnusable(Note note);
    ~ScopedPassOverUnusable();
    ScopedPassOverUnusable(const ScopedPassOverUnusable&) = delete;
    ScopedPassOverUnusable& operator=(const ScopedPassOverUnusable&) = delete;

private:
    Note note_;
    Note* previous_;
};

// Runs `queries` on `device`; with a ScopedPassOverUnusable in place, a HidError that they throw
// is noted and passed over (returns false), otherwise it goes on up.
bool query_or_pass_over(const MyHidDevice& device, std::uint16_t product_id,
                        const std::function<void()>& queries);

}  // namespace hidlink
