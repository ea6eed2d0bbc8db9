// Frames read from a bootloader port: decoding never fails other than by saying so, a decoded
// message frames back to itself, and the literal form of any bytes is printable ASCII.
#include <cstdlib>

#include "bootlink/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    for (const char c : bootlink::byte_literal(input)) {
        if (c < 0x20 || c > 0x7E) {
            std::abort();
        }
    }
    const auto decoded = bootlink::try_decode_msg(input);
    if (decoded) {
        const Bytes frame = bootlink::encode_msg(*decoded);
        if (frame.size() < decoded->size() + 2 || frame.size() > 2 * decoded->size() + 2) {
            std::abort();
        }
        if (bootlink::try_decode_msg(frame) != decoded) {
            std::abort();
        }
    }
    return 0;
}
