#pragma once
// The vocabulary in which the program speaks about units: device types and classes, the record
// of one listed unit, and the report that the scan returns and the listing commands print.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/kinds.hpp"

namespace inventory {

// The display names, indexed by type value.
inline constexpr auto Device_Type_Strings = [] {
    std::array<std::string_view, k_EDeviceType_Count> names{};
    for (const auto& kind : UNIT_KINDS) {
        names.at(static_cast<std::size_t>(kind.type)) = kind.name;
    }
    return names;
}();

inline constexpr std::uint32_t min_hw_id = 66;
inline constexpr std::string_view VERSION_NUMBER = "1.3";

// A serial number as read from a unit: a text, or no value when the unit gave no usable answer.
using SerialNumber = std::optional<std::string>;

// The class of one of the defined types.
constexpr EDeviceClass get_device_class(EDeviceType type) {
    const auto kind = find_kind(type);
    return kind ? kind->device_class : k_EDeviceClass_Dravik;
}

// "0x" and upper-case hexadecimal digits without leading zeros; 0 gives "0x0".
std::string hex_to_ascii(std::uint32_t value);

// The text that status lines show for a serial number: the text itself, or "None".
std::string serial_text(const SerialNumber& serial);

struct UnitRecord {
    EDeviceType type;
    std::string Name;
    std::uint32_t hardware_id;
    SerialNumber serial_number;
    std::string current_ts;
    std::string update_ts;
    // Where the unit is plugged in (its USB port path), where the look read it; no value where
    // it cannot be read. Never printed in the report.
    std::optional<std::string> usb_path{};
};

// Builds a record the way the scan does: Name from the type, both timestamps in hex_to_ascii form.
UnitRecord make_unit_record(EDeviceType type, std::uint32_t hardware_id, SerialNumber serial_number,
                            std::uint32_t current_ts, std::uint32_t update_ts);

struct InventoryReport {
    std::string version{VERSION_NUMBER};
    std::vector<UnitRecord> updates_available;
};

// The report as JSON text in its fixed layout, without a final line end. Pure ASCII.
std::string report_text(const InventoryReport& report);

}  // namespace inventory
