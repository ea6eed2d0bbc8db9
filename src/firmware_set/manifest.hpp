#pragma once
// SHA256SUMS: the list of a firmware set's files and their SHA-256, as `sha256sum` writes it and
// `sha256sum -c` reads it.
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "firmware_set/sodium.hpp"

namespace firmware_set {

inline constexpr const char* MANIFEST_NAME = "SHA256SUMS";
inline constexpr const char* MANIFEST_SIGNATURE_NAME = "SHA256SUMS.minisig";

// File name -> its SHA-256.
using Manifest = std::map<std::string, Sha256Digest>;

struct ManifestFailure {
    std::string reason;  // e.g. "line 3 is not a SHA-256 line"
};

// Lines of 64 hexadecimal digits (either case), a space, a space or a '*' (binary mark), and the
// name; a name that starts the line with '\' has '\\', '\n' and '\r' escaped. LF or CR LF line
// ends; empty lines and lines starting with '#' are passed over. A name listed twice makes the
// whole list unreadable: which of the two holds cannot be told.
std::variant<Manifest, ManifestFailure> read_manifest(std::string_view text);

}  // namespace firmware_set
