#include "station/event_hub.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace station {
namespace {

// A slot's events kept for a late reader: a unit's run is a handful of them.
constexpr std::size_t SLOT_LINES = 32;

struct Parsed {
    std::string event;
    std::string slot;  // empty for an event that is not a unit's
};

// Which slot an event is about: its "slot", or, from a station that names none, its unit's serial
// and kind.
Parsed parse(const std::string& line) {
    const auto object = nlohmann::json::parse(line, nullptr, false);
    Parsed parsed;
    if (!object.is_object()) {
        return parsed;
    }
    if (const auto event = object.find("event"); event != object.end() && event->is_string()) {
        parsed.event = event->get<std::string>();
    }
    if (const auto slot = object.find("slot"); slot != object.end() && slot->is_string()) {
        parsed.slot = "slot " + slot->get<std::string>();
    } else if (const auto serial = object.find("serial");
               serial != object.end() && serial->is_string()) {
        const auto kind = object.find("kind");
        parsed.slot = "unit " + serial->get<std::string>() + "\n" +
                      (kind != object.end() && kind->is_string() ? kind->get<std::string>() : "");
    }
    return parsed;
}

}  // namespace

EventHub::EventHub(std::size_t most_readers, std::size_t queue_events)
    : most_readers_(most_readers), queue_events_(queue_events) {}

void EventHub::publish(const std::string& line) {
    const std::lock_guard lock(mutex_);
    keep(line);
    for (const auto& queue : queues_) {
        if (queue->dropped) {
            continue;
        }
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

void EventHub::keep(const std::string& line) {
    const Parsed parsed = parse(line);
    if (parsed.slot.empty()) {
        std::erase_if(station_lines_,
                      [&](const StationLine& kept) { return kept.event == parsed.event; });
        station_lines_.push_back({parsed.event, line});
        return;
    }
    auto slot = std::find_if(slots_.begin(), slots_.end(),
                             [&](const Slot& kept) { return kept.key == parsed.slot; });
    if (slot == slots_.end()) {
        slots_.push_back({parsed.slot, {}});
        slot = slots_.end() - 1;
    }
    auto& lines = slot->lines;
    if (parsed.event == "seen") {
        lines.clear();  // the unit is back, or another is in its slot: its run starts again
    }
    if (parsed.event == "progress" && !lines.empty() && parse(lines.back()).event == "progress") {
        lines.back() = line;
        return;
    }
    if (lines.size() == SLOT_LINES) {
        lines.erase(lines.begin() + 1);  // the first tells who the unit is
    }
    lines.push_back(line);
}

void EventHub::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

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
    const StationLine* summary = nullptr;
    for (const auto& kept : station_lines_) {
        if (kept.event == "summary") {
            summary = &kept;
        } else {
            lines.push_back(kept.line);
        }
    }
    for (const auto& slot : slots_) {
        lines.insert(lines.end(), slot.lines.begin(), slot.lines.end());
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

EventHub::Reader::Next EventHub::Reader::next(std::vector<std::string>& lines,
                                              std::chrono::milliseconds wait) {
    std::unique_lock lock(hub_.mutex_);
    hub_.changed_.wait_for(
        lock, wait, [&] { return queue_->dropped || !queue_->lines.empty() || hub_.closed_; });
    if (queue_->dropped) {
        return Next::dropped;
    }
    if (queue_->lines.empty()) {
        return hub_.closed_ ? Next::ended : Next::idle;
    }
    lines.insert(lines.end(), std::make_move_iterator(queue_->lines.begin()),
                 std::make_move_iterator(queue_->lines.end()));
    queue_->lines.clear();
    return Next::events;
}

}  // namespace station
