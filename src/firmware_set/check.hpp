#pragma once
// A firmware set checked before any unit is touched: each configured firmware file that exists
// against SHA256SUMS, and SHA256SUMS against its minisign signature when a key is trusted. Every
// function returns what it found; none prints.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firmware_set/manifest.hpp"
#include "firmware_set/minisign.hpp"
#include "unit/failure.hpp"

namespace firmware_set {

// Why a set, a file or a key was refused: the "ERROR: " line that ends the run, the file it
// names and the reason alone.
struct Refusal {
    std::string line;
    std::string file;
    std::string reason;
};

struct TrustedKey {
    PublicKey key;
    std::string file;  // where it was read
};

// The keys of the `*.pub` files in `folders` (a folder that does not exist holds none; any other
// file is passed over), then those of `key_files`. A key file that cannot be read, or is not a
// minisign public key, refuses them all: a key the administrator meant to trust must not be
// dropped unnoticed.
std::variant<std::vector<TrustedKey>, Refusal> load_trusted_keys(
    const std::vector<std::string>& folders, const std::vector<std::string>& key_files = {});

enum class SetKind {
    unchecked,    // no trusted key and no SHA256SUMS: the files are written as they are
    hashes_only,  // SHA256SUMS and no trusted key: the hashes are checked, no signature
    signed_set,   // SHA256SUMS signed by a trusted key
};

struct Signer {
    std::string key_id;  // 16 upper-case hexadecimal digits
    std::string trusted_comment;
};

struct FileResult {
    std::string name;
    bool present = false;  // read; a missing or unreadable file is left to the update's own rules
    std::uint64_t size = 0;
    std::string sha256{};  // lower-case hexadecimal
    bool header_valid = false;
    std::optional<Refusal> refusal{};
};

struct SetCheck {
    SetKind kind = SetKind::unchecked;
    Manifest manifest{};
    std::optional<Signer> signer{};
    std::vector<FileResult> files{};   // one for each name given, in order
    std::optional<Refusal> refusal{};  // the first failure: the set as a whole is refused
};

// Checks the set in the current folder: SHA256SUMS, SHA256SUMS.minisig and each file of `names`
// (the configured firmware files), with `keys` trusted. Reads each file once; with neither a key
// nor a manifest, reads none unless `describe` asks for each file's size, SHA-256 and header.
SetCheck check_firmware_set(const std::vector<std::string>& names,
                            const std::vector<TrustedKey>& keys, bool describe = false);

// Whether `content`, read as file `name` after `check` passed, may be written: the file may have
// changed, or appeared, since.
std::optional<Refusal> check_content(const SetCheck& check, const std::string& name,
                                     ByteView content);

// The same as a unit's failure: the file's line, the file as its place and the reason.
std::optional<unit::Failure> content_failure(const SetCheck& check, const std::string& name,
                                             ByteView content);

// The line for standard error of a set that is checked for its hashes only.
std::optional<std::string> unsigned_note(const SetCheck& check);

// What the station records of the set: the key id, or "unsigned"; and the trusted comment.
std::string signature_key_id_field(const SetCheck& check);
std::string trusted_comment_field(const SetCheck& check);

}  // namespace firmware_set
