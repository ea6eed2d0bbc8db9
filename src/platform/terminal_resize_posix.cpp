// SIGWINCH through a pipe to a thread of the watch's own: the handler only writes a byte to the
// pipe (write is async-signal-safe, and the pipe's end is non-blocking, so a full pipe loses a
// byte that says nothing new), and the thread calls the watcher outside any handler.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "platform/terminal_resize.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

// The pipe's writing end, for the handler: a signal has no other way to reach the watch. One
// watch at a time in the process (the station's table); -1 when there is none.
std::atomic<int> resize_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_resize(int /*number*/) {
    const int saved = errno;
    const int fd = resize_pipe.load();
    if (fd >= 0) {
        const char byte = 'r';
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

constexpr char STOP = 's';

}  // namespace

struct TerminalResizeWatch::Host {
    UniqueFd read_end;
    UniqueFd write_end;
    struct sigaction previous {};
    bool installed = false;
    std::thread thread;
};

TerminalResizeWatch::TerminalResizeWatch(std::function<void()> resized)
    : host_(std::make_unique<Host>()) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return;  // no watch: the table is still drawn at the size of each drawing
    }
    host_->read_end.reset(ends[0]);
    host_->write_end.reset(ends[1]);
    (void)::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    int expected = -1;
    if (!resize_pipe.compare_exchange_strong(expected, ends[1])) {
        return;  // another watch has the signal
    }
    host_->thread = std::thread([fd = ends[0], resized = std::move(resized)] {
        // The handler runs on another thread: this one waits for what it writes.
        sigset_t winch;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &winch, nullptr);
        std::array<char, 64> bytes{};
        for (;;) {
            const ssize_t got = ::read(fd, bytes.data(), bytes.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            bool stop = false;
            for (ssize_t i = 0; i < got; ++i) {
                stop = stop || bytes[static_cast<std::size_t>(i)] == STOP;
            }
            if (stop) {
                return;
            }
            resized();
        }
    });
    struct sigaction watch {};
    watch.sa_handler = note_resize;
    sigemptyset(&watch.sa_mask);
    watch.sa_flags = SA_RESTART;
    host_->installed = ::sigaction(SIGWINCH, &watch, &host_->previous) == 0;
}

TerminalResizeWatch::~TerminalResizeWatch() {
    if (host_->installed) {
        ::sigaction(SIGWINCH, &host_->previous, nullptr);
    }
    if (host_->thread.joinable()) {
        // The thread ends on this byte, written with the pipe's end still open: a handler that
        // runs on another thread just now writes to the pipe, never to a descriptor reused.
        const char byte = STOP;
        while (::write(host_->write_end.get(), &byte, 1) < 0 &&
               (errno == EINTR || errno == EAGAIN)) {
            std::this_thread::yield();  // full: the thread is reading it
        }
        host_->thread.join();
        int mine = host_->write_end.get();
        resize_pipe.compare_exchange_strong(mine, -1);
    }
}

}  // namespace platform
