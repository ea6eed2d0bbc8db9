#pragma once
// The messages between a remote desk (remote_desk.hpp, on Linux) and the simulated HID
// library that a Windows program loads under wine. Plain and length-prefixed: every message is
// a 32-bit length, then its fields, each little-endian; a text is a 32-bit length and its UTF-8
// bytes. Both sides include this one header, so the layout is written once.
//
// A request is an operation code and its arguments. A reply is the call's results, then the
// desk's serial ports as they are after the call: the client makes the host's ports match them
// before it hands the results to the program.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hidlink/hidapi_table.hpp"
#include "platform/bytes.hpp"

namespace sim::wire {

// Test plumbing between the Linux side and the Windows programs, set in the programs'
// environment: the loopback port of the desk; for the desk program the bootloader read time-out
// in seconds, "real" when the scenario wants the real clock, and the file (a Windows path) in
// which it leaves the seconds it slept on the virtual clock.
inline constexpr const char* PORT_VARIABLE = "DRAVIK_DESK_PORT";
inline constexpr const char* READ_TIMEOUT_VARIABLE = "DRAVIK_DESK_READ_TIMEOUT";
inline constexpr const char* CLOCK_VARIABLE = "DRAVIK_DESK_CLOCK";
inline constexpr const char* SLEPT_FILE_VARIABLE = "DRAVIK_DESK_SLEPT_FILE";

// Large enough for any listing of units, small enough that a bad length is caught at once.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 1U << 20U;

enum class Op : std::uint8_t {
    init = 1,
    exit,
    enumerate,
    open_path,
    send_feature_report,
    get_feature_report,
    error,
    close,
};

// The operation that carries a call of the program's HID list; none for a call that the DLL
// answers by itself. A call added to the list does not build until it is placed here.
constexpr std::optional<Op> op_of(hidlink::HidCall call) {
    using hidlink::HidCall;
    switch (call) {
        case HidCall::init:
            return Op::init;
        case HidCall::exit:
            return Op::exit;
        case HidCall::enumerate:
            return Op::enumerate;
        case HidCall::free_enumeration:
            return std::nullopt;  // the listing is the DLL's own memory
        case HidCall::open_path:
            return Op::open_path;
        case HidCall::send_feature_report:
            return Op::send_feature_report;
        case HidCall::get_feature_report:
            return Op::get_feature_report;
        case HidCall::error:
            return Op::error;
        case HidCall::close:
            return Op::close;
    }
    return std::nullopt;
}

// A message that is cut short or carries an impossible value.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One interface as hid_enumerate lists it; the wide texts travel as UTF-8.
struct DeviceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::uint16_t release_number = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::int32_t interface_number = 0;
    std::int32_t bus_type = 0;
    bool operator==(const DeviceInfo&) const = default;
};

// One serial port as the Windows host registers it.
struct PortEntry {
    std::string com;          // "COM3"
    std::string instance_id;  // "USB\VID_4B7C&PID_1005\BL0001"
    std::string hardware_id;  // "USB\VID_4B7C&PID_1005"
    std::string friendly_name;
    bool operator==(const PortEntry&) const = default;
};

class Writer {
public:
    void u8(std::uint8_t value) { body_.push_back(value); }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void bytes(ByteView data) {
        u32(static_cast<std::uint32_t>(data.size()));
        body_.insert(body_.end(), data.begin(), data.end());
    }
    void text(std::string_view value) {
        bytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()),  // NOLINT
                       value.size()));
    }
    void optional_text(const std::optional<std::string>& value) {
        u8(value ? 1 : 0);
        if (value) {
            text(*value);
        }
    }
    void device(const DeviceInfo& info) {
        text(info.path);
        u16(info.vendor_id);
        u16(info.product_id);
        optional_text(info.serial_number);
        u16(info.release_number);
        optional_text(info.manufacturer);
        optional_text(info.product);
        u16(info.usage_page);
        u16(info.usage);
        i32(info.interface_number);
        i32(info.bus_type);
    }
    void ports(const std::vector<PortEntry>& entries) {
        u32(static_cast<std::uint32_t>(entries.size()));
        for (const PortEntry& entry : entries) {
            text(entry.com);
            text(entry.instance_id);
            text(entry.hardware_id);
            text(entry.friendly_name);
        }
    }

    // The message as it goes on the wire: its length, then its fields.
    [[nodiscard]] Bytes message() const {
        Bytes out;
        out.reserve(4 + body_.size());
        const auto length = static_cast<std::uint32_t>(body_.size());
        for (unsigned shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    void little_endian(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            body_.push_back(static_cast<std::uint8_t>(value >> (8U * static_cast<unsigned>(i))));
        }
    }
    Bytes body_;
};

// Reads the fields of one message body (without its length).
class Reader {
public:
    explicit Reader(ByteView body) : body_(body) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
    std::uint32_t u32() { return little_endian(4); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    Bytes bytes() {
        const std::uint32_t length = u32();
        need(length);
        Bytes out(body_.begin() + static_cast<std::ptrdiff_t>(at_),
                  body_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
        at_ += length;
        return out;
    }
    std::string text() {
        const Bytes raw = bytes();
        return {raw.begin(), raw.end()};
    }
    std::optional<std::string> optional_text() {
        switch (u8()) {
            case 0:
                return std::nullopt;
            case 1:
                return text();
            default:
                throw WireError("bad presence flag");
        }
    }
    DeviceInfo device() {
        DeviceInfo info;
        info.path = text();
        info.vendor_id = u16();
        info.product_id = u16();
        info.serial_number = optional_text();
        info.release_number = u16();
        info.manufacturer = optional_text();
        info.product = optional_text();
        info.usage_page = u16();
        info.usage = u16();
        info.interface_number = i32();
        info.bus_type = i32();
        return info;
    }
    std::vector<PortEntry> ports() {
        const std::uint32_t count = u32();
        // Each entry takes at least its four lengths.
        need(static_cast<std::size_t>(count) * 16);
        std::vector<PortEntry> entries;
        for (std::uint32_t i = 0; i < count; ++i) {
            PortEntry entry;
            entry.com = text();
            entry.instance_id = text();
            entry.hardware_id = text();
            entry.friendly_name = text();
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    // Every field was read: a longer message is not one of ours.
    void finish() const {
        if (at_ != body_.size()) {
            throw WireError("trailing bytes");
        }
    }

private:
    void need(std::size_t count) const {
        if (body_.size() - at_ < count) {
            throw WireError("message cut short");
        }
    }
    std::uint32_t little_endian(int count) {
        need(static_cast<std::size_t>(count));
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= static_cast<std::uint32_t>(body_[at_++]) << (8U * static_cast<unsigned>(i));
        }
        return value;
    }
    ByteView body_;
    std::size_t at_ = 0;
};

// The length at the head of a message; throws when it is beyond the bound.
inline std::uint32_t message_length(ByteView head) {
    Reader reader(head.first(4));
    const std::uint32_t length = reader.u32();
    if (length > MAX_MESSAGE_BYTES) {
        throw WireError("message of " + std::to_string(length) + " bytes");
    }
    return length;
}

}  // namespace sim::wire
