#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform::win32 {
namespace {

bool is_space(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// `text` with each run of blanks and line breaks as one blank, and none at either end. The width
// mask below turns layout breaks into blanks, so runs of them are common.
std::wstring joined_lines(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    bool after_space = false;
    for (const wchar_t c : text) {
        if (is_space(c)) {
            after_space = true;
            continue;
        }
        if (after_space && !out.empty()) {
            out += L' ';
        }
        after_space = false;
        out += c;
    }
    return out;
}

}  // namespace

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        // A path that fills the buffer may have been cut short.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> message_line(DWORD source_flag, const void* source, DWORD id) {
    wchar_t* buffer = nullptr;
    // The width mask drops the breaks that only lay the text out; breaks the text asks for stay,
    // and are joined below. LANG_NEUTRAL with SUBLANG_DEFAULT is the user's own language.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | source_flag | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_MAX_WIDTH_MASK,
        source, id, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer),  // NOLINT: the call's way to hand out its buffer
        0, nullptr);
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
    if (length == 0 || buffer == nullptr) {
        return std::nullopt;
    }
    return wide_to_utf8(joined_lines(std::wstring_view(buffer, length)));
}

std::string error_text(DWORD error) {
    if (auto text = message_line(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error);
        text && !text->empty()) {
        return std::move(*text);
    }
    char number[32];
    std::snprintf(number, sizeof number, "system error %lu", static_cast<unsigned long>(error));
    return number;
}

}  // namespace platform::win32
