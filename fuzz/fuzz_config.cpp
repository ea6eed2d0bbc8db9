// Configuration files: any bytes either read or are refused; a value that reads round-trips
// through its upper-case hexadecimal text.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "frontend/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)frontend::parse_config_text(text);
    const auto value = frontend::parse_timestamp_value(text);
    if (value) {
        char again[16];
        std::snprintf(again, sizeof again, "%X", static_cast<unsigned>(*value));
        if (frontend::parse_timestamp_value(again) != value) {
            std::abort();
        }
    }
    return 0;
}
