// Frames read from a bootloader port. Every result of the codec is checked against the frame
// rules written out again here, independently; a decoded message frames back to itself, and the
// literal form of any bytes is printable ASCII.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "bootlink/link.hpp"

namespace {

Bytes reference_encode(ByteView msg) {
    Bytes frame{0xAD};
    for (const std::uint8_t byte : msg) {
        if (byte >= 0xAC && byte <= 0xAE) {
            frame.push_back(0xAC);
            frame.push_back(static_cast<std::uint8_t>(byte - 0xAC));
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(0xAE);
    return frame;
}

std::optional<Bytes> reference_decode(ByteView input) {
    const auto sof = std::find(input.begin(), input.end(), 0xAD);
    const auto eof = std::find(input.begin(), input.end(), 0xAE);
    if (sof == input.end() || eof == input.end()) {
        return std::nullopt;
    }
    Bytes msg;
    bool escaped = false;
    for (auto at = sof + 1; at < eof; ++at) {
        if (escaped) {
            if (*at > 0x53) {
                return std::nullopt;
            }
            msg.push_back(static_cast<std::uint8_t>(*at + 0xAC));
            escaped = false;
        } else if (*at == 0xAC) {
            escaped = true;
        } else {
            msg.push_back(*at);
        }
    }
    return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    for (const char c : bootlink::byte_literal(input)) {
        if (c < 0x20 || c > 0x7E) {
            std::abort();
        }
    }
    const auto decoded = bootlink::try_decode_msg(input);
    if (decoded != reference_decode(input)) {
        std::abort();
    }
    // The input read as a message, too: long runs of framing values and plain bytes alike.
    const Bytes frame = bootlink::encode_msg(input);
    if (frame != reference_encode(input) ||
        bootlink::try_decode_msg(frame) != Bytes(data, data + size)) {
        std::abort();
    }
    return 0;
}
