#pragma once
// What the Windows implementation files share: an owned HANDLE and the text of a system error.
// Included by the *_windows.cpp files only.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

namespace platform::win32 {

// An owned kernel handle, closed when its owner goes.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, INVALID_HANDLE_VALUE));
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return handle_; }
    [[nodiscard]] bool valid() const {
        return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
    }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The system's own text for `error` (as GetLastError gives it), in UTF-8 and on one line, in the
// user's language; the number where the system has no text.
std::string error_text(DWORD error);

// The full path of the program's own file, as the system loaded it; empty if it cannot be had.
std::wstring own_path();

// Message `id` from `source` as FormatMessageW finds it (`source_flag` is one of its
// FORMAT_MESSAGE_FROM_* flags, `source` the module or text that goes with it), in UTF-8 and on one
// line: it goes into a line of our own, so each run of line breaks and blanks inside it becomes
// one blank, and none is left at either end. No value when there is no such message.
std::optional<std::string> message_line(DWORD source_flag, const void* source, DWORD id);

}  // namespace platform::win32
