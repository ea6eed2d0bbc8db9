#pragma once
// The station's events for the readers of its page: the state of every slot for a reader that
// comes late, then each event as it comes, handed on without ever waiting for a reader.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// Readers of the event stream at once; the next one is refused.
inline constexpr std::size_t EVENT_READERS = 16;
// Events waiting for one reader; a reader that falls this far behind is dropped (its page
// reconnects and starts again from the state of every slot).
inline constexpr std::size_t READER_QUEUE_EVENTS = 4096;

class EventHub {
public:
    explicit EventHub(std::size_t most_readers = EVENT_READERS,
                      std::size_t queue_events = READER_QUEUE_EVENTS);
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;
    ~EventHub() = default;

    // An event as standard output has it (one JSON object, without its line end), its name
    // ("seen", "summary") and the slot it is about: a key that tells units apart, empty for an
    // event of the station as a whole. Never waits for a reader.
    void publish(const std::string& line, std::string_view event, std::string_view slot = {});
    // The station has ended: each reader takes what waits for it, then its stream ends.
    void close();

    class Reader;
    // A new reader, with the state of every slot waiting for it first; none when `most_readers`
    // are reading.
    std::unique_ptr<Reader> join();

    [[nodiscard]] std::size_t readers() const;
    // Waits until every reader has gone, for at most `wait`; whether they have.
    bool wait_readers_gone(std::chrono::milliseconds wait);
    // Readers dropped so far for falling behind.
    [[nodiscard]] std::size_t dropped() const;
    // The events a reader that joins now receives first.
    [[nodiscard]] std::vector<std::string> state() const;

private:
    struct Queue {
        std::deque<std::string> lines;
        bool dropped = false;
    };
    struct Kept {
        std::string event;
        std::string line;
    };
    // A slot's events since its unit was last seen, a run of progress kept as its last.
    struct Slot {
        std::string key;
        std::vector<Kept> lines;
    };

    void leave(const std::shared_ptr<Queue>& queue);
    void keep(const std::string& line, std::string_view event, std::string_view slot);
    std::vector<std::string> state_locked() const;

    const std::size_t most_readers_;
    const std::size_t queue_events_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Queue>> queues_;  // guarded by mutex_
    std::vector<Slot> slots_;                   // guarded by mutex_, in the order first seen
    // guarded by mutex_: the last of each event that is not a unit's, in the order they came
    std::vector<Kept> station_lines_;
    bool closed_ = false;      // guarded by mutex_
    std::size_t dropped_ = 0;  // guarded by mutex_
};

class EventHub::Reader {
public:
    enum class Next {
        events,   // `lines` has the events that waited
        idle,     // nothing came within the wait
        ended,    // the station has ended and every event was taken
        dropped,  // this reader fell too far behind
    };

    Reader(EventHub& hub, std::shared_ptr<Queue> queue);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Waits up to `wait` for events and moves every one waiting into `lines`.
    Next next(std::vector<std::string>& lines, std::chrono::milliseconds wait);

private:
    EventHub& hub_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace station
