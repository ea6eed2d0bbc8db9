#include "platform/write_window.hpp"

#include "platform/process.hpp"

namespace platform {
namespace {

// Process-wide, as the signals and standard output they guard are.
bool window_open = false;
bool lines_dropped = false;

}  // namespace

// The per-host files give Host its members and these two.
WriteWindow::HostPtr open_host_window();
std::optional<std::string> close_host_window(WriteWindow::Host& host, bool keep_pipe_ignored);

WriteWindow::WriteWindow() : host_(open_host_window()) {
    window_open = true;
}

WriteWindow::~WriteWindow() {
    if (host_) {
        (void)end();
    }
}

std::optional<std::string> WriteWindow::end() {
    window_open = false;
    auto held = close_host_window(*host_, lines_dropped);
    host_.reset();
    return held;
}

void WriteWindow::close() {
    if (!host_) {
        return;
    }
    if (const auto held = end()) {
        fail("ERROR: Interrupted by " + *held);
    }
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
