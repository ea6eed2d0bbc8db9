/*
 * Counts the open windows under one mutex, so that the host's holding starts with the first window
 * and is undone by the last. Two atomics, readable without that lock, tell the output layer
 * whether a line it could not write is dropped, ends the run or is left alone.
 */
#include "platform/write_window.hpp"

#include <atomic>
#include <mutex>

#include "platform/process.hpp"
#include "platform/write_window_host.hpp"

namespace platform {
namespace {

// Process-wide, as the signals and standard output they guard are.
std::mutex windows_mutex;
int open_windows = 0;              // guarded by windows_mutex
WriteWindow::HostPtr host_window;  // guarded by windows_mutex: the first window's
// Atomic because line_not_taken reads it without taking windows_mutex.
std::atomic<bool> window_open{false};
std::atomic<bool> lines_dropped{false};

}  // namespace

WriteWindow::WriteWindow() {
    const std::lock_guard lock(windows_mutex);
    if (open_windows++ == 0) {
        host_window = open_host_window();
        window_open = true;
    }
}

WriteWindow::~WriteWindow() {
    if (open_) {
        (void)end();
    }
}

std::optional<std::string> WriteWindow::end() {
    // Cleared first, so that the destructor, running after close(), does not count this window
    // down a second time.
    open_ = false;
    const std::lock_guard lock(windows_mutex);
    if (--open_windows > 0) {
        return std::nullopt;
    }
    window_open = false;
    // The flag stays set past this call, for line_not_taken to see later.
    auto held = close_host_window(*host_window, lines_dropped);
    host_window.reset();
    return held;
}

void WriteWindow::close() {
    if (!open_) {
        return;
    }
    if (const auto held = end()) {
        fail("ERROR: Interrupted by " + *held);
    }
}

std::optional<std::string> interruption_held() {
    const std::lock_guard lock(windows_mutex);
    if (open_windows == 0) {
        return std::nullopt;
    }
    return peek_host_window();
}

void line_not_taken() {
    if (window_open) {
        lines_dropped = true;
    } else if (lines_dropped) {
        throw ExitRequest{FAILURE_STATUS};
    }
}

void forget_dropped_lines() {
    lines_dropped = false;
}

}  // namespace platform
