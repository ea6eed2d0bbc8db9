/*
 * Keeps unsent records in a queue in memory and mirrors them in a text file. load() fills the
 * queue from the file, add() appends to both, oldest() copies from the front, and confirm() drops
 * from the front and rewrites the file from what remains. One mutex guards the queue and the
 * writes to the file, so the two change in the same order.
 */
#include "records/spool.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/replace_file.hpp"

namespace records {

std::string spool_path(std::string_view log_path) {
    return std::string(log_path) + ".pending";
}

bool Spool::load() {
    const auto content = platform::read_whole_file(path_);
    if (!content) {
        // No file: nothing left by an earlier run. A file there that cannot be read is trouble.
        std::error_code error;
        return !std::filesystem::exists(path_, error) && !error;
    }
    std::deque<Held> found;
    std::size_t at = 0;
    while (at < content->size()) {
        std::size_t end = content->find('\n', at);
        // A last line without its line end is still tried; `at` then passes the size and the loop
        // stops.
        if (end == std::string::npos) {
            end = content->size();
        }
        std::string_view line(content->data() + at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty() && line.front() != '#') {
            if (auto record = from_line(line)) {
                found.push_back(Held{std::move(*record), std::string(line)});
            }
        }
        at = end + 1;
    }
    // The queue is replaced, not extended, so load() belongs before the first add().
    const std::lock_guard lock(mutex_);
    pending_ = std::move(found);
    return true;
}

bool Spool::add(const Record& record) {
    std::string line = to_line(record);
    const std::lock_guard lock(mutex_);
    // Memory comes first, so a record the file refuses is still held, and the next confirm() that
    // rewrites the file puts it there.
    pending_.push_back(Held{record, line});
    return static_cast<bool>(platform::append_record_line(path_, SPOOL_HEADER, line));
}

std::vector<Record> Spool::oldest(std::size_t count) const {
    const std::lock_guard lock(mutex_);
    const auto n = static_cast<std::ptrdiff_t>(std::min(count, pending_.size()));
    std::vector<Record> taken;
    taken.reserve(static_cast<std::size_t>(n));
    std::for_each(pending_.begin(), pending_.begin() + n,
                  [&](const Held& held) { taken.push_back(held.record); });
    return taken;
}

// Records are removed by position, not by id: `count` must be the size of what oldest() last
// returned, with no other confirm() between. A count above the queue's size is cut down to it.
bool Spool::confirm(std::size_t count) {
    const std::lock_guard lock(mutex_);
    const auto n = static_cast<std::ptrdiff_t>(std::min(count, pending_.size()));
    pending_.erase(pending_.begin(), pending_.begin() + n);
    // The header is written even when nothing remains, which leaves a file that load() reads as
    // empty.
    std::string content(SPOOL_HEADER);
    content += '\n';
    for (const Held& held : pending_) {
        content += held.line;
        content += '\n';
    }
    return platform::replace_file(path_, content);
}

std::size_t Spool::size() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace records
