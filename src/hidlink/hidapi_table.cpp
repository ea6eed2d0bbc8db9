#include "hidlink/hidapi_table.hpp"

#include <cwchar>
#include <string>

#include "platform/host.hpp"
#include "platform/utf8.hpp"

namespace hidlink {
namespace {

const HidApi* current_api = nullptr;  // process-wide: the table of the loaded library

template <typename Fn>
bool take_symbol(const platform::SharedLibrary& library, const char* name, Fn& slot) {
    void* symbol = library.symbol(name);
    slot = reinterpret_cast<Fn>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return symbol != nullptr;
}

std::optional<HidLibrary> load_from(const char* name) {
    auto library = platform::SharedLibrary::load(name);
    if (!library) {
        return std::nullopt;
    }
    HidApi api{};
    const platform::SharedLibrary& h = *library;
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
    return HidLibrary(api, std::move(library));
}

}  // namespace

std::optional<HidLibrary> load_system_hidapi() {
    for (const char* name : platform::HID_LIBRARY_NAMES) {
        if (auto library = load_from(name)) {
            return library;
        }
    }
    return std::nullopt;
}

std::string hid_library_names() {
    std::string names;
    for (const char* name : platform::HID_LIBRARY_NAMES) {
        names += (names.empty() ? "" : " or ") + std::string(name);
    }
    return names;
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
    return text == nullptr ? std::string() : platform::wide_to_utf8(text);
}

}  // namespace hidlink
