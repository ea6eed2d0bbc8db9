#pragma once
// A dynamic library loaded at run time, unloaded when its owner goes.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class SharedLibrary {
public:
    // No value when `name` cannot be loaded. On Windows only the program's own folder and the
    // system folders are searched, never the current folder.
    static std::optional<SharedLibrary> load(const std::string& name);

    // The address of the exported `name`, or null.
    [[nodiscard]] void* symbol(const char* name) const;

private:
    struct Unload {
        void operator()(void* handle) const;
    };
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    std::unique_ptr<void, Unload> handle_;
};

}  // namespace platform
