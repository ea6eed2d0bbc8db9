// Holding the signals that would end a run, on a POSIX host: while the window is open, each one
// only notes that it came; a closed pipe no longer raises SIGPIPE, so that the write that met it
// fails with EPIPE and its line is dropped.
#include <csignal>

#include <array>
#include <atomic>
#include <cstring>

#include "platform/write_window_host.hpp"

namespace platform {
namespace {

constexpr std::array<int, 3> HELD = {SIGINT, SIGTERM, SIGHUP};

// A signal sent to the process is handled on any of its threads (the station has one a unit), so
// the note is an atomic, which a lock-free one also makes safe to write from a handler.
std::atomic<int> held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_signal(int number) {
    held_signal = number;
}

const char* signal_name(int number) {
    switch (number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "SIGHUP";
    }
}

}  // namespace

struct WriteWindow::Host {
    std::array<struct sigaction, HELD.size()> previous{};
    struct sigaction previous_pipe {};
};

WriteWindow::HostPtr open_host_window() {
    WriteWindow::HostPtr host(new WriteWindow::Host);  // NOLINT(cppcoreguidelines-owning-memory)
    held_signal = 0;
    struct sigaction hold {};
    hold.sa_handler = note_signal;
    sigemptyset(&hold.sa_mask);
    // A wait that a signal cuts short goes on: the link's own reads and writes loop on EINTR.
    hold.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < HELD.size(); ++i) {
        ::sigaction(HELD[i], nullptr, &host->previous[i]);
        // One that the run was started to ignore (nohup, a background job) stays ignored.
        if (host->previous[i].sa_handler != SIG_IGN) {
            ::sigaction(HELD[i], &hold, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &host->previous_pipe);
    return host;
}

std::optional<std::string> close_host_window(WriteWindow::Host& host, bool keep_pipe_ignored) {
    for (std::size_t i = 0; i < HELD.size(); ++i) {
        ::sigaction(HELD[i], &host.previous[i], nullptr);
    }
    // A line already dropped means the reader has gone: the next one must fail as a write, not
    // end the process by a signal, so that the run ends with its own status.
    if (!keep_pipe_ignored) {
        ::sigaction(SIGPIPE, &host.previous_pipe, nullptr);
    }
    const int held = held_signal.exchange(0);
    if (held == 0) {
        return std::nullopt;
    }
    return signal_name(held);
}

std::optional<std::string> peek_host_window() {
    const int held = held_signal.load();
    if (held == 0) {
        return std::nullopt;
    }
    return signal_name(held);
}

void WriteWindow::HostDeleter::operator()(Host* host) const {
    delete host;  // NOLINT(cppcoreguidelines-owning-memory)
}

}  // namespace platform
