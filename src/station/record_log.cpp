/*
 * Turns entries into CSV lines and appends them to the log file, holding back in kept_ what could
 * not be written. open settles which file is used and may change path_, so path() is worth reading
 * after it. add queues a line and write_kept retries; both go through write_kept_locked, with
 * mutex_ held.
 */
#include "station/record_log.hpp"

#include <cstdio>
#include "firmware_set/sodium.hpp"
#include "platform/host.hpp"

namespace station {
namespace {

constexpr std::size_t RECORD_ID_BYTES = 16;

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    // A quote inside is doubled: a"b becomes "a""b".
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
    // A failed unit leaves the field for the new build empty, as it did not get that build.
    const bool updated = entry.result != "failed";
    std::string line = csv_field(entry.time);
    // The order here is the order of the columns. A missing value still gives an empty field, so
    // that later ones do not shift.
    for (const std::string& field :
         {entry.trace.record_id, entry.trace.station, unit.slot, unit.usb_path, unit.serial,
          unit.kind, unit.hardware_id ? std::to_string(*unit.hardware_id) : std::string(),
          unit.build_from, updated ? unit.build_to : std::string(), entry.result, entry.error,
          entry.detail, std::string(seconds), entry.trace.firmware_file,
          entry.trace.firmware_sha256, entry.trace.signature_key_id, entry.trace.trusted_comment,
          entry.trace.station_version}) {
        line += ',';
        line += csv_field(field);
    }
    return line;
}

std::string new_record_id() {
    return firmware_set::random_hex(RECORD_ID_BYTES);
}

std::string log_beside(const std::string& path) {
    const auto name_at = path.find_last_of(platform::PATH_SEPARATORS);
    const std::size_t name = name_at == std::string::npos ? 0 : name_at + 1;
    auto dot = path.rfind('.');
    // A name that starts with its only dot (".log") has no extension.
    if (dot == std::string::npos || dot <= name) {
        dot = path.size();
    }
    for (int n = 2;; ++n) {
        std::string other = path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
        const auto first = platform::read_first_line(other, LOG_HEADER.size() + 2);
        // A file that already has this heading is taken too, so a later run goes on with the same
        // one instead of starting another.
        if (!first || *first == LOG_HEADER) {
            return other;
        }
    }
}

std::string RecordLog::path() const {
    const std::lock_guard lock(mutex_);
    return path_;
}

RecordLog::Opened RecordLog::open() {
    const std::lock_guard lock(mutex_);
    Opened opened;
    const auto first = platform::read_first_line(path_, LOG_HEADER.size() + 2);
    // Only a first line that differs from the heading moves the log; when none can be read, the
    // path stays.
    if (first && *first != LOG_HEADER) {
        opened.moved_from = path_;
        path_ = log_beside(path_);
    }
    opened.result = platform::start_record_file(path_, LOG_HEADER);
    return opened;
}

platform::WriteResult RecordLog::add(const LogEntry& entry, std::function<void()> written) {
    const std::string line = log_line(entry);
    const std::lock_guard lock(mutex_);
    // Queued behind the lines still kept, so the file follows the order of the calls. The result
    // returned may therefore be the failure of an earlier line.
    kept_.push_back({line, std::move(written)});
    return write_kept_locked();
}

platform::WriteResult RecordLog::write_kept() {
    const std::lock_guard lock(mutex_);
    return write_kept_locked();
}

platform::WriteResult RecordLog::write_kept_locked() {
    while (!kept_.empty()) {
        // A log removed or moved away (rotated) is created again, with its heading.
        auto result = platform::append_record_line(path_, LOG_HEADER, kept_.front().line);
        // The line stays at the front, and the next add or write_kept tries it first.
        if (!result) {
            return result;
        }
        // Moved out first, because pop_front destroys the entry that holds it.
        const auto written = std::move(kept_.front().written);
        kept_.pop_front();
        if (written) {
            // Runs with mutex_ held, so it must not call back into this log.
            written();
        }
    }
    return {};
}

std::size_t RecordLog::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_.size();
}

std::vector<std::string> RecordLog::kept_lines() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& kept : kept_) {
        // Copies, so the caller can use them after the lock is gone.
        lines.push_back(kept.line);
    }
    return lines;
}

}  // namespace station
