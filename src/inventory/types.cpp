#include "inventory/types.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace inventory {

std::string hex_to_ascii(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string serial_text(const SerialNumber& serial) {
    return serial.value_or("None");
}

UnitRecord make_unit_record(EDeviceType type, std::uint32_t hardware_id, SerialNumber serial_number,
                            std::uint32_t current_ts, std::uint32_t update_ts) {
    return UnitRecord{type,
                      std::string(Device_Type_Strings.at(static_cast<std::size_t>(type))),
                      hardware_id,
                      std::move(serial_number),
                      hex_to_ascii(current_ts),
                      hex_to_ascii(update_ts)};
}

std::string report_text(const InventoryReport& report) {
    using Json = nlohmann::ordered_json;
    Json units = Json::array();
    for (const auto& record : report.updates_available) {
        Json unit;
        unit["type"] = static_cast<int>(record.type);
        unit["Name"] = record.Name;
        unit["hardware_id"] = record.hardware_id;
        unit["serial_number"] = record.serial_number ? Json(*record.serial_number) : Json(nullptr);
        unit["current_ts"] = record.current_ts;
        unit["update_ts"] = record.update_ts;
        units.push_back(std::move(unit));
    }
    Json document;
    document["version"] = report.version;
    document["updates_available"] = std::move(units);
    // Four blanks of indentation, ": " after names, "[]" for an empty list, every character outside
    // printable ASCII escaped. Texts are UTF-8 by construction; a stray invalid byte would become
    // U+FFFD rather than end the run.
    return document.dump(4, ' ', true, Json::error_handler_t::replace);
}

}  // namespace inventory
