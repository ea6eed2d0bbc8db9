/*
 * Reads minisign key and signature files strictly and checks a signature in two steps. Both
 * readers split the text into lines, decode the base64 lines and test each length and algorithm
 * mark before any bytes are copied out, so a filled PublicKey or Signature has passed every format
 * test. The first failed test decides the reason returned. check_signature then works on those
 * structures alone: first the message, then the trusted comment.
 */
#include "firmware_set/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "firmware_set/sodium.hpp"

namespace firmware_set {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Both blobs start with two algorithm letters and the key id: 2 + 8 + 32 = 42 bytes for a key, 2 +
// 8 + 64 = 74 for a signature.
constexpr std::size_t KEY_BLOB_LEN = 2 + KEY_ID_LEN + PUBLIC_KEY_LEN;
constexpr std::size_t SIGNATURE_BLOB_LEN = 2 + KEY_ID_LEN + SIGNATURE_LEN;
constexpr std::size_t PREHASH_LEN = 64;  // BLAKE2b-512

// Gives -1 for '=' too, so padding in a place where decode_base64 does not expect it is refused
// like any foreign character.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// The file's lines, each without its line end (LF or CR LF).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", ""
    // and "b": an empty line is kept, but the final line end adds none.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // Without this stop, end + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Does no bounds check: the caller must have shown that `from` holds at least at + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const Bytes& from, std::size_t at) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

}  // namespace

// Packs four characters into a 24-bit group and takes up to three bytes from its top. "TWE=" gives
// 0x4D6100, so the bytes 4D 61; "TWF=" gives 0x4D6140, whose low byte is not zero, and is refused.
// An empty text decodes to no bytes, which the readers' length tests then reject.
std::optional<Bytes> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Only the last group may be padded, with at most two '='. In "====" the first '=' is
        // still looked up as a digit and fails.
        const std::size_t padding = !last                 ? 0
                                    : text[at + 3] != '=' ? 0
                                    : text[at + 2] != '=' ? 1
                                                          : 2;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int value = i >= 4 - padding ? 0 : base64_value(text[at + i]);
            if (value < 0) {
                return std::nullopt;
            }
            group = group << 6U | static_cast<std::uint32_t>(value);
        }
        // The bits that the padding leaves over must be zero: one text for each byte string.
        if ((padding == 1 && (group & 0xFFU) != 0) || (padding == 2 && (group & 0xFFFFU) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16U));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8U));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

std::variant<PublicKey, ReadFailure> read_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty() || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        return ReadFailure{"its first line is not an untrusted comment"};
    }
    if (lines.size() < 2) {
        return ReadFailure{"it has no key line"};
    }
    const auto blob = decode_base64(lines[1]);
    if (!blob) {
        return ReadFailure{"its key line is not base64"};
    }
    // The length test must come first: the two index reads rely on it.
    if (blob->size() != KEY_BLOB_LEN || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
        return ReadFailure{"its key line is not an Ed25519 key"};
    }
    // Empty lines at the end are accepted; any other text is refused rather than ignored.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!lines[i].empty()) {
            return ReadFailure{"it has more than a comment and a key"};
        }
    }
    PublicKey key;
    copy_into(key.key_id, *blob, 2);
    copy_into(key.key, *blob, 2 + KEY_ID_LEN);
    return key;
}

std::variant<Signature, ReadFailure> read_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty() || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
        return ReadFailure{"its first line is not an untrusted comment"};
    }
    if (lines.size() < 4) {
        return ReadFailure{"it is cut short"};
    }
    const auto blob = decode_base64(lines[1]);
    // The second letter chooses the mode: 'd' for a signature of the message itself, 'D' for one
    // of its digest.
    if (!blob || blob->size() != SIGNATURE_BLOB_LEN || (*blob)[0] != 'E' ||
        ((*blob)[1] != 'd' && (*blob)[1] != 'D')) {
        return ReadFailure{"its signature line is not an Ed25519 signature"};
    }
    if (!lines[2].starts_with(TRUSTED_PREFIX)) {
        return ReadFailure{"its third line is not a trusted comment"};
    }
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != SIGNATURE_LEN) {
        return ReadFailure{"its last line is not a signature"};
    }
    for (std::size_t i = 4; i < lines.size(); ++i) {
        if (!lines[i].empty()) {
            return ReadFailure{"it has lines after its global signature"};
        }
    }
    Signature signature;
    signature.prehashed = (*blob)[1] == 'D';
    copy_into(signature.key_id, *blob, 2);
    copy_into(signature.signature, *blob, 2 + KEY_ID_LEN);
    // The prefix and the line end are left out because the global signature does not cover them;
    // keeping either would make its check fail.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

std::string key_id_text(const KeyId& key_id) {
    // minisign shows the id as a little-endian 64-bit number.
    std::string text;
    // Walks from the last byte to the first, so an id of bytes 01 02 ... 08 reads
    // "0807060504030201". The index is unsigned, hence the count down to 1 and the at - 1.
    for (std::size_t at = key_id.size(); at > 0; --at) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(key_id[at - 1]));
        text += digits;
    }
    return text;
}

SignatureCheck check_signature(const Signature& signature, const PublicKey& key, ByteView message) {
    use_sodium();
    // Declared outside the branch because signed_bytes may view it until the verification below.
    std::array<std::uint8_t, PREHASH_LEN> digest{};
    ByteView signed_bytes = message;
    if (signature.prehashed) {
        crypto_generichash_blake2b(digest.data(), digest.size(), message.data(), message.size(),
                                   nullptr, 0);
        signed_bytes = digest;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                    signed_bytes.size(), key.key.data()) != 0) {
        return SignatureCheck::bad_signature;
    }
    // The global signature covers the 64 signature bytes followed directly by the comment's bytes,
    // which ties the comment to this one signature. It is checked second, so a changed message is
    // reported as bad_signature whatever the comment holds.
    Bytes global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return SignatureCheck::bad_trusted_comment;
    }
    return SignatureCheck::good;
}

}  // namespace firmware_set
