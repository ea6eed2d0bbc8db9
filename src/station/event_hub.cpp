/*
 * Hands each published line to a queue for each reader and keeps a short history from which a late
 * reader is brought up to date. publish() updates the history and the queues under one mutex;
 * join() copies the history into a new queue, and Reader::next() empties that queue on the
 * reader's own thread. One condition variable serves new events, closing and departures alike, so
 * each change wakes all waiters and each tests its own condition. A Reader refers to the hub and
 * must be destroyed before it.
 */
#include "station/event_hub.hpp"

#include <algorithm>

namespace station {
namespace {

// A slot's events kept for a late reader: a unit's run is a handful of them.
constexpr std::size_t SLOT_LINES = 32;

}  // namespace

EventHub::EventHub(std::size_t most_readers, std::size_t queue_events)
    : most_readers_(most_readers), queue_events_(queue_events) {}

void EventHub::publish(const std::string& line, std::string_view event, std::string_view slot) {
    const std::lock_guard lock(mutex_);
    keep(line, event, slot);
    for (const auto& queue : queues_) {
        if (queue->dropped) {
            continue;
        }
        // With the limit at 4096, the event that finds 4096 lines waiting marks the reader as
        // dropped and is not queued for it; the lines already waiting go too.
        if (queue->lines.size() >= queue_events_) {
            // Its own thread closes its connection, and it counts among the readers until then:
            // the readers bound the threads that serve them.
            queue->dropped = true;
            queue->lines.clear();
            ++dropped_;
            continue;
        }
        queue->lines.push_back(line);
    }
    changed_.notify_all();
}

// Called with `mutex_` held. It decides what a later join() will replay, and has no effect on the
// queues of present readers.
void EventHub::keep(const std::string& line, std::string_view event, std::string_view slot) {
    if (slot.empty()) {
        // An event of the same name is removed before the new one goes to the end, so the list
        // holds one entry for each name, in order of last arrival.
        std::erase_if(station_lines_, [&](const Kept& kept) { return kept.event == event; });
        station_lines_.push_back({std::string(event), line});
        return;
    }
    auto kept = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& each) { return each.key == slot; });
    if (kept == slots_.end()) {
        slots_.push_back({std::string(slot), {}});
        // push_back may move the whole vector, so the iterator is taken afresh.
        kept = slots_.end() - 1;
    }
    auto& lines = kept->lines;
    if (event == "seen" || event == "current" || event == "attach_by_usb") {
        // The unit is back, or another is in its slot: its story starts again.
        lines.clear();
    }
    // Progress overwrites progress: seen, started, 10 % and 11 % leave three lines, the last at 11
    // %. A long write therefore does not push the other events out.
    if (event == "progress" && !lines.empty() && lines.back().event == "progress") {
        lines.back().line = line;
        return;
    }
    // At 32 lines the second one goes, which leaves the first and the latest 31 once the new line
    // is in.
    if (lines.size() == SLOT_LINES) {
        lines.erase(lines.begin() + 1);  // the first tells who the unit is
    }
    lines.push_back({std::string(event), line});
}

// The queues are left as they are, so that readers can still take what waits in them.
void EventHub::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// The history is copied and the queue registered under one lock; an event published meanwhile
// would otherwise be missed or arrive twice.
std::unique_ptr<EventHub::Reader> EventHub::join() {
    const std::lock_guard lock(mutex_);
    if (queues_.size() >= most_readers_) {
        return nullptr;
    }
    auto queue = std::make_shared<Queue>();
    for (auto& line : state_locked()) {
        queue->lines.push_back(std::move(line));
    }
    queues_.push_back(queue);
    return std::make_unique<Reader>(*this, std::move(queue));
}

// Removes the queue by pointer identity and wakes wait_readers_gone(), which watches for the list
// to become empty.
void EventHub::leave(const std::shared_ptr<Queue>& queue) {
    const std::lock_guard lock(mutex_);
    queues_.remove(queue);
    changed_.notify_all();
}

bool EventHub::wait_readers_gone(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return queues_.empty(); });
}

std::size_t EventHub::readers() const {
    const std::lock_guard lock(mutex_);
    return queues_.size();
}

std::size_t EventHub::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

std::vector<std::string> EventHub::state() const {
    const std::lock_guard lock(mutex_);
    return state_locked();
}

// The station's own events first (its start), then each slot's, then the summary that ends a run.
std::vector<std::string> EventHub::state_locked() const {
    std::vector<std::string> lines;
    // The summary is held back here because it is stored among the station's events, which are
    // listed before the slots.
    const Kept* summary = nullptr;
    for (const auto& kept : station_lines_) {
        if (kept.event == "summary") {
            summary = &kept;
        } else {
            lines.push_back(kept.line);
        }
    }
    for (const auto& slot : slots_) {
        for (const auto& kept : slot.lines) {
            lines.push_back(kept.line);
        }
    }
    if (summary != nullptr) {
        lines.push_back(summary->line);
    }
    return lines;
}

EventHub::Reader::Reader(EventHub& hub, std::shared_ptr<Queue> queue)
    : hub_(hub), queue_(std::move(queue)) {}

EventHub::Reader::~Reader() {
    hub_.leave(queue_);
}

// Adds to `lines` without clearing it, so a caller that reuses the vector empties it between
// calls.
EventHub::Reader::Next EventHub::Reader::next(std::vector<std::string>& lines,
                                              std::chrono::milliseconds wait) {
    std::unique_lock lock(hub_.mutex_);
    hub_.changed_.wait_for(
        lock, wait, [&] { return queue_->dropped || !queue_->lines.empty() || hub_.closed_; });
    // Tested before the empty queue, because dropping a reader also clears its lines and would
    // otherwise look like idle or ended.
    if (queue_->dropped) {
        return Next::dropped;
    }
    if (queue_->lines.empty()) {
        // Reached only with nothing waiting: if the hub closes with three lines queued, the next
        // call returns them as events and the one after it returns ended.
        return hub_.closed_ ? Next::ended : Next::idle;
    }
    lines.insert(lines.end(), std::make_move_iterator(queue_->lines.begin()),
                 std::make_move_iterator(queue_->lines.end()));
    queue_->lines.clear();
    return Next::events;
}

}  // namespace station
