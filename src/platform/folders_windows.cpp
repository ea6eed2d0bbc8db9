/*
 * Lists folders and finds the trusted-key folders through the Win32 API, in wide strings inside
 * and UTF-8 outside. A listing that breaks off returns with readable still false, so its names may
 * be incomplete. The key folders come in a fixed order: program data first, then beside the
 * program, each left out when Windows cannot name it.
 */
#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "platform/folders.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

// FOLDERID_ProgramData, written here: the known folders' GUIDs otherwise come from libuuid.
constexpr KNOWNFOLDERID PROGRAM_DATA = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

struct FreeTaskMemory {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

// The folder of the running program, or no value.
std::optional<std::wstring> program_folder() {
    // A result equal to the buffer size means the path was cut short. A path of 300 characters
    // fills the first 260, so the buffer grows to 520 and the second call returns 300.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (got == 0) {
            return std::nullopt;
        }
        if (got < path.size()) {
            path.resize(got);
            break;
        }
        path.resize(path.size() * 2);  // cut short: ERROR_INSUFFICIENT_BUFFER
    }
    const auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return std::nullopt;
    }
    // Drops the separator too, since the caller adds its own: C:\\x.exe leaves C: here.
    path.resize(slash);
    return path;
}

struct CloseFind {
    void operator()(HANDLE find) const { ::FindClose(find); }
};

}  // namespace

FolderListing list_folder(const std::string& path) {
    FolderListing listing;
    const std::wstring wide = utf8_to_wide(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        // No such folder holds nothing; one that cannot be looked at is a failure.
        listing.exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        return listing;
    }
    listing.exists = true;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return listing;
    }
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = wide + L"\\*";
    HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                    nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) {
        return listing;
    }
    // Owned only after the check above: the failure value is not null, so the deleter would run on
    // it.
    const std::unique_ptr<void, CloseFind> find(raw);
    do {
        // This also skips the "." and ".." entries. A file link is judged by its own attributes,
        // so one that leads nowhere is still listed.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            listing.files.push_back(wide_to_utf8(found.cFileName));
        }
    } while (::FindNextFileW(find.get(), &found) != 0);
    // The loop ends alike at the last entry and on a failure; only this code tells them apart.
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        return listing;
    }
    std::sort(listing.files.begin(), listing.files.end());
    listing.readable = true;
    return listing;
}

std::vector<std::string> host_trust_folders() {
    std::vector<std::string> folders;
    // The known folder, not %ProgramData%: a variable of the caller's environment must not move
    // the machine's trust folder.
    PWSTR known = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(PROGRAM_DATA, 0, nullptr, &known);
    // Takes ownership before the result is checked, so the buffer is freed on every path.
    const std::unique_ptr<wchar_t, FreeTaskMemory> owned(known);
    if (SUCCEEDED(found) && known != nullptr) {
        folders.push_back(wide_to_utf8(known) + "\\dravik-fwupdate\\trusted-keys");
    }
    if (const auto beside = program_folder()) {
        folders.push_back(wide_to_utf8(*beside) + "\\trusted-keys");
    }
    return folders;
}

}  // namespace platform
