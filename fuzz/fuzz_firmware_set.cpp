// minisign's key and signature files and SHA256SUMS: any bytes are read or refused, never more.
// A signature that reads is checked against a fixed key (tests/firmware_set/key-a.pub), with the
// same bytes as its message.
#include <cstdlib>
#include <string_view>

#include "firmware_set/manifest.hpp"
#include "firmware_set/minisign.hpp"

namespace {

constexpr std::string_view KEY_FILE =
    "untrusted comment: minisign public key CD92284228D54A44\n"
    "RWREStUoQiiSzYyyWOX05FimcPwBC9i0EAOoIp5ioCBOFbuENQ++5GxL\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = firmware_set::read_manifest(text);
    if (const auto* entries = std::get_if<firmware_set::Manifest>(&manifest)) {
        for (const auto& [name, digest] : *entries) {
            if (name.empty()) {
                std::abort();
            }
        }
    }
    if (const auto decoded = firmware_set::decode_base64(text)) {
        if (decoded->size() != text.size() / 4 * 3 - (text.ends_with("==") ? 2 : 0) -
                                   (text.ends_with("=") && !text.ends_with("==") ? 1 : 0)) {
            std::abort();
        }
    }
    (void)firmware_set::read_public_key(text);
    static const auto key = firmware_set::read_public_key(KEY_FILE);
    const auto signature = firmware_set::read_signature(text);
    if (const auto* read = std::get_if<firmware_set::Signature>(&signature)) {
        if (read->trusted_comment.find('\n') != std::string::npos) {
            std::abort();
        }
        (void)firmware_set::check_signature(*read, std::get<firmware_set::PublicKey>(key),
                                            bytes_of(text));
    }
    return 0;
}
