/*
 * Passes lines from the calling threads to one writer thread, which alone calls out_ and render_.
 * push and redraw change the shared state under mutex_ and notify changed_; write_all takes the
 * work and notifies again after each write, which is what wakes drain and wait_written.
 */
#include "station/output_queue.hpp"

#include <chrono>

namespace station {

OutputQueue::OutputQueue(platform::LineSink& out, std::function<std::string()> render)
    : out_(out),
      render_(std::move(render)),
      writer_([this](const std::stop_token& stop) { write_all(stop); }) {}

OutputQueue::~OutputQueue() {
    // Drained before the stop is asked for; the jthread then joins as the first member destroyed,
    // while the others still exist.
    drain();
    writer_.request_stop();
    changed_.notify_all();
}

void OutputQueue::push(std::string line) {
    {
        const std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void OutputQueue::redraw() {
    if (!render_) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        redraw_ = true;
    }
    changed_.notify_all();
}

bool OutputQueue::waiting() const {
    const std::lock_guard lock(mutex_);
    return busy_ || !lines_.empty() || redraw_;
}

bool OutputQueue::wait_written(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return !busy_ && lines_.empty() && !redraw_; });
}

void OutputQueue::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_ && lines_.empty() && !redraw_; });
}

void OutputQueue::write_all(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop ends the wait, but the loop returns only when no line or drawing is left.
        changed_.wait(lock, stop, [this] { return !lines_.empty() || redraw_; });
        if (lines_.empty() && !redraw_) {
            return;  // stopped, with nothing left
        }
        // Set before the lock is let go, so that an emptied queue does not look finished while its
        // last line is still being written.
        busy_ = true;
        std::string text;
        bool drawing = false;
        if (!lines_.empty()) {
            text = std::move(lines_.front());
            lines_.pop_front();
        } else {
            // Cleared before render_ runs, so a redraw asked for meanwhile causes another drawing.
            redraw_ = false;
            drawing = true;
        }
        lock.unlock();
        if (drawing) {
            text = render_();
        }
        out_.write_line(text);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace station
