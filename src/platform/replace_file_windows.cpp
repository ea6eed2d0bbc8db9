/*
 * Moves a second file over the target only after a complete, flushed write, so an earlier failure
 * leaves the target untouched.
 */
#include <windows.h>

#include "platform/replace_file.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {

bool replace_file(const std::string& path, std::string_view content) {
    const std::wstring target = utf8_to_wide(path);
    const std::wstring temporary = target + L".new";
    {
        // The inner scope closes this handle before the move, which a file still open without
        // sharing would block. CREATE_ALWAYS empties a leftover from an interrupted run.
        const win32::UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                     nullptr));
        if (!file.valid()) {
            return false;
        }
        DWORD written = 0;
        // A size past 32 bits is cut by the cast, and the comparison with written then fails.
        if (::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                        nullptr) == 0 ||
            written != content.size() || ::FlushFileBuffers(file.get()) == 0) {
            (void)::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // Write-through: the rename is on the disk when the call returns.
    if (::MoveFileExW(temporary.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        (void)::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
