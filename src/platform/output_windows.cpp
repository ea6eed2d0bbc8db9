#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/output.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"
#include "platform/write_window.hpp"

namespace platform {
namespace {

// A count handed to one write call is a DWORD; a line is never near that long.
template <typename Char>
DWORD count_at_most(std::basic_string_view<Char> text) {
    return static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
}

// A console shows bytes in its own code page (437, 850, 932...), whatever they are: text goes to
// it as UTF-16, and its code page is left as the user set it.
void write_to_console(HANDLE console, std::string_view text) {
    const std::wstring wide = utf8_to_wide(text);
    for (std::wstring_view left = wide; !left.empty();) {
        DWORD written = 0;
        if (::WriteConsoleW(console, left.data(), count_at_most(left), &written, nullptr) == 0 ||
            written == 0) {
            return;  // as with a closed pipe, there is nobody to tell
        }
        left.remove_prefix(written);
    }
}

void write_to_file(HANDLE file, std::string_view text) {
    for (std::string_view left = text; !left.empty();) {
        DWORD written = 0;
        if (::WriteFile(file, left.data(), count_at_most(left), &written, nullptr) == 0) {
            const DWORD error = ::GetLastError();
            // The reader of the pipe has gone.
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
                line_not_taken();
            }
            return;
        }
        if (written == 0) {
            return;
        }
        left.remove_prefix(written);
    }
}

}  // namespace

void make_output_binary() noexcept {
    // The lines carry their own CR LF and are UTF-8: the C library must neither add a CR nor
    // convert anything to a console code page.
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
}

void make_output_line_flushed() {
    // The C library here buffers a "line-buffered" stream fully; print_line writes past it to the
    // system.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

// Straight to the system, past the C library's buffer: each call is the whole text at once, and
// nothing waits in a buffer after it.
void write_to_standard_output(std::string_view text) {
    HANDLE const out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode) != 0) {
        write_to_console(out, text);
    } else {
        write_to_file(out, text);
    }
}

std::optional<TerminalSize> terminal_size() {
    HANDLE const out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (out == nullptr || out == INVALID_HANDLE_VALUE ||
        ::GetConsoleScreenBufferInfo(out, &info) == 0) {
        return std::nullopt;
    }
    // The window, not the buffer: the buffer is as tall as the scrollback.
    const auto columns = info.srWindow.Right - info.srWindow.Left + 1;
    const auto rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0) {
        return std::nullopt;
    }
    return TerminalSize{static_cast<std::size_t>(columns), static_cast<std::size_t>(rows)};
}

bool standard_output_is_terminal() {
    HANDLE const out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetConsoleMode(out, &mode) == 0) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
