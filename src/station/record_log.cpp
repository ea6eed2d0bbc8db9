#include "station/record_log.hpp"

#include <cstdio>

#include "platform/files.hpp"

namespace station {

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string log_line(const LogEntry& entry) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", entry.seconds);
    const Unit& unit = entry.unit;
    std::string line = csv_field(entry.time);
    for (const std::string& field :
         {unit.serial, unit.kind,
          unit.hardware_id ? std::to_string(*unit.hardware_id) : std::string(), unit.build_from,
          entry.updated ? unit.build_to : std::string(),
          std::string(entry.updated ? "updated" : "failed"), entry.error, entry.detail,
          std::string(seconds), entry.signature_key_id, entry.trusted_comment}) {
        line += ',';
        line += csv_field(field);
    }
    return line;
}

bool RecordLog::append(const LogEntry& entry) const {
    const std::string line = log_line(entry);
    const std::lock_guard lock(mutex_);
    return platform::append_record_line(path_, LOG_HEADER, line);
}

}  // namespace station
