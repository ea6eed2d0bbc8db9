#pragma once
// minisign's public key and signature files, read by a small reader of our own, and the check of
// a signature against a key with libsodium's Ed25519 and BLAKE2b.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.hpp"

namespace firmware_set {

inline constexpr std::size_t KEY_ID_LEN = 8;
inline constexpr std::size_t PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t SIGNATURE_LEN = 64;

using KeyId = std::array<std::uint8_t, KEY_ID_LEN>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, PUBLIC_KEY_LEN> key{};
};

struct Signature {
    bool prehashed =
        false;  // signs the BLAKE2b-512 digest of the file ("ED"), else the file ("Ed")
    KeyId key_id{};
    std::array<std::uint8_t, SIGNATURE_LEN> signature{};
    std::string trusted_comment{};  // the text after "trusted comment: "
    std::array<std::uint8_t, SIGNATURE_LEN> global_signature{};
};

// Why a file was not read; the text completes "not a minisign ... file: ".
struct ReadFailure {
    std::string reason;
};

// Standard base64 with its padding, and nothing else: no value for any other text.
std::optional<Bytes> decode_base64(std::string_view text);

// A public key file: an untrusted comment line, then the key in base64.
std::variant<PublicKey, ReadFailure> read_public_key(std::string_view text);

// A signature file: an untrusted comment line, the signature in base64, a trusted comment line,
// and the global signature (of the signature and the trusted comment) in base64.
std::variant<Signature, ReadFailure> read_signature(std::string_view text);

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& key_id);

enum class SignatureCheck {
    good,
    bad_signature,        // the file is not the one that was signed, or another key signed it
    bad_trusted_comment,  // the trusted comment was changed after signing
};

// Checks `signature` of `message` with `key` (whose id the caller has matched).
SignatureCheck check_signature(const Signature& signature, const PublicKey& key, ByteView message);

}  // namespace firmware_set
