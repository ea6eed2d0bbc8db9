#pragma once
// The framed, acknowledged request-and-response link to a unit's bootloader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.hpp"
#include "platform/serial.hpp"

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
// As try_decode_msg; an invalid input prints "ERROR: Invalid message ..." and ends the process.
Bytes decode_msg(ByteView input);

// The b'...' text in which failure lines show raw bytes.
std::string byte_literal(ByteView bytes);

// Drops the input pending on the port; a port failure prints its line and ends the process.
void discard_pending_input(platform::SerialPort& s);

// Writes the framed request, reads and checks the response; returns its payload.
Bytes send_msg_and_expect_ack(platform::SerialPort& s, ByteView msg);

// Opens a bootloader port: 11 attempts, 2 s apart, then the process ends.
platform::SerialPort open_comport(const std::string& thecomport);

}  // namespace bootlink
