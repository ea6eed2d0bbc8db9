#include "hidlink/protocol.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/utf8.hpp"

namespace hidlink {
namespace {

// A reply is read into one byte more than a request: the report ID and HID_LEN bytes.
constexpr std::size_t REPLY_BUFFER_LEN = HID_LEN + 1;
constexpr double REPLY_WINDOW_SECONDS = 0.5;
constexpr double REPLY_RETRY_PAUSE_SECONDS = 0.01;

constexpr std::uint8_t REPORT_ID_MAIN = 1;
constexpr std::uint8_t REPORT_ID_DONGLE_V2 = 2;
// Dongles with this release number speak their own queries and commands on report ID 2.
constexpr std::uint16_t DONGLE_V2_BCD_VERSION = 2;

constexpr std::uint8_t OP_STR_ATTRIBUTE = 0xAE;
constexpr std::uint8_t OP_ATTRIBUTE_VALUES = 0x83;
constexpr std::uint8_t OP_DONGLE_V1_STR_ATTRIBUTE = 0xA4;
constexpr std::uint8_t OP_DONGLE_V1_ATTRIBUTE_VALUES = 0xA6;
constexpr std::uint8_t OP_REBOOT_TO_BL = 0x90;
constexpr std::uint8_t OP_REBOOT = 0x95;

constexpr std::uint8_t ATTRIBUTE_SERIAL_NUMBER = 1;
constexpr std::uint8_t STR_ATTRIBUTE_UNWRITTEN = 0xFF;
constexpr std::string_view NOT_PROVISIONED = "Not Provisioned";

constexpr std::size_t ATTRIBUTE_RECORD_LEN = 5;

struct TagName {
    std::uint8_t tag;
    std::string_view name;
};

constexpr std::array<TagName, 14> ATTRIBUTE_TAGS = {{
    {0, "unique_id"},
    {1, "product_id"},
    {2, "capabilities"},
    {4, "build_timestamp"},
    {5, "radio_build_timestamp"},
    {9, "hw_id"},
    {10, "boot_build_timestamp"},
    {11, "frame_rate"},
    {12, "secondary_build_timestamp"},
    {13, "secondary_boot_build_timestamp"},
    {14, "secondary_hw_id"},
    {15, "data_streaming"},
    {16, "trackpad_id"},
    {17, "secondary_trackpad_id"},
}};

bool is_dongle_v2(const MyHidDevice& hiddev) {
    return hiddev.bcd_version == DONGLE_V2_BCD_VERSION;
}

void send_request(MyHidDevice& device, std::initializer_list<std::uint8_t> head) {
    const Bytes request(head);
    device.send_feature_report(pad_hid_fr(request));
}

std::pair<std::uint32_t, std::uint32_t> hw_id_and_build_ts(const AttributeMap& attributes) {
    const auto value = [&attributes](const char* name) {
        const auto found = attributes.find(name);
        return found != attributes.end() ? found->second : 0U;
    };
    return {value("hw_id"), value("build_timestamp")};
}

// A reply of fewer than three bytes holds no opcode or length: the read counts as failed.
constexpr std::size_t REPLY_HEADER_LEN = 3;

FeatureReport split_reply(const Bytes& reply) {
    FeatureReport report{reply[1], reply[2], {}};
    const std::size_t taken =
        std::min<std::size_t>(report.report_length, reply.size() - REPLY_HEADER_LEN);
    report.report_bytes.assign(
        reply.begin() + REPLY_HEADER_LEN,
        reply.begin() + static_cast<std::ptrdiff_t>(REPLY_HEADER_LEN + taken));
    return report;
}

}  // namespace

Bytes pad_hid_fr(ByteView blob) {
    Bytes padded(blob.begin(), blob.end());
    if (padded.size() < HID_LEN) {
        padded.resize(HID_LEN, 0);
    }
    return padded;
}

FeatureReport get_feature_report(MyHidDevice& device, std::uint8_t fr_id) {
    platform::Clock& clock = platform::clock();
    const double start = clock.now();
    std::optional<HidError> last_failure;
    // The unit may not have its answer ready at once; only the read is repeated, never the
    // request. The reply is read once at least, however late this thread comes to it: one that
    // was held up past the window (a loaded host, a process stopped and continued) has not found
    // the unit silent.
    for (bool read = false; clock.now() - start < REPLY_WINDOW_SECONDS || !read; read = true) {
        try {
            const Bytes reply = device.get_feature_report(fr_id, REPLY_BUFFER_LEN);
            if (reply.size() >= REPLY_HEADER_LEN) {
                return split_reply(reply);
            }
            last_failure = HidError("short feature report", device.path());
        } catch (const HidError& failure) {
            last_failure = failure;
        }
        clock.sleep(REPLY_RETRY_PAUSE_SECONDS);
    }
    throw last_failure.value_or(HidError("no reply from device", device.path()));
}

StrAttribute parse_str_attribute(const FeatureReport& reply, std::uint8_t op) {
    if (reply.report_length == 0 || reply.report_type != op) {
        return std::nullopt;
    }
    // The first payload byte is not ours to read; the text field follows it.
    const ByteView field =
        reply.report_bytes.empty() ? ByteView{} : ByteView(reply.report_bytes).subspan(1);
    if (field.empty() || field.front() == STR_ATTRIBUTE_UNWRITTEN) {
        return std::string(NOT_PROVISIONED);
    }
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (end == field.end()) {
        return std::string(NOT_PROVISIONED);
    }
    // A unit that stores bytes outside UTF-8 still gets a printable serial that matches nothing
    // typed on a command line by accident.
    return platform::decode_utf8_replacing(
        field.first(static_cast<std::size_t>(end - field.begin())));
}

AttributeMap parse_attribute_values(const FeatureReport& reply) {
    AttributeMap attributes;
    const std::size_t announced = reply.report_length / ATTRIBUTE_RECORD_LEN;
    // A payload cut short holds fewer whole records than announced; only whole ones are read.
    const std::size_t whole = reply.report_bytes.size() / ATTRIBUTE_RECORD_LEN;
    const ByteView payload(reply.report_bytes);
    for (std::size_t i = 0; i < std::min(announced, whole); ++i) {
        const ByteView record = payload.subspan(i * ATTRIBUTE_RECORD_LEN, ATTRIBUTE_RECORD_LEN);
        const auto* const known =
            std::find_if(ATTRIBUTE_TAGS.begin(), ATTRIBUTE_TAGS.end(),
                         [&record](const TagName& t) { return t.tag == record[0]; });
        if (known != ATTRIBUTE_TAGS.end()) {
            attributes[std::string(known->name)] = read_le32(record.subspan(1));
        }
    }
    return attributes;
}

StrAttribute get_str_attribute(MyHidDevice& device, std::uint8_t fr_id,
                               std::uint8_t attribute_number, std::uint8_t op) {
    send_request(device, {fr_id, op, 1, attribute_number});
    return parse_str_attribute(get_feature_report(device, fr_id), op);
}

AttributeMap read_attribute_values(MyHidDevice& device, std::uint8_t fr_id, std::uint8_t opcode) {
    send_request(device, {fr_id, opcode});
    return parse_attribute_values(get_feature_report(device, fr_id));
}

StrAttribute get_serial_dravik(MyHidDevice& hiddev) {
    return get_str_attribute(hiddev, REPORT_ID_MAIN, ATTRIBUTE_SERIAL_NUMBER, OP_STR_ATTRIBUTE);
}

StrAttribute get_serial_dongle(MyHidDevice& hiddev) {
    if (is_dongle_v2(hiddev)) {
        return get_str_attribute(hiddev, REPORT_ID_DONGLE_V2, ATTRIBUTE_SERIAL_NUMBER,
                                 OP_STR_ATTRIBUTE);
    }
    return get_str_attribute(hiddev, REPORT_ID_MAIN, ATTRIBUTE_SERIAL_NUMBER,
                             OP_DONGLE_V1_STR_ATTRIBUTE);
}

std::pair<std::uint32_t, std::uint32_t> get_build_ts_dravik(MyHidDevice& hiddev) {
    return hw_id_and_build_ts(read_attribute_values(hiddev, REPORT_ID_MAIN, OP_ATTRIBUTE_VALUES));
}

std::pair<std::uint32_t, std::uint32_t> get_build_ts_dongle(MyHidDevice& hiddev) {
    if (is_dongle_v2(hiddev)) {
        return hw_id_and_build_ts(
            read_attribute_values(hiddev, REPORT_ID_DONGLE_V2, OP_ATTRIBUTE_VALUES));
    }
    return hw_id_and_build_ts(
        read_attribute_values(hiddev, REPORT_ID_MAIN, OP_DONGLE_V1_ATTRIBUTE_VALUES));
}

bool reboot_to_BL(unit::EDeviceClass device_class, MyHidDevice& hiddev) {
    const bool own_v2_request =
        device_class == unit::k_EDeviceClass_Solmere && is_dongle_v2(hiddev);
    send_request(hiddev, {own_v2_request ? REPORT_ID_DONGLE_V2 : REPORT_ID_MAIN, OP_REBOOT_TO_BL});
    return true;
}

bool reboot(unit::EDeviceClass device_class, MyHidDevice& hiddev) {
    if (device_class != unit::k_EDeviceClass_Dravik) {
        return false;
    }
    send_request(hiddev, {REPORT_ID_MAIN, OP_REBOOT});
    return true;
}

}  // namespace hidlink
