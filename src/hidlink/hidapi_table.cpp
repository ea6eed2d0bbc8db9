/*
 * Loads a HID library at run time, checks its version, fills a table with its functions and keeps
 * track of which table the process uses. Loading tries the host's library names in order and
 * yields a HidLibrary, which holds the table together with the shared library behind it. A
 * ScopedHidApi then puts a table in place, and hidapi() hands it out until that scope ends.
 */
#include "hidlink/hidapi_table.hpp"

#include <charconv>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/host.hpp"
#include "platform/utf8.hpp"

namespace hidlink {
namespace {

const HidApi* current_api = nullptr;  // process-wide: the table of the loaded library
bool word_said = false;               // and whether the run has said its word about it

template <typename Fn>
bool take_symbol(const platform::SharedLibrary& library, const char* name, Fn& slot) {
    void* symbol = library.symbol(name);
    // A missing symbol is stored as null too: load_hidapi ignores the result and leaves it to
    // is_complete to find the gap.
    slot = reinterpret_cast<Fn>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return symbol != nullptr;
}

// The library's own answer, or no value for a library older than hid_version().
std::optional<HidVersion> version_of(const platform::SharedLibrary& library) {
    decltype(&::hid_version) ask = nullptr;
    if (!take_symbol(library, "hid_version", ask)) {
        return std::nullopt;
    }
    const hid_api_version* version = ask();
    if (version == nullptr) {
        return std::nullopt;
    }
    return HidVersion{version->major, version->minor, version->patch};
}

}  // namespace

bool is_complete(const HidApi& api) {
    bool complete = true;
    // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_PRESENT(name) complete = complete && api.name != nullptr;
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_PRESENT)
#undef DRAVIK_HIDAPI_PRESENT
    return complete;
}

std::string version_text(const HidVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

// Steps over one dot before the second and third numbers: "0.13.1" gives {0, 13, 1}, "0.13" fails
// for want of a second dot, and "0.13.1x" fails on the text left over.
std::optional<HidVersion> parse_version(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') {
                return std::nullopt;
            }
            ++at;
        }
        const char* first = text.data() + at;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, parts[i]);
        // from_chars accepts a minus sign, so negative parts are refused here; a number too large
        // for an int arrives as an error.
        if (error != std::errc() || end == first || parts[i] < 0) {
            return std::nullopt;
        }
        at += static_cast<std::size_t>(end - first);
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return HidVersion{parts[0], parts[1], parts[2]};
}

// A library too old for the program is passed over as one that does not load.
std::optional<HidLibrary> load_hidapi(const char* name, bool reads_usage_pages) {
    auto library = platform::SharedLibrary::load(name);
    if (!library) {
        return std::nullopt;
    }
    const auto version = version_of(*library);
    // Compared number by number, not as text: 0.9.0 is below 0.10.0 because 9 < 10.
    if (!version || *version < MIN_HID_VERSION) {
        return std::nullopt;
    }
    HidApi api;
    const platform::SharedLibrary& h = *library;
    // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_HIDAPI_LOAD(name) take_symbol(h, "hid_" #name, api.name);
    DRAVIK_HIDAPI_CALLS(DRAVIK_HIDAPI_LOAD)
#undef DRAVIK_HIDAPI_LOAD
    if (!is_complete(api)) {
        return std::nullopt;
    }
    api.reads_usage_pages = reads_usage_pages;
    // The table's pointers lead into the shared library, so the result takes it over to keep it
    // along with them.
    return HidLibrary(api, *version, std::move(library));
}

std::optional<HidLibrary> load_system_hidapi() {
    for (const char* name : platform::HID_LIBRARY_NAMES) {
        const std::string_view without = platform::HID_LIBRARY_WITHOUT_USAGE_PAGES;
        // With a string_view on one side, `!=` compares the characters, not the pointers.
        if (auto library = load_hidapi(name, name != without)) {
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

bool first_word_of_run() {
    return !std::exchange(word_said, true);
}

// Keeps only the address, so `api` must outlive this object. Scopes can nest if they end in
// reverse order, each putting back the table before it.
ScopedHidApi::ScopedHidApi(const HidApi& api) : previous_(current_api) {
    current_api = &api;
    word_said = false;
}

ScopedHidApi::~ScopedHidApi() {
    current_api = previous_;
}

std::string narrow_text(const wchar_t* text) {
    return text == nullptr ? std::string() : platform::wide_to_utf8(text);
}

}  // namespace hidlink
