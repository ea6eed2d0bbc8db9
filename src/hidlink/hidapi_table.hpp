#pragma once
// hidapi is loaded at run time, never linked: the rest of hidlink calls it only through this
// table, which the real library or the simulated units fill.
#include <hidapi/hidapi.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/library.hpp"

namespace hidlink {

// Every call that the program makes to the HID library, declared once: X(name), where name is
// the library's function without its "hid_" prefix. The table, its loader, the recorder, the
// replay, the simulated units and the capture reader's call forms are all made from this list,
// so that a call added here does not build until each of them has it.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_CALLS(X) \
    X(init)                    \
    X(exit)                    \
    X(enumerate)               \
    X(free_enumeration)        \
    X(open_path)               \
    X(send_feature_report)     \
    X(get_feature_report)      \
    X(error)                   \
    X(close)

struct HidApi;
// Stands first in the table so that it cannot be filled by position: `HidApi{f, g, ...}` does not
// build, `HidApi{.init = f, ...}` and assignment by member do.
class ByNameOnly {
    ByNameOnly() = default;
    friend struct HidApi;
};

// The table: one pointer a call, each of the type that the library's own header declares.
struct HidApi {
    ByNameOnly by_name_only = {};
// A member's name cannot stand in parentheses.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define DRAVIK_HIDAPI_MEMBER(name) decltype(&::hid_##name) name = nullptr;
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_MEMBER)
#undef DRAVIK_HIDAPI_MEMBER
    // Whether the library reads the interfaces' report descriptors. A build that does not (the
    // libusb build as Debian ships it) lists every interface with usage page 0, so that no
    // vendor-defined interface, and no unit, is ever found through it.
    bool reads_usage_pages = true;
};

// The calls as values, for the code that treats each call in its own way (a switch over them
// without a default does not build when one is missing).
enum class HidCall {
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_ENUMERATOR(name) name,
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_ENUMERATOR)
#undef DRAVIK_HIDAPI_ENUMERATOR
};

// The calls in the list's order, with the library's names ("hid_init", ...).
struct HidCallName {
    HidCall call;
    const char* name;
};
inline constexpr HidCallName HID_CALLS[] = {
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_NAME(name) {HidCall::name, "hid_" #name},
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_NAME)
#undef DRAVIK_HIDAPI_NAME
};

// The table of a class whose static member functions are named as hidapi's calls without their
// "hid_" prefix: a stand-in for the library, or a wrapper around it. Filled by name: a call that
// the class lacks, or gives with another signature, does not build.
template <typename Calls>
constexpr HidApi table_of() {
    HidApi api;
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_TAKE(name) api.name = &Calls::name;
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_TAKE)
#undef DRAVIK_HIDAPI_TAKE
    return api;
}

// Every call of the table has a function.
bool is_complete(const HidApi& api);

// A version of the HID library, as hid_version() reports it.
struct HidVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // The check mistakes the defaulted comparison's own code for a literal 0 pointer.
    auto operator<=>(const HidVersion&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The oldest library the program runs on: the first that reports its version (an older one
// cannot be told apart from one whose calls differ), and whose device structure holds every
// member up to `next`, all that the program reads.
inline constexpr HidVersion MIN_HID_VERSION = {0, 10, 0};
// hid_device_info::bus_type, after `next`, is in the structures of this version and later only.
inline constexpr HidVersion BUS_TYPE_SINCE = {0, 13, 0};
// The version of the header we build against: the structure that our own stand-ins hand out.
inline constexpr HidVersion HEADER_HID_VERSION = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                                  HID_API_VERSION_PATCH};

// "0.13.1"; and back, no value when the text is not three numbers so joined.
std::string version_text(const HidVersion& version);
std::optional<HidVersion> parse_version(std::string_view text);

// A loaded HID library: the table, its version and, for the real one, the shared library it
// came from.
class HidLibrary {
public:
    HidLibrary(HidApi api, HidVersion version = HEADER_HID_VERSION,
               std::optional<platform::SharedLibrary> library = std::nullopt)
        : api_(api), version_(version), library_(std::move(library)) {}
    [[nodiscard]] const HidApi& api() const { return api_; }
    [[nodiscard]] const HidVersion& version() const { return version_; }
    // Whether the device structures this library hands out have `bus_type`.
    [[nodiscard]] bool has_bus_type() const { return version_ >= BUS_TYPE_SINCE; }

private:
    HidApi api_;
    HidVersion version_;
    std::optional<platform::SharedLibrary> library_;
};

// The library `name` (a name for the loader's search, or a path), when it loads whole and is a
// version the program supports; a library too old is passed over as one that does not load.
std::optional<HidLibrary> load_hidapi(const char* name, bool reads_usage_pages = true);

// The first of the host's HID library names that loads whole, in their order.
std::optional<HidLibrary> load_system_hidapi();

// "a or b": the names tried, for the line that says none of them loaded.
std::string hid_library_names();

// The table in use by this process. Only valid while a ScopedHidApi lives.
const HidApi& hidapi();

// True the first time it is asked while the table in use is in place, false after: for what a
// run says once, however often it lists the interfaces.
bool first_word_of_run();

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
