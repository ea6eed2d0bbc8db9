#pragma once
// libsodium, made ready once for the process before its first use.
#include <array>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"

namespace firmware_set {

// Makes libsodium ready; safe to call from any thread, any number of times. Throws when the
// library cannot start (no source of randomness: the checks here need none, but libsodium asks).
void use_sodium();

inline constexpr std::size_t SHA256_LEN = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_LEN>;

// The SHA-256 of `bytes`.
Sha256Digest sha256_of(ByteView bytes);

// `size` bytes from the system's source of randomness (getrandom on Linux, RtlGenRandom on
// Windows), as lower-case hexadecimal: names and tokens that no one may guess.
std::string random_hex(std::size_t size);

}  // namespace firmware_set
