#pragma once
// The record of every unit the station finished with: one CSV line each, in a file that opens in
// a spreadsheet as it is, written whole and on the disk before the unit counts as done.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "station/events.hpp"

namespace station {

inline constexpr std::string_view DEFAULT_LOG = "dravik-fwupdate-station.csv";

inline constexpr std::string_view LOG_HEADER =
    "time,serial,kind,hardware_id,build_before,build_after,result,error,detail,seconds,"
    "signature_key_id,trusted_comment";

// A field as CSV has it: as it is, or in double quotes (each quote doubled) when it holds a comma,
// a quote or a line end.
std::string csv_field(std::string_view text);

// What one line says of one unit.
struct LogEntry {
    std::string time{};  // UTC, "2026-12-17T20:34:10Z"
    Unit unit{};
    bool updated = false;
    std::string error{};   // the "ERROR: " line of a failed unit
    std::string detail{};  // its detail: which unit, where, the system's reason, what to do
    double seconds = 0.0;
    std::string signature_key_id{};  // 16 hexadecimal digits, or "unsigned"
    std::string trusted_comment{};   // empty when unsigned
};

std::string log_line(const LogEntry& entry);

class RecordLog {
public:
    explicit RecordLog(std::string path) : path_(std::move(path)) {}
    [[nodiscard]] const std::string& path() const { return path_; }
    // Appends the entry's line, whole and flushed to the disk; false when the file refused it.
    [[nodiscard]] bool append(const LogEntry& entry) const;

private:
    std::string path_{};
    // The workers append at once: a new file must get its heading once, and each line whole.
    mutable std::mutex mutex_;
};

}  // namespace station
