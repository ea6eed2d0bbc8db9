/*
 * Loads shared libraries through the dlopen family; the handle's deleter closes them.
 */
#include <dlfcn.h>

#include "platform/library.hpp"

namespace platform {

std::optional<SharedLibrary> SharedLibrary::load(const std::string& name) {
    // RTLD_NOW makes unresolved functions fail here, not at first call; RTLD_LOCAL keeps symbols
    // from later libraries.
    void* const handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::nullopt;
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
    return ::dlsym(handle_.get(), name);
}

void SharedLibrary::Unload::operator()(void* handle) const {
    if (handle != nullptr) {
        ::dlclose(handle);
    }
}

}  // namespace platform
