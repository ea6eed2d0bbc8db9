#pragma once
// The feature-report protocol of running units and dongles: one request-and-reply exchange, the
// string and attribute-value queries on it, and the two one-way reboot commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "hidlink/device.hpp"
#include "platform/bytes.hpp"
#include "unit/kinds.hpp"

namespace hidlink {

inline constexpr std::size_t HID_LEN = 64;

// A string attribute: a text, the text "Not Provisioned", or no value.
using StrAttribute = std::optional<std::string>;
// Attribute names (hw_id, build_timestamp, ...) to their 32-bit values.
using AttributeMap = std::map<std::string, std::uint32_t>;

struct FeatureReport {
    std::uint8_t report_type;
    std::uint8_t report_length;
    Bytes report_bytes;
};

Bytes pad_hid_fr(ByteView blob);

// Reads one reply with report ID `fr_id`, retrying failed reads every 0.01 s for 0.5 s.
FeatureReport get_feature_report(MyHidDevice& device, std::uint8_t fr_id);

// The reply parsers, apart from the exchange so that they can be tested on raw bytes.
StrAttribute parse_str_attribute(const FeatureReport& reply, std::uint8_t op);
AttributeMap parse_attribute_values(const FeatureReport& reply);

StrAttribute get_str_attribute(MyHidDevice& device, std::uint8_t fr_id,
                               std::uint8_t attribute_number, std::uint8_t op);
AttributeMap read_attribute_values(MyHidDevice& device, std::uint8_t fr_id, std::uint8_t opcode);

StrAttribute get_serial_dravik(MyHidDevice& hiddev);
StrAttribute get_serial_dongle(MyHidDevice& hiddev);
// (hardware id, build timestamp); a value the unit did not report reads 0.
std::pair<std::uint32_t, std::uint32_t> get_build_ts_dravik(MyHidDevice& hiddev);
std::pair<std::uint32_t, std::uint32_t> get_build_ts_dongle(MyHidDevice& hiddev);

bool reboot_to_BL(unit::EDeviceClass device_class, MyHidDevice& hiddev);
bool reboot(unit::EDeviceClass device_class, MyHidDevice& hiddev);

}  // namespace hidlink
