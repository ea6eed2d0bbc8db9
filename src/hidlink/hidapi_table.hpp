#pragma once
// hidapi is loaded at run time, never linked: the rest of hidlink calls it only through this
// table, which the real library or the simulated units fill.
#include <hidapi/hidapi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/library.hpp"

namespace hidlink {

struct HidApi {
    int (*init)();
    int (*exit)();
    hid_device_info* (*enumerate)(unsigned short vendor_id, unsigned short product_id);
    void (*free_enumeration)(hid_device_info* devs);
    hid_device* (*open_path)(const char* path);
    int (*send_feature_report)(hid_device* dev, const unsigned char* data, std::size_t length);
    int (*get_feature_report)(hid_device* dev, unsigned char* data, std::size_t length);
    const wchar_t* (*error)(hid_device* dev);
    void (*close)(hid_device* dev);
};

// The table of a class whose static member functions are named as hidapi's calls without their
// "hid_" prefix: a stand-in for the library, or a wrapper around it.
template <typename Calls>
constexpr HidApi table_of() {
    return {Calls::init,
            Calls::exit,
            Calls::enumerate,
            Calls::free_enumeration,
            Calls::open_path,
            Calls::send_feature_report,
            Calls::get_feature_report,
            Calls::error,
            Calls::close};
}

// A loaded HID library: the table and, for the real one, the shared library it came from.
class HidLibrary {
public:
    HidLibrary(HidApi api, std::optional<platform::SharedLibrary> library = std::nullopt)
        : api_(api), library_(std::move(library)) {}
    [[nodiscard]] const HidApi& api() const { return api_; }

private:
    HidApi api_;
    std::optional<platform::SharedLibrary> library_;
};

// The first of the host's HID library names that loads whole, in their order.
std::optional<HidLibrary> load_system_hidapi();

// "a or b": the names tried, for the line that says none of them loaded.
std::string hid_library_names();

// The table in use by this process. Only valid while a ScopedHidApi lives.
const HidApi& hidapi();

class ScopedHidApi {
public:
    explicit ScopedHidApi(const HidApi& api);
    ~ScopedHidApi();
    ScopedHidApi(const ScopedHidApi&) = delete;
    ScopedHidApi& operator=(const ScopedHidApi&) = delete;

private:
    const HidApi* previous_;
};

// hidapi reports its failures as wide texts (UTF-32 on Linux, UTF-16 on Windows); we print UTF-8.
std::string narrow_text(const wchar_t* text);

}  // namespace hidlink
