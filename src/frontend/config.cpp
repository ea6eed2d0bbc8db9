/*
 * Reads the two firmware timestamps from the configuration file. The text passes through a UTF-8
 * check, a line split and a value parser, and a failure in any of them rejects the whole file.
 * Unknown lines are skipped, and a missing key stays 0 until read_config refuses it.
 */
#include "frontend/config.hpp"

#include <vector>

#include "platform/bytes.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace frontend {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Lines end with LF, CR LF or a lone CR; the last line needs no line end.
std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n' || content[i] == '\r') {
            lines.push_back(content.substr(start, i - start));
            // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < content.size()) {
        lines.push_back(content.substr(start));
    }
    return lines;
}

}  // namespace

// " 0x_1F " gives 31. "1__2", "1_", "_1" and a bare "0x" give no value; "-0" is accepted as 0,
// while "-1" is not.
std::optional<std::uint32_t> parse_timestamp_value(std::string_view value) {
    std::size_t at = 0;
    std::size_t end = value.size();
    while (at < end && is_blank(value[at])) {
        ++at;
    }
    while (end > at && is_blank(value[end - 1])) {
        --end;
    }
    bool negative = false;
    if (at < end && (value[at] == '+' || value[at] == '-')) {
        negative = value[at] == '-';
        ++at;
    }
    // After the prefix an underscore may stand before the first digit.
    bool underscore_allowed = false;
    // `at` never passes `end`, so this unsigned difference cannot wrap, even for a blank value.
    if (end - at >= 2 && value[at] == '0' && (value[at + 1] == 'x' || value[at + 1] == 'X')) {
        at += 2;
        underscore_allowed = true;
    }
    std::uint64_t number = 0;
    bool any_digit = false;
    bool last_was_underscore = false;
    for (; at < end; ++at) {
        const char c = value[at];
        if (c == '_') {
            if (!underscore_allowed || last_was_underscore) {
                return std::nullopt;
            }
            last_was_underscore = true;
            continue;
        }
        const int digit = hex_digit_value(c);
        if (digit < 0) {
            return std::nullopt;
        }
        number = number * 16 + static_cast<std::uint64_t>(digit);
        // Tested after each digit, so the 64-bit number stays far from overflow however long the
        // text is; leading zeros do no harm.
        if (number > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
        any_digit = true;
        underscore_allowed = true;
        last_was_underscore = false;
    }
    if (!any_digit || last_was_underscore || (negative && number != 0)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

std::optional<Timestamps> parse_config_text(std::string_view content) {
    if (!platform::is_valid_utf8(content)) {
        return std::nullopt;
    }
    Timestamps timestamps;
    for (std::string_view line : split_lines(content)) {
        const std::size_t colon = line.find(':');
        // The key must match exactly: a space before it or before the colon makes the line an
        // unknown one, which is skipped. Without a colon the whole line is the key, and a known
        // key then fails below.
        const std::string_view key = line.substr(0, colon);
        std::uint32_t* slot = nullptr;
        if (key == "DRAVIK_FW_TS") {
            slot = &timestamps.DRAVIK_FW_TIMESTAMP;
        } else if (key == "SOLMERE_FW_TS") {
            slot = &timestamps.SOLMERE_FW_TIMESTAMP;
        } else {
            continue;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rest = line.substr(colon + 1);
        // The value ends at a second colon, so "DRAVIK_FW_TS:5F:note" reads 5F. When a key is
        // repeated, the last line wins, though each one must parse.
        const auto value = parse_timestamp_value(rest.substr(0, rest.find(':')));
        if (!value) {
            return std::nullopt;
        }
        *slot = *value;
    }
    return timestamps;
}

Timestamps read_config(const std::string& cfg_name) {
    const auto content = platform::read_whole_file(cfg_name);
    const auto timestamps = content ? parse_config_text(*content) : std::nullopt;
    if (!timestamps) {
        platform::fail("ERROR: Could not read config file: " + cfg_name);
    }
    // An absent key and a written 0 look the same here, and both are refused. The dereferences
    // rely on fail() not returning.
    if (timestamps->DRAVIK_FW_TIMESTAMP == 0 || timestamps->SOLMERE_FW_TIMESTAMP == 0) {
        platform::fail("ERROR: Did not find complete data in config file");
    }
    return *timestamps;
}

}  // namespace frontend
