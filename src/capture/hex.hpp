#pragma once
// Hexadecimal digit pairs read back into bytes, as a capture stores them (`to_hex` writes them).
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"

namespace capture {

// No value unless `text` is whole pairs of hexadecimal digits (either case).
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace capture
