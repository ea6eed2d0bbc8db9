#include "firmware_set/sodium.hpp"

#include <sodium.h>

#include <stdexcept>

namespace firmware_set {

void use_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("The cryptographic library (libsodium) could not start");
    }
}

Sha256Digest sha256_of(ByteView bytes) {
    use_sodium();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::string hex_text(ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += DIGITS[byte >> 4U];
        text += DIGITS[byte & 0xFU];
    }
    return text;
}

}  // namespace firmware_set
