#include <windows.h>

#include <string>

#include "platform/library.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {
namespace {

// The folder of the program's own file, with its trailing separator; empty if unknown.
std::wstring own_folder() {
    const std::wstring path = win32::own_path();
    const auto separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// The program is often run from a downloads folder, where anyone may have left a DLL of the same
// name: libraries are looked up beside the program and in the system folders, never in the
// current folder or along PATH.
void restrict_library_search() {
    static const bool done = [] {
        (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (const std::wstring folder = own_folder(); !folder.empty()) {
            (void)::AddDllDirectory(folder.c_str());
        }
        return true;
    }();
    (void)done;
}

}  // namespace

std::optional<SharedLibrary> SharedLibrary::load(const std::string& name) {
    restrict_library_search();
    HMODULE const module =
        ::LoadLibraryExW(utf8_to_wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        return std::nullopt;
    }
    return SharedLibrary(module);
}

void* SharedLibrary::symbol(const char* name) const {
    // Through void*, as dlsym gives it; the caller casts to the function's own type.
    return reinterpret_cast<void*>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        ::GetProcAddress(static_cast<HMODULE>(handle_.get()), name));
}

void SharedLibrary::Unload::operator()(void* handle) const {
    if (handle != nullptr) {
        ::FreeLibrary(static_cast<HMODULE>(handle));
    }
}

}  // namespace platform
