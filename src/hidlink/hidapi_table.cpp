#include "hidlink/hidapi_table.hpp"

#include <dlfcn.h>

#include <cwchar>
#include <string>

namespace hidlink {
namespace {

const HidApi* current_api = nullptr;  // process-wide: the table of the loaded library

template <typename Fn>
bool take_symbol(void* handle, const char* name, Fn& slot) {
    void* symbol = ::dlsym(handle, name);
    slot = reinterpret_cast<Fn>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return symbol != nullptr;
}

std::optional<HidLibrary> load_from(const char* soname) {
    std::unique_ptr<void, HidLibrary::DlClose> handle(::dlopen(soname, RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        return std::nullopt;
    }
    HidApi api{};
    void* h = handle.get();
    bool complete = take_symbol(h, "hid_init", api.init) && take_symbol(h, "hid_exit", api.exit) &&
                    take_symbol(h, "hid_enumerate", api.enumerate) &&
                    take_symbol(h, "hid_free_enumeration", api.free_enumeration) &&
                    take_symbol(h, "hid_open_path", api.open_path) &&
                    take_symbol(h, "hid_send_feature_report", api.send_feature_report) &&
                    take_symbol(h, "hid_get_feature_report", api.get_feature_report) &&
                    take_symbol(h, "hid_error", api.error) &&
                    take_symbol(h, "hid_close", api.close);
    if (!complete) {
        return std::nullopt;
    }
    return HidLibrary(api, std::move(handle));
}

}  // namespace

void HidLibrary::DlClose::operator()(void* handle) const {
    if (handle != nullptr) {
        ::dlclose(handle);
    }
}

std::optional<HidLibrary> load_system_hidapi() {
    if (auto library = load_from(HIDAPI_HIDRAW_SONAME)) {
        return library;
    }
    return load_from(HIDAPI_LIBUSB_SONAME);
}

const HidApi& hidapi() {
    return *current_api;
}

ScopedHidApi::ScopedHidApi(const HidApi& api) : previous_(current_api) {
    current_api = &api;
}

ScopedHidApi::~ScopedHidApi() {
    current_api = previous_;
}

std::string narrow_text(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    std::string out;
    for (; *text != L'\0'; ++text) {
        std::uint32_t code = std::char_traits<wchar_t>::to_int_type(*text);
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

}  // namespace hidlink
