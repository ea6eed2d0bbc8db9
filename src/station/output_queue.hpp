#pragma once
// What the station writes to its standard output, written by a thread of its own: a reader that
// stops reading (a pager, a stalled journal, Ctrl-S on a terminal) holds up this thread alone,
// never a worker in the middle of a unit. Every line is kept until it is written, in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/output.hpp"

namespace station {

class OutputQueue {
public:
    // `render`, if given, gives the text of the screen as it is now; asked for on the writer's
    // thread each time a drawing is due, so that a slow terminal is sent the latest screen only.
    explicit OutputQueue(platform::LineSink& out, std::function<std::string()> render = {});
    // Every line pushed is written first.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    void push(std::string line);
    // Asks for the screen to be drawn again once the lines before are written.
    void redraw();
    // Whether anything waits to be written.
    [[nodiscard]] bool waiting() const;
    // Waits until nothing waits, or `seconds` of real time have passed; true when nothing waits.
    bool wait_written(double seconds);
    // Waits until nothing waits.
    void drain();

private:
    void write_all(const std::stop_token& stop);

    platform::LineSink& out_;
    std::function<std::string()> render_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::string> lines_;  // guarded by mutex_
    bool redraw_ = false;            // guarded by mutex_
    bool busy_ = false;              // guarded by mutex_: a line is being written
    std::jthread writer_;
};

}  // namespace station
