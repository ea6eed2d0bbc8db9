#pragma once
// The configuration file: lines of a key, a colon and a hexadecimal build timestamp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace frontend {

struct Timestamps {
    std::uint32_t DRAVIK_FW_TIMESTAMP = 0;
    std::uint32_t SOLMERE_FW_TIMESTAMP = 0;
};

// A value: optional white space, sign, 0x prefix, hexadecimal digits with single underscores
// between them, optional white space. No value when the syntax fails, or when the number is
// negative or wider than 32 bits (a unit can never report such a timestamp).
std::optional<std::uint32_t> parse_timestamp_value(std::string_view value);

// The timestamps that a file with this content gives (0 where a key is absent), or no value when
// the content fails to read: not UTF-8, a recognised key without a value, a value outside the
// syntax. Reading stops at the first failure.
std::optional<Timestamps> parse_config_text(std::string_view content);

// Reads and validates the file `cfg_name` in the current directory; every failure prints its
// line and ends the process. Both timestamps of the result are non-zero.
Timestamps read_config(const std::string& cfg_name);

}  // namespace frontend
