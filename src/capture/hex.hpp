#pragma once
// Bytes as lower-case hexadecimal digit pairs, as a capture stores them.
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace capture {

std::string to_hex(ByteView bytes);

// No value unless `text` is whole pairs of hexadecimal digits (either case).
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace capture
