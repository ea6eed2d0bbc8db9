#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace platform {

bool is_valid_utf8(std::string_view text);

// A wide text as UTF-8: UTF-16 where wchar_t has 16 bits (Windows), with its surrogate pairs
// joined, else UTF-32. What is no character becomes U+FFFD; never fails.
std::string wide_to_utf8(std::wstring_view text);

// UTF-8 as a wide text, for the Windows calls; what is no valid UTF-8 becomes U+FFFD.
std::wstring utf8_to_wide(std::string_view text);

// Decodes `bytes`, putting U+FFFD in place of each maximal invalid sequence; never fails.
std::string decode_utf8_replacing(ByteView bytes);

}  // namespace platform
