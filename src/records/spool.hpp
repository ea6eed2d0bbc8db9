#pragma once
// The records not yet confirmed by the database, oldest first: in memory, and in a file beside the
// log, one line each, so that they outlive the process. A record leaves the file only once the
// database has it.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace records {

// The spool beside the log `log_path`.
std::string spool_path(std::string_view log_path);

// The spool file's first line: what it is, for a person who opens it.
inline constexpr std::string_view SPOOL_HEADER =
    "# dravik-fwupdate-station: records not yet in the database, one a line, oldest first";

class Spool {
public:
    explicit Spool(std::string path) : path_(std::move(path)) {}
    [[nodiscard]] const std::string& path() const { return path_; }

    // Takes in the records an earlier run left. False when the file exists but cannot be read.
    // A line cut short by an ended process is passed over: its record is whole on the next line
    // or in no spool at all.
    [[nodiscard]] bool load();
    // Appends the record, on the disk before it returns; false when the file refused it (the
    // record is then still held here, and sent, for as long as the process lives).
    [[nodiscard]] bool add(const Record& record);
    // The `count` oldest records.
    [[nodiscard]] std::vector<Record> oldest(std::size_t count) const;
    // The `count` oldest records are in the database: they leave the spool. False when the file
    // could not be rewritten (they are then sent again by a later run, to no effect).
    bool confirm(std::size_t count);
    [[nodiscard]] std::size_t size() const;

private:
    std::string path_;
    mutable std::mutex mutex_;
    // Each record with its line, so that the file is rewritten without writing them anew.
    struct Held {
        Record record;
        std::string line;
    };
    std::deque<Held> pending_{};
};

}  // namespace records
