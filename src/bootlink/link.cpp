/*
 * Frames a request, sends it over a serial port, and unframes and checks the answer. A frame is a
 * start byte, the message with its framing values escaped, and an end byte; escaping keeps the end
 * value out of the message, so the reader can stop at the first one it meets. Callers open the
 * port with retries, may drop its pending input, then send. Serial errors and bad answers alike
 * leave as unit::Failed, with the raw bytes shown as a b'...' literal where they matter.
 */
#include "bootlink/link.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/clock.hpp"

namespace bootlink {
namespace {

// Escapes are read arithmetically: 0xAC followed by c stands for 0xAC + c, up to 0xFF.
constexpr unsigned HIGHEST_ESCAPED = 0xFF - ESCAPE_BYTE;

std::string port_place(const std::string& device) {
    return device.empty() ? std::string() : "port " + device;
}

// Being noreturn, it lets callers use what their try block assigned without a further check.
[[noreturn]] void port_failure(const platform::SerialPort& port,
                               const platform::SerialIoError& error) {
    throw unit::Failed({.line = std::string("ERROR: Bootloader port failure: ") + error.what(),
                        .place = port_place(port.device()),
                        .reason = error.what()});
}

// The three framing values are consecutive, so one subtraction and one comparison find them.
bool is_framing(std::uint8_t byte) {
    // The cast makes values below 0xAC wrap to large ones: 0xAB gives 0xFF, which is above 2,
    // while 0xAD gives 1. Without it the int result -1 would pass as framing.
    return static_cast<std::uint8_t>(byte - ESCAPE_BYTE) <= EOF_BYTE - ESCAPE_BYTE;
}

}  // namespace

Bytes encode_msg(ByteView msg) {
    Bytes frame;
    // Two bytes for the start and end, and a little room for escapes; with more escapes than that
    // the vector simply grows.
    frame.reserve(msg.size() + msg.size() / 64 + 2);
    frame.push_back(SOF_BYTE);
    for (const std::uint8_t byte : msg) {
        if (is_framing(byte)) {
            frame.push_back(ESCAPE_BYTE);
            // The second byte is only ever 0, 1 or 2, so it is never a framing value itself: 0xAE
            // is sent as AC 02.
            frame.push_back(static_cast<std::uint8_t>(byte - ESCAPE_BYTE));
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(EOF_BYTE);
    return frame;
}

std::optional<Bytes> try_decode_msg(ByteView input) {
    // Bytes ahead of the start byte are skipped.
    const auto sof = std::find(input.begin(), input.end(), SOF_BYTE);
    if (sof == input.end()) {
        return std::nullopt;
    }
    // The end is searched from the start of the input, not from the start of the frame: an end
    // before the start frames nothing.
    if (std::find(input.begin(), sof, EOF_BYTE) != sof) {
        // An empty message is not the same as no value: the sender below reports it as an invalid
        // response, not as an invalid message.
        return Bytes{};
    }
    Bytes msg;
    // Unescaping only shortens, so the rest of the input is room enough.
    msg.reserve(static_cast<std::size_t>(input.end() - sof));
    bool escaped = false;
    for (auto at = sof + 1; at != input.end(); ++at) {
        const std::uint8_t byte = *at;
        if (byte == EOF_BYTE) {
            // Whatever follows the first end byte is ignored.
            return msg;  // an escape cut off by the end of the frame is dropped
        }
        if (escaped) {
            // 0x53 is the highest that fits, as 0xAC + 0x53 = 0xFF; 0x54 would wrap round to 0x00
            // and pass for data.
            if (byte > HIGHEST_ESCAPED) {
                return std::nullopt;
            }
            msg.push_back(static_cast<std::uint8_t>(ESCAPE_BYTE + byte));
            escaped = false;
        } else if (byte == ESCAPE_BYTE) {
            escaped = true;
        } else {
            msg.push_back(byte);
        }
    }
    return std::nullopt;  // the frame never ends
}

unit::Failure invalid_message(ByteView input, const std::string& port) {
    return {.line = "ERROR: Invalid message " + byte_literal(input),
            .place = port_place(port),
            .reason = "the bootloader's answer is not a valid frame"};
}

std::string byte_literal(ByteView bytes) {
    const bool has_apostrophe = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
    const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
    // The quote is chosen as Python's bytes repr does it: double quotes only when there is an
    // apostrophe and no double quote. With both present the apostrophes get a backslash.
    const char quote = has_apostrophe && !has_double ? '"' : '\'';
    std::string text = "b";
    text += quote;
    for (const std::uint8_t byte : bytes) {
        if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Room for the backslash, the x, two digits and the closing NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(byte));
            text += hex;
        } else {
            text += static_cast<char>(byte);
        }
    }
    text += quote;
    return text;
}

void discard_pending_input(platform::SerialPort& s) {
    try {
        s.discard_input();
    } catch (const platform::SerialIoError& error) {
        port_failure(s, error);
    }
}

Bytes send_msg_and_expect_ack(platform::SerialPort& s, ByteView msg) {
    Bytes raw;
    try {
        s.write_all(encode_msg(msg));
        raw = s.read_until(EOF_BYTE, platform::bootloader_read_timeout(), MAX_RESPONSE_BYTES);
    } catch (const platform::SerialIoError& error) {
        port_failure(s, error);
    }
    // Checked before decoding, so that a port that streams without end gets its own failure text
    // instead of 65536 bytes of literal.
    if (raw.size() > MAX_RESPONSE_BYTES) {
        throw unit::Failed(
            {.line = "ERROR: Bootloader port failure: response longer than 65536 bytes",
             .place = port_place(s.device()),
             .reason = "the bootloader sent more than 65536 bytes without ending its answer"});
    }
    auto response = try_decode_msg(raw);
    if (!response) {
        throw unit::Failed(invalid_message(raw, s.device()));
    }
    // The empty test must come first, since front() on an empty vector is undefined.
    if (response->empty() || response->front() != RSP_ACK) {
        throw unit::Failed({.line = "ERROR: Invalid response " + byte_literal(*response),
                            .place = port_place(s.device()),
                            .reason = "the bootloader did not acknowledge the request"});
    }
    // The acknowledge byte is taken off: 00 31 32 returns 31 32, and a lone 00 returns an empty
    // payload.
    return {response->begin() + 1, response->end()};
}

platform::SerialPort open_comport(const std::string& thecomport) {
    std::string reason = "not opened";
    platform::OpenCause cause = platform::OpenCause::other;
    // Counting from 10 down to 0 inclusive makes 11 attempts.
    for (int attempts_left = 10; attempts_left >= 0; --attempts_left) {
        try {
            return platform::SerialPort::open(thecomport);
        } catch (const platform::SerialOpenError& error) {
            // A unit that has just rebooted may not have its port ready yet: wait and try again.
            reason = error.what();
            cause = error.cause();
        }
        platform::clock().sleep(2);
    }
    // The system's text names the port first; the detail names it once.
    if (const std::string prefix = thecomport + ": "; reason.starts_with(prefix)) {
        // For example, "/dev/ttyACM0: Permission denied" becomes "Permission denied", as the place
        // already names the port.
        reason.erase(0, prefix.size());
    }
    throw unit::Failed({.line = "ERROR: Couldn't open BL comport",
                        .place = port_place(thecomport),
                        .reason = reason,
                        .cause = cause});
}

}  // namespace bootlink
