/*
 * Converts text between wide strings and UTF-8, and checks or repairs UTF-8 of unknown quality.
 * One strict scanner decides what is well formed for both the check and the repair, so the two
 * agree on each byte. The way to wide text repairs its input first and then decodes without
 * further checks; the way back joins surrogate pairs where wchar_t has two bytes and encodes one
 * code point at a time. Malformed input is not reported by the conversions: U+FFFD takes its
 * place.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

// Length of the valid sequence at `at`, or 0 with `bad` set to the number of bytes that form the
// maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    // Read without a bounds check: callers must pass `at` below the size.
    const std::uint8_t lead = byte(at);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte's range ever narrows, for four leads; later bytes take the full 80 to
    // BF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            // A lower second byte would be an overlong form of a code below U+0800.
            low = 0xA0;
        } else if (lead == 0xED) {
            // ED A0 80 would be U+D800, so the range stops short of the surrogates.
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            // F4 90 would begin at 0x110000, past the last code point.
            high = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= s.size()) {
            bad = i;
            return 0;
        }
        const std::uint8_t next = byte(at + i);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) {
            // The byte that failed is not counted, so it is tried again as a lead: E2 82 41 gives
            // 2 here, then 'A' stands by itself.
            bad = i;
            return 0;
        }
    }
    return length;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC.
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

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string wide_to_utf8(std::wstring_view text) {
    constexpr bool utf16 = sizeof(wchar_t) == 2;
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::uint32_t code = std::char_traits<wchar_t>::to_int_type(text[at]);
        if (utf16 && is_high_surrogate(code) && at + 1 < text.size()) {
            const std::uint32_t next = std::char_traits<wchar_t>::to_int_type(text[at + 1]);
            if (is_low_surrogate(next)) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
                code = 0x10000 + ((code - 0xD800) << 10U) + (next - 0xDC00);
                ++at;
            }
        }
        append_utf8(out, code);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

std::wstring utf8_to_wide(std::string_view text) {
    // The loop below picks lengths from the lead alone and reads on without bounds checks, which
    // holds only because this text is already valid.
    const std::string valid = decode_utf8_replacing(bytes_of(text));
    std::wstring out;
    out.reserve(valid.size());
    for (std::size_t at = 0; at < valid.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(valid[i]); };
        const std::uint8_t lead = byte(at);
        std::uint32_t code = 0;
        std::size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead < 0xE0) {
            code = lead & 0x1FU;
            length = 2;
        } else if (lead < 0xF0) {
            code = lead & 0x0FU;
            length = 3;
        } else {
            code = lead & 0x07U;
            length = 4;
        }
        for (std::size_t i = 1; i < length; ++i) {
            code = (code << 6U) | (byte(at + i) & 0x3FU);
        }
        at += length;
        if (sizeof(wchar_t) == 2 && code >= 0x10000) {
            // The inverse of the joining in wide_to_utf8: U+1F600 leaves 0xF600, split into D83D
            // and DE00.
            out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10U));
            out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FFU));
        } else {
            out += static_cast<wchar_t>(code);
        }
    }
    return out;
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_sequence(text, at, bad);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string decode_utf8_replacing(ByteView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()),  // NOLINT
                                bytes.size());
    std::string out;
    out.reserve(text.size());
    std::size_t bad = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = valid_sequence(text, at, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // At least 1, so the loop always advances; ED A0 80 fails at each of its bytes and
            // gives three U+FFFD.
            at += bad;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace platform
