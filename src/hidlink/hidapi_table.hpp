#pragma once
// hidapi is loaded at run time, never linked: the rest of hidlink calls it only through this
// table, which the real library or the simulated units fill.
#include <hidapi/hidapi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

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

// A loaded HID library: the table and, for the real one, the shared object it came from.
class HidLibrary {
public:
    struct DlClose {
        void operator()(void* handle) const;
    };
    HidLibrary(HidApi api, std::unique_ptr<void, DlClose> handle = nullptr)
        : api_(api), handle_(std::move(handle)) {}
    [[nodiscard]] const HidApi& api() const { return api_; }

private:
    HidApi api_;
    std::unique_ptr<void, DlClose> handle_;
};

inline constexpr const char* HIDAPI_HIDRAW_SONAME = "libhidapi-hidraw.so.0";
inline constexpr const char* HIDAPI_LIBUSB_SONAME = "libhidapi-libusb.so.0";

// The hidraw build first, the libusb build second, by soname through the loader's normal search.
std::optional<HidLibrary> load_system_hidapi();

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

// hidapi reports its failures as wide texts; we print UTF-8.
std::string narrow_text(const wchar_t* text);

}  // namespace hidlink
