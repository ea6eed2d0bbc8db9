/*
 * Starts libsodium on demand; the hash and random helpers each do so before their first library
 * call.
 */
#include "firmware_set/sodium.hpp"

#include <sodium.h>

#include <stdexcept>

namespace firmware_set {

void use_sodium() {
    // Initialised once, even with several threads; a failure is remembered, so later calls throw
    // too.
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

std::string random_hex(std::size_t size) {
    use_sodium();
    Bytes bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return to_hex(bytes);
}

}  // namespace firmware_set
