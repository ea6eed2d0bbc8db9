#pragma once
// SHA-256, for naming firmware files and long writes in a capture by their content: libsodium's,
// the same that checks a firmware set.
#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"

namespace capture {

class Sha256 {
public:
    Sha256();
    void update(ByteView bytes);
    // The digest of everything given; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    crypto_hash_sha256_state state_{};
};

// The digest of `bytes` in lower-case hexadecimal.
std::string sha256_hex(ByteView bytes);

}  // namespace capture
