#include <algorithm>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {

// Always binary: a firmware image must never pass through a text-mode translation.
std::optional<std::string> read_whole_file(const std::string& path) {
    // A folder cannot be opened this way (that would need backup semantics), so it gives no value.
    // An editor, a sync client or the program that called us may hold the file open to write,
    // rename or delete it: we read what is there, as a Linux host does.
    const win32::UniqueHandle file(
        ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    // The size is a hint only: the loop reads until the end, whatever the file does meanwhile.
    std::string content(::GetFileSizeEx(file.get(), &size) != 0
                            ? static_cast<std::size_t>(size.QuadPart) + 1
                            : 4096,
                        '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            content.resize(content.size() * 2);
        }
        constexpr std::size_t MOST_AT_ONCE = 1U << 30U;  // ReadFile takes a 32-bit count
        const auto wanted = static_cast<DWORD>(std::min(content.size() - used, MOST_AT_ONCE));
        DWORD got = 0;
        if (::ReadFile(file.get(), content.data() + used, wanted, &got, nullptr) == 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    content.resize(used);
    return content;
}

FilePtr create_file(const std::string& path) {
    return FilePtr(::_wfopen(utf8_to_wide(path).c_str(), L"wb"));
}

bool append_record_line(const std::string& path, std::string_view first_line,
                        std::string_view line) {
    const win32::UniqueHandle file(::CreateFileW(
        utf8_to_wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) == 0) {
        return false;
    }
    std::string text;
    if (size.QuadPart == 0) {
        text += first_line;
        text += "\r\n";
    } else {
        LARGE_INTEGER at{};
        at.QuadPart = size.QuadPart - 1;
        char last = '\n';
        DWORD got = 0;
        if (::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) == 0 ||
            ::ReadFile(file.get(), &last, 1, &got, nullptr) == 0 || got != 1) {
            return false;
        }
        if (last != '\n') {
            text += "\r\n";
        }
    }
    text += line;
    text += "\r\n";
    // Opened for appending data only: every write lands at the end, whatever the pointer says.
    DWORD written = 0;
    return ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                       nullptr) != 0 &&
           written == text.size() && ::FlushFileBuffers(file.get()) != 0;
}

}  // namespace platform
