#include <windows.h>

#include <shlobj.h>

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
    path.resize(slash);
    return path;
}

}  // namespace

std::vector<std::string> host_trust_folders() {
    std::vector<std::string> folders;
    // The known folder, not %ProgramData%: a variable of the caller's environment must not move
    // the machine's trust folder.
    PWSTR known = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(PROGRAM_DATA, 0, nullptr, &known);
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
