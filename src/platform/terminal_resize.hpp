#pragma once
// Told at once when the terminal is resized, so that a live table is drawn again at its new size
// without waiting for its next tick.
#include <functional>
#include <memory>

namespace platform {

// Calls `resized` on a thread of its own soon after each change of the size of the process's
// controlling terminal (SIGWINCH on POSIX hosts), for as long as it lives; several changes in a
// row may come as one call. On Windows a console resize is not signalled to a program that does
// not read the console's input: there the size is read again at each drawing, and `resized` is
// never called.
class TerminalResizeWatch {
public:
    explicit TerminalResizeWatch(std::function<void()> resized);
    ~TerminalResizeWatch();
    TerminalResizeWatch(const TerminalResizeWatch&) = delete;
    TerminalResizeWatch& operator=(const TerminalResizeWatch&) = delete;

    struct Host;

private:
    std::unique_ptr<Host> host_;
};

}  // namespace platform
