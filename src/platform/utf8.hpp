#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace platform {

bool is_valid_utf8(std::string_view text);

// Decodes `bytes`, putting U+FFFD in place of each maximal invalid sequence; never fails.
std::string decode_utf8_replacing(ByteView bytes);

}  // namespace platform
