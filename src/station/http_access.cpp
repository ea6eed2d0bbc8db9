/*
 * Turns the text of a listen address into an HttpAddress, tells whether that address stays on this
 * host, and handles the access token. The address from parse_http_address is what is_loopback and
 * page_address later judge by its text alone. load_or_make_token reads the token or makes and
 * stores one, and same_token checks a request's text against it. No function here keeps state
 * between calls; base64 stands apart and encodes raw bytes.
 */
#include "station/http_access.hpp"

#include <cstdint>

#include "firmware_set/sodium.hpp"
#include "platform/private_file.hpp"

namespace station {
namespace {

// The 64 hexadecimal digits that come of this fit the 32 to 256 characters that token_text
// accepts, so a token made here can be read back.
constexpr std::size_t TOKEN_BYTES = 32;

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Wider than what make_token writes: upper case, '-' and '_' pass too, and none of these
// characters needs escaping in a URL's query.
bool token_text(std::string_view text) {
    return text.size() >= 32 && text.size() <= 256 &&
           text.find_first_not_of("0123456789abcdefABCDEF-_") == std::string_view::npos;
}

}  // namespace

std::optional<HttpAddress> parse_http_address(std::string_view text) {
    HttpAddress where;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        // For "[::1]:8080" close is 4, which gives the address "::1" and the port "8080". A close
        // of 1 is the empty address "[]:", and "[::1]" without a port finds no "]:" at all.
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        where.address = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        where.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        // The split is at the last colon, so a bare "::1:80" leaves "::1" here and is refused;
        // ":80" leaves an empty address.
        if (where.address.empty() || where.address.find(':') != std::string::npos) {
            return std::nullopt;  // an IPv6 address goes in brackets
        }
    }
    // Five digits at most keep std::stoi from overflowing; 99999 still gets through and is refused
    // by the range check below. Text without a colon arrives here whole, and the address keeps its
    // default.
    if (!all_digits(port) || port.size() > 5) {
        return std::nullopt;
    }
    where.port = std::stoi(std::string(port));
    if (where.port > 65535 || where.address.find_first_of(" \t\r\n/?#@") != std::string::npos) {
        return std::nullopt;
    }
    return where;
}

bool is_loopback(const std::string& address) {
    if (address == "::1") {
        return true;
    }
    // Only a written-out IPv4 address of 127.0.0.0/8: a name (even one that starts "127.") is
    // resolved by the server and may lead anywhere.
    std::string_view rest = address;
    for (int part = 0; part < 4; ++part) {
        const auto dot = rest.find('.');
        const std::string_view number = rest.substr(0, dot);
        // The last condition wants a dot after each of the first three numbers and none after the
        // fourth: "127.1" fails at its second number, "127.0.0.1." at its fourth. The length check
        // comes before std::stoi so that a long run of digits cannot make it throw.
        if (!all_digits(number) || number.size() > 3 || std::stoi(std::string(number)) > 255 ||
            (part == 0 && number != "127") || (part < 3) == (dot == std::string_view::npos)) {
            return false;
        }
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return true;
}

std::string page_address(const HttpAddress& where) {
    const bool v6 = where.address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + where.address + "]" : where.address) + ":" +
           std::to_string(where.port) + "/";
}

std::string default_token_path(const std::string& log_path) {
    const auto end = log_path.find_last_of("/\\");
    // The separator stays with the directory, and a log path without one gives the bare token
    // name, in the working directory.
    return end == std::string::npos ? HTTP_TOKEN_NAME
                                    : log_path.substr(0, end + 1) + HTTP_TOKEN_NAME;
}

std::string make_token() {
    return firmware_set::random_hex(TOKEN_BYTES);
}

TokenFile load_or_make_token(const std::string& path) {
    const auto kept = platform::read_private_file(path);
    if (!kept.failure.empty()) {
        return {.failure =
                    "ERROR: The access token file cannot be used: " + path + ": " + kept.failure};
    }
    // No failure and no content means that there is no file yet, and only then is a token made. A
    // file with unfit text is an error and is left as it is.
    if (kept.content) {
        std::string token = *kept.content;
        // The line break written after a new token is taken off again, as is a "\r\n"; a space or
        // tab is not, and fails token_text.
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
            token.pop_back();
        }
        if (!token_text(token)) {
            return {.failure = "ERROR: The access token file holds no token: " + path};
        }
        return {.token = token};
    }
    std::string token = make_token();
    if (const auto failure = platform::create_private_file(path, token + "\n"); !failure.empty()) {
        return {.failure = "ERROR: The access token file cannot be made: " + path + ": " + failure};
    }
    return {.token = token};
}

bool same_token(std::string_view given, std::string_view token) {
    // Every byte of the token is compared, whatever the given text is, and the sum is looked at
    // once at the end.
    unsigned difference = given.size() == token.size() ? 0U : 1U;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto mine = static_cast<unsigned char>(token[i]);
        // Past the end of a short text a zero stands in, so nothing is read out of bounds; the
        // unequal sizes have already set difference.
        const auto theirs = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        difference |= mine ^ theirs;
    }
    // Two empty texts would compare equal, so an empty token matches nothing.
    return difference == 0 && !token.empty();
}

std::string base64(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes form 24 bits, cut into four digits of 6 bits. The single byte 0x4D gives the
        // digits 19 and 16 and two '=' for the missing bytes: "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16U;
        if (i + 1 < size) {
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8U;
        }
        if (i + 2 < size) {
            group |= bytes[i + 2];
        }
        text += DIGITS[(group >> 18U) & 63U];
        text += DIGITS[(group >> 12U) & 63U];
        text += i + 1 < size ? DIGITS[(group >> 6U) & 63U] : '=';
        text += i + 2 < size ? DIGITS[group & 63U] : '=';
    }
    return text;
}

}  // namespace station
