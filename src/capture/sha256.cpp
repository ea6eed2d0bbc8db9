/*
 * Wraps libsodium's SHA-256 in two forms: an incremental object, fed by update and closed by
 * finish, and a one-shot function for bytes already in memory that returns the digest as text.
 */
#include "capture/sha256.hpp"

#include "capture/hex.hpp"

namespace capture {

// libsodium's SHA-256 is plain portable code that needs no sodium_init().
Sha256::Sha256() {
    crypto_hash_sha256_init(&state_);
}

void Sha256::update(ByteView bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return digest;
}

std::string sha256_hex(ByteView bytes) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return to_hex(digest);
}

}  // namespace capture
