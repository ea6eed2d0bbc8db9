// <windows.h> first: <sddl.h> takes its declarations from it.
#include "platform/win32.hpp"

#include <sddl.h>

#include <memory>

#include "platform/private_file.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

constexpr DWORD MOST_BYTES = 4096;

struct FreeLocal {
    void operator()(void* memory) const { (void)::LocalFree(memory); }
};

}  // namespace

// The file's access list is not checked here: the file is made with its owner alone in it, and a
// user who widens it by hand has chosen to.
PrivateFileRead read_private_file(const std::string& path) {
    const win32::UniqueHandle file(::CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return {};
        }
        return {.failure = win32::error_text(error)};
    }
    std::string content(MOST_BYTES, '\0');
    DWORD got = 0;
    if (::ReadFile(file.get(), content.data(), MOST_BYTES, &got, nullptr) == 0) {
        return {.failure = win32::error_text(::GetLastError())};
    }
    if (got == MOST_BYTES) {
        return {.failure = "larger than it can be"};
    }
    content.resize(got);
    return {.content = content};
}

std::string create_private_file(const std::string& path, const std::string& content) {
    // A protected access list that grants the file's owner alone: nothing is inherited from the
    // folder, whoever may read that.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                               &descriptor, nullptr) == 0) {
        return win32::error_text(::GetLastError());
    }
    const std::unique_ptr<void, FreeLocal> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const std::wstring wide = utf8_to_wide(path);
    win32::UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return win32::error_text(::GetLastError());
    }
    DWORD written = 0;
    if (::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                    nullptr) == 0 ||
        written != content.size() || ::FlushFileBuffers(file.get()) == 0) {
        std::string reason = win32::error_text(::GetLastError());
        file.reset();  // a file open without delete sharing cannot be deleted
        (void)::DeleteFileW(wide.c_str());
        return reason;
    }
    return {};
}

}  // namespace platform
