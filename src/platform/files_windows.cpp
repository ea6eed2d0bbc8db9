#include <algorithm>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {

// Always binary: a firmware image must never pass through a text-mode translation.
bool path_exists(const std::string& path) {
    if (::GetFileAttributesW(utf8_to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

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

namespace {

WriteResult failed_with(DWORD error) {
    return {win32::error_text(error)};
}

// A spreadsheet holding the file open refuses our open with a sharing violation: the caller keeps
// its record and tries again later.
win32::UniqueHandle open_record_file(const std::string& path, WriteResult& result) {
    win32::UniqueHandle file(::CreateFileW(
        utf8_to_wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        result = failed_with(::GetLastError());
    }
    return file;
}

WriteResult write_whole(HANDLE file, const std::string& text) {
    // Opened for appending data only: every write lands at the end, whatever the pointer says.
    DWORD written = 0;
    if (::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0) {
        return failed_with(::GetLastError());
    }
    if (written != text.size()) {
        return failed_with(ERROR_DISK_FULL);
    }
    if (::FlushFileBuffers(file) == 0) {
        return failed_with(::GetLastError());
    }
    return {};
}

}  // namespace

WriteResult append_record_line(const std::string& path, std::string_view first_line,
                               std::string_view line) {
    WriteResult result;
    const win32::UniqueHandle file = open_record_file(path, result);
    if (!file.valid()) {
        return result;
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) == 0) {
        return failed_with(::GetLastError());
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
            return failed_with(::GetLastError());
        }
        if (last != '\n') {
            text += "\r\n";
        }
    }
    text += line;
    text += "\r\n";
    return write_whole(file.get(), text);
}

WriteResult start_record_file(const std::string& path, std::string_view first_line) {
    WriteResult result;
    const win32::UniqueHandle file = open_record_file(path, result);
    if (!file.valid()) {
        return result;
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) == 0) {
        return failed_with(::GetLastError());
    }
    if (size.QuadPart != 0) {
        return {};
    }
    std::string text(first_line);
    text += "\r\n";
    return write_whole(file.get(), text);
}

std::optional<std::string> read_first_line(const std::string& path, std::size_t most) {
    const win32::UniqueHandle file(
        ::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // A device holds no lines.
    if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    std::string text(most, '\0');
    DWORD got = 0;
    if (::ReadFile(file.get(), text.data(), static_cast<DWORD>(most), &got, nullptr) == 0 ||
        got == 0) {
        return std::nullopt;
    }
    text.resize(got);
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

}  // namespace platform
