/*
 * Loads the trusted keys, then judges the firmware files against a hash manifest and its
 * signature. The keys from load_trusted_keys go to check_firmware_set, whose SetCheck carries the
 * parsed manifest, the signer, a result per file and the first refusal. check_content and
 * content_failure take that same SetCheck later and judge bytes read afresh, so the set has to be
 * checked first. Failures travel as Refusal values, and the first one found decides for the whole
 * set.
 */
#include "firmware_set/check.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "update/program.hpp"

namespace firmware_set {
namespace {

// The arguments come as file, reason, line, while Refusal holds the line first. All three are
// strings, so a swapped pair would compile unnoticed.
Refusal refusal(std::string file, std::string reason, std::string line) {
    return Refusal{std::move(line), std::move(file), std::move(reason)};
}

constexpr const char* MUST_BE_SIGNED =
    "a trusted key is installed, so the firmware set must be signed";
constexpr const char* CANNOT_BE_READ = "it is there but cannot be read";

bool ends_with_pub(const std::string& name) {
    // Something must stand before the ending: a file called just ".pub" is not taken for a key.
    if (name.size() <= 4) {
        return false;
    }
    std::string ending = name.substr(name.size() - 4);
    // Lower-cases ASCII letters only, whatever the locale, so "SITE.PUB" counts as well.
    std::transform(ending.begin(), ending.end(), ending.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return ending == ".pub";
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') {
        return folder + name;
    }
    // The separator follows the folder's own style: "C:\trust" and "a.pub" give "C:\trust\a.pub",
    // while "trust" gives "trust/a.pub".
    return folder + (folder.find('\\') != std::string::npos ? "\\" : "/") + name;
}

// Appends one key to `keys`, or returns the refusal and leaves `keys` as it was.
std::optional<Refusal> add_key(const std::string& path, std::vector<TrustedKey>& keys) {
    const auto text = platform::read_whole_file(path);
    if (!text) {
        return refusal(path, "it cannot be read", "ERROR: Could not read trusted key: " + path);
    }
    auto key = read_public_key(*text);
    if (const auto* failure = std::get_if<ReadFailure>(&key)) {
        return refusal(
            path, failure->reason,
            "ERROR: Trusted key is not a minisign public key: " + path + ": " + failure->reason);
    }
    keys.push_back({std::get<PublicKey>(key), path});
    return std::nullopt;
}

// The manifest's signature, checked against the trusted keys: the signer, or the refusal.
std::variant<Signer, Refusal> check_manifest_signature(const std::string& manifest_text,
                                                       const std::vector<TrustedKey>& keys) {
    const std::string sig_name = MANIFEST_SIGNATURE_NAME;
    const auto text = platform::read_whole_file(sig_name);
    if (!text) {
        return refusal(sig_name, MUST_BE_SIGNED,
                       "ERROR: SHA256SUMS.minisig is missing: a trusted key is installed, so the "
                       "firmware set must be signed");
    }
    auto read = read_signature(*text);
    if (const auto* failure = std::get_if<ReadFailure>(&read)) {
        return refusal(sig_name, failure->reason,
                       "ERROR: SHA256SUMS.minisig is not a minisign signature: " + failure->reason);
    }
    const auto& signature = std::get<Signature>(read);
    const std::string key_id = key_id_text(signature.key_id);
    // Stays empty until a trusted key has the signature's key id, which tells an unknown signer
    // from a signature that fails its check.
    std::optional<SignatureCheck> outcome;
    // Two trusted keys may share an id, so a failed check does not end the search. The outcome of
    // the last key tried chooses the message below.
    for (const auto& trusted : keys) {
        if (trusted.key.key_id != signature.key_id) {
            continue;
        }
        outcome = check_signature(signature, trusted.key, bytes_of(manifest_text));
        if (*outcome == SignatureCheck::good) {
            return Signer{key_id, signature.trusted_comment};
        }
    }
    if (!outcome) {
        return refusal(
            sig_name, "signed by key " + key_id + ", which is not trusted",
            "ERROR: SHA256SUMS.minisig is signed by a key that is not trusted: " + key_id);
    }
    if (*outcome == SignatureCheck::bad_trusted_comment) {
        return refusal(sig_name, "its trusted comment does not match its signature",
                       "ERROR: SHA256SUMS.minisig is not valid: its trusted comment does not match "
                       "its signature");
    }
    return refusal(sig_name, "the signature does not match SHA256SUMS",
                   "ERROR: SHA256SUMS.minisig is not valid: the signature does not match "
                   "SHA256SUMS");
}

// Checks one file's digest against the manifest of a checked set.
std::optional<Refusal> against_manifest(const SetCheck& check, const std::string& name,
                                        const Sha256Digest& digest) {
    // An unchecked set has an empty manifest; without this return each of its files would be
    // refused as not listed.
    if (check.kind == SetKind::unchecked) {
        return std::nullopt;
    }
    const auto entry = check.manifest.find(name);
    if (entry == check.manifest.end()) {
        return refusal(name, "not listed in SHA256SUMS",
                       "ERROR: Firmware file not listed in SHA256SUMS: " + name);
    }
    if (digest != entry->second) {
        return refusal(name, "its SHA-256 differs from the one in SHA256SUMS",
                       "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: " + name);
    }
    return std::nullopt;
}

}  // namespace

std::variant<std::vector<TrustedKey>, Refusal> load_trusted_keys(
    const std::vector<std::string>& folders, const std::vector<std::string>& key_files) {
    std::vector<TrustedKey> keys;
    for (const auto& folder : folders) {
        const auto listing = platform::list_folder(folder);
        if (!listing.exists) {
            continue;
        }
        if (!listing.readable) {
            return refusal(folder, "the folder cannot be listed",
                           "ERROR: Could not read the trust folder: " + folder);
        }
        for (const auto& name : listing.files) {
            if (!ends_with_pub(name)) {
                continue;
            }
            if (auto refused = add_key(joined(folder, name), keys)) {
                // Leaves with the refusal alone; the keys gathered so far are discarded.
                return *refused;
            }
        }
    }
    for (const auto& file : key_files) {
        if (auto refused = add_key(file, keys)) {
            return *refused;
        }
    }
    return keys;
}

SetCheck check_firmware_set(const std::vector<std::string>& names,
                            const std::vector<TrustedKey>& keys, bool describe) {
    SetCheck check;
    const std::string manifest_name = MANIFEST_NAME;
    const auto manifest_text = platform::read_whole_file(manifest_name);
    if (manifest_text) {
        auto manifest = read_manifest(*manifest_text);
        if (const auto* failure = std::get_if<ManifestFailure>(&manifest)) {
            check.refusal = refusal(manifest_name, failure->reason,
                                    "ERROR: Could not read SHA256SUMS: " + failure->reason);
        } else {
            // Provisional when keys are trusted: the kind rises to signed_set only once the
            // signature passes. If it fails, the kind stays hashes_only and the refusal is what
            // marks the set as bad.
            check.manifest = std::move(std::get<Manifest>(manifest));
            check.kind = SetKind::hashes_only;
        }
    } else if (platform::path_exists(manifest_name)) {
        // There but not readable (its rights, a folder in its place): never taken for no set.
        check.refusal = refusal(manifest_name, CANNOT_BE_READ,
                                "ERROR: Could not read SHA256SUMS: " + std::string(CANNOT_BE_READ));
    } else if (!keys.empty()) {
        // No manifest is acceptable only while no key is trusted; in that case the kind stays
        // unchecked and there is no refusal.
        check.refusal = refusal(manifest_name, MUST_BE_SIGNED,
                                "ERROR: SHA256SUMS is missing: a trusted key is installed, so the "
                                "firmware set must be signed");
    }
    // The signature is checked over the text exactly as read, not over the parsed entries. With no
    // trusted key the signature file is not even opened.
    if (!check.refusal && manifest_text && !keys.empty()) {
        auto signed_by = check_manifest_signature(*manifest_text, keys);
        if (auto* refused = std::get_if<Refusal>(&signed_by)) {
            check.refusal = std::move(*refused);
        } else {
            check.signer = std::move(std::get<Signer>(signed_by));
            check.kind = SetKind::signed_set;
        }
    }
    // Nothing to check the files against: they are written as they are, as they always were.
    const bool read_files = describe || check.kind != SetKind::unchecked || check.refusal;
    for (const auto& name : names) {
        FileResult result{.name = name};
        // Here `present` stays false even for a file that exists, because nothing was read to find
        // out.
        if (!read_files) {
            check.files.push_back(std::move(result));
            continue;
        }
        // A file that cannot be read gets no refusal, even if the manifest lists it; only its
        // `present` flag tells.
        if (const auto content = platform::read_whole_file(name)) {
            const ByteView bytes = bytes_of(*content);
            const Sha256Digest digest = sha256_of(bytes);
            result.present = true;
            result.size = content->size();
            result.sha256 = to_hex(digest);
            result.header_valid = update::header_is_valid(bytes);
            // A refusal that names the manifest means no entries were loaded, so there is nothing
            // to compare with. One that names the signature or another firmware file leaves the
            // entries usable, and each file read still gets its own result.
            if (!check.refusal || check.refusal->file != manifest_name) {
                result.refusal = against_manifest(check, name, digest);
            }
        }
        // Copied only if the set has no refusal yet, so a manifest or signature failure stays
        // ahead of those of the files, and among files the first in `names` wins.
        if (result.refusal && !check.refusal) {
            check.refusal = result.refusal;
        }
        check.files.push_back(std::move(result));
    }
    return check;
}

std::optional<Refusal> check_content(const SetCheck& check, const std::string& name,
                                     ByteView content) {
    // A refused set refuses every file, including one whose own hash matches, and the refusal
    // returned may name a different file from `name`.
    if (check.refusal) {
        return check.refusal;
    }
    if (check.kind == SetKind::unchecked) {
        return std::nullopt;
    }
    // The digest is taken again from the bytes about to be used, not from the earlier FileResult.
    // A file that was absent during the check is therefore held to the manifest too.
    return against_manifest(check, name, sha256_of(content));
}

std::optional<unit::Failure> content_failure(const SetCheck& check, const std::string& name,
                                             ByteView content) {
    const auto refused = check_content(check, name, content);
    if (!refused) {
        return std::nullopt;
    }
    // The place comes from the refusal and not from `name`: after a bad signature it is the
    // signature file.
    return unit::Failure{
        .line = refused->line, .place = "file " + refused->file, .reason = refused->reason};
}

std::optional<std::string> unsigned_note(const SetCheck& check) {
    // A refused set gets no warning, since its refusal already has a line of its own.
    if (check.kind != SetKind::hashes_only || check.refusal) {
        return std::nullopt;
    }
    return "WARNING: The firmware set is unsigned: no trusted key is installed, so " +
           std::string(MANIFEST_NAME) + " is checked for its hashes only";
}

std::string signature_key_id_field(const SetCheck& check) {
    // The signer is set only after a good signature, so a set whose signature was refused also
    // gives "unsigned". One refused later for a file's hash keeps its signer.
    return check.signer ? check.signer->key_id : "unsigned";
}

std::string trusted_comment_field(const SetCheck& check) {
    return check.signer ? check.signer->trusted_comment : "";
}

}  // namespace firmware_set
