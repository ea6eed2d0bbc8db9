// Holding what would end a run, on Windows: a console control handler notes Ctrl-C and
// Ctrl-Break and tells the system they were handled. The console closing, a logoff or a shutdown
// cannot be held back for long: the system ends the process once the handler returns, or after a
// few seconds if it does not, so the handler waits there for the write to end, which a real
// port's speed lets it do within those seconds for the images these units take.
#include <atomic>

#include "platform/win32.hpp"
#include "platform/write_window_host.hpp"

namespace platform {
namespace {

constexpr DWORD NO_EVENT = 0xFFFFFFFF;

std::atomic<DWORD> held_event{NO_EVENT};
// Set while no write is under way: the handler of a closing console waits for it.
HANDLE write_done = nullptr;

BOOL WINAPI note_event(DWORD event) {
    held_event = event;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        (void)::WaitForSingleObject(write_done, INFINITE);
    }
    return TRUE;
}

const char* event_name(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "Ctrl-C";
        case CTRL_BREAK_EVENT:
            return "Ctrl-Break";
        default:
            return "the console closing";
    }
}

}  // namespace

struct WriteWindow::Host {
    bool handler_added = false;
};

WriteWindow::HostPtr open_host_window() {
    WriteWindow::HostPtr host(new WriteWindow::Host);  // NOLINT(cppcoreguidelines-owning-memory)
    if (write_done == nullptr) {
        write_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // lives as long as the process
    }
    if (write_done != nullptr) {
        (void)::ResetEvent(write_done);
    }
    held_event = NO_EVENT;
    host->handler_added = ::SetConsoleCtrlHandler(note_event, TRUE) != 0;
    return host;
}

std::optional<std::string> close_host_window(WriteWindow::Host& host, bool /*keep_pipe_ignored*/) {
    if (write_done != nullptr) {
        (void)::SetEvent(write_done);
    }
    if (host.handler_added) {
        (void)::SetConsoleCtrlHandler(note_event, FALSE);
    }
    const DWORD held = held_event.exchange(NO_EVENT);
    if (held == NO_EVENT) {
        return std::nullopt;
    }
    return event_name(held);
}

std::optional<std::string> peek_host_window() {
    const DWORD held = held_event.load();
    if (held == NO_EVENT) {
        return std::nullopt;
    }
    return event_name(held);
}

void WriteWindow::HostDeleter::operator()(Host* host) const {
    delete host;  // NOLINT(cppcoreguidelines-owning-memory)
}

}  // namespace platform
