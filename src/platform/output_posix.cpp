#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/output.hpp"
#include "platform/write_window.hpp"

namespace platform {

void make_output_binary() noexcept {
    // Bytes are bytes here already.
}

void make_output_line_flushed() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

// Straight to the descriptor: a line that cannot be written is then known as such, and never
// waits in a buffer to be written after a later one.
void write_to_standard_output(std::string_view text) {
    std::fflush(stdout);
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A closed pipe, or a terminal that hung up.
            if (n < 0 && (errno == EPIPE || errno == EIO)) {
                line_not_taken();
            }
            return;
        }
    }
}

bool standard_output_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<TerminalSize> terminal_size() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return std::nullopt;
    }
    return TerminalSize{size.ws_col, size.ws_row};
}

}  // namespace platform
