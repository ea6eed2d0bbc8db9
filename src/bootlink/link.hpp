#pragma once
// The framed, acknowledged request-and-response link to a unit's bootloader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/serial.hpp"
#include "unit/failure.hpp"

namespace bootlink {

inline constexpr std::uint8_t ESCAPE_BYTE = 0xAC;
inline constexpr std::uint8_t SOF_BYTE = 0xAD;
inline constexpr std::uint8_t EOF_BYTE = 0xAE;
inline constexpr std::uint8_t RSP_ACK = 0x00;
// No valid response comes near this size; a longer one is a port that streams without end.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;

Bytes encode_msg(ByteView msg);
// The message framed by `input`, or no value when the input holds no valid frame.
std::optional<Bytes> try_decode_msg(ByteView input);
// The failure of an answer that holds no valid frame: "ERROR: Invalid message ...".
unit::Failure invalid_message(ByteView input, const std::string& port = {});

// The b'...' text in which failure lines show raw bytes.
std::string byte_literal(ByteView bytes);

// In this layer every failure throws unit::Failed, with its line and the port it happened on.

// Drops the input pending on the port.
void discard_pending_input(platform::SerialPort& s);

// Writes the framed request, reads and checks the response; returns its payload.
Bytes send_msg_and_expect_ack(platform::SerialPort& s, ByteView msg);

// Opens a bootloader port: 11 attempts, 2 s apart, then "ERROR: Couldn't open BL comport" with
// the last attempt's reason.
platform::SerialPort open_comport(const std::string& thecomport);

}  // namespace bootlink
