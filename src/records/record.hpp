#pragma once
// One unit's record as the database keeps it: the log line's columns, by name, `record_id` the key.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace records {

// The table's name and columns are fixed here; nothing of a record ever becomes SQL text.
inline constexpr std::string_view TABLE = "station_records";

struct Column {
    std::string_view name;
    std::string_view type;  // the SQL type the table gives the column
};

// In the log's order. Times are timestamptz and the seconds a number; an empty field of either
// goes in as NULL.
inline constexpr Column COLUMNS[] = {{"time", "timestamptz"},
                                     {"record_id", "text"},
                                     {"station", "text"},
                                     {"slot", "text"},
                                     {"usb_path", "text"},
                                     {"serial", "text"},
                                     {"kind", "text"},
                                     {"hardware_id", "text"},
                                     {"build_before", "text"},
                                     {"build_after", "text"},
                                     {"result", "text"},
                                     {"error", "text"},
                                     {"detail", "text"},
                                     {"seconds", "double precision"},
                                     {"firmware_file", "text"},
                                     {"firmware_sha256", "text"},
                                     {"signature_key_id", "text"},
                                     {"trusted_comment", "text"},
                                     {"station_version", "text"}};

inline constexpr std::string_view KEY_COLUMN = "record_id";

// A record: (column, text) pairs. Columns it lacks go in as NULL; names that are no column of the
// table are kept in the spool but not sent.
struct Record {
    std::vector<std::pair<std::string, std::string>> fields{};

    [[nodiscard]] std::optional<std::string_view> field(std::string_view name) const {
        for (const auto& [column, text] : fields) {
            if (column == name) {
                return text;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::string id() const { return std::string(field(KEY_COLUMN).value_or("")); }
};

// The record as one line of text (without its line end), and back; no value for a line that is
// not one whole record with a record_id (the tail of a write cut short).
std::string to_line(const Record& record);
std::optional<Record> from_line(std::string_view line);

}  // namespace records
