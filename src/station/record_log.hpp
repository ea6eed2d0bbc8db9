#pragma once
// The record of every unit the station finished with: one CSV line each, in a file that opens in
// a spreadsheet as it is, written whole and on the disk before the unit counts as done. A record
// that cannot be written is kept, in order, until it can be.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "station/events.hpp"

namespace station {

inline constexpr std::string_view DEFAULT_LOG = "dravik-fwupdate-station.csv";

inline constexpr std::string_view LOG_HEADER =
    "time,record_id,station,slot,usb_path,serial,kind,hardware_id,build_before,build_after,"
    "result,error,detail,seconds,firmware_file,firmware_sha256,signature_key_id,trusted_comment,"
    "station_version";

// A field as CSV has it: as it is, or in double quotes (each quote doubled) when it holds a comma,
// a quote or a line end.
std::string csv_field(std::string_view text);

// What one line says of one unit.
struct LogEntry {
    std::string time{};  // UTC, "2026-12-17T20:34:10Z"
    Unit unit{};
    std::string result{};  // "updated", "failed" or "current"
    std::string error{};   // the "ERROR: " line of a failed unit
    std::string detail{};  // its detail: which unit, where, the system's reason, what to do
    double seconds = 0.0;
    Trace trace{};
};

std::string log_line(const LogEntry& entry);

// 128 random bits in lower-case hexadecimal: a record's name, the same in the log and the events.
std::string new_record_id();

// The log a run writes to, when the one named holds another heading: the same name with "-2",
// "-3", ... before its extension, the first that is new or holds today's heading.
std::string log_beside(const std::string& path);

class RecordLog {
public:
    explicit RecordLog(std::string path) : path_(std::move(path)) {}
    [[nodiscard]] std::string path() const;

    // Before any unit is touched: the file opened and its heading on the disk. A file that holds
    // another heading (an older version's) is kept as it is, and the records go to a new file
    // beside it; `moved_from` then names the old one.
    struct Opened {
        platform::WriteResult result{};
        std::optional<std::string> moved_from{};
    };
    Opened open();

    // Appends the entry's line, whole and flushed to the disk, after any records kept before it;
    // `written` is called for each record as it is on the disk, in order. While a record cannot be
    // written, it and every one after it is kept, and the failure is returned.
    platform::WriteResult add(const LogEntry& entry, std::function<void()> written = {});
    // Tries the kept records again, in order.
    platform::WriteResult write_kept();
    [[nodiscard]] std::size_t kept() const;
    // The lines of the records not yet written.
    [[nodiscard]] std::vector<std::string> kept_lines() const;

private:
    struct Kept {
        std::string line;
        std::function<void()> written;
    };
    platform::WriteResult write_kept_locked();

    std::string path_{};
    // The workers append at once: a new file must get its heading once, and each line whole.
    mutable std::mutex mutex_;
    std::deque<Kept> kept_;  // guarded by mutex_
};

}  // namespace station
