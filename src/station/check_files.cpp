/*
 * Turns the result of a firmware set check into lines of text, one for each file and a closing
 * verdict. The two helpers word what the manifest and the signature say, and files_report() joins
 * them and picks the one error that decides `writable`.
 */
#include "station/check_files.hpp"

namespace station {
namespace {

// The order of the tests matters: a file's own refusal is the most exact answer, then a refusal of
// the manifest itself, then a set that was not checked. Only what passes all three is said to
// match.
std::string manifest_verdict(const firmware_set::SetCheck& check,
                             const firmware_set::FileResult& file) {
    const std::string manifest = firmware_set::MANIFEST_NAME;
    if (file.refusal) {
        return file.refusal->reason;
    }
    if (check.refusal && check.refusal->file == manifest) {
        return manifest + " refused";
    }
    if (check.kind == firmware_set::SetKind::unchecked) {
        return "no " + manifest;
    }
    return "matches " + manifest;
}

// The answer rests on the set alone, so every file present gets the same words.
std::string signature_verdict(const firmware_set::SetCheck& check) {
    if (check.signer) {
        return "signed by key " + check.signer->key_id +
               " (trusted comment: " + check.signer->trusted_comment + ")";
    }
    if (check.refusal && check.refusal->file == firmware_set::MANIFEST_SIGNATURE_NAME) {
        return "signature refused";
    }
    return "unsigned";
}

}  // namespace

FilesReport files_report(const firmware_set::SetCheck& check) {
    FilesReport report;
    std::optional<std::string> first_error;
    for (const auto& file : check.files) {
        if (!file.present) {
            report.lines.push_back(file.name + ": missing");
            // value_or keeps an error already found: with one file missing and a later one with a
            // bad header, the last line names the missing one.
            first_error = first_error.value_or("ERROR: Could not read firmware file: " + file.name);
            continue;
        }
        report.lines.push_back(file.name + ": " + std::to_string(file.size) + " bytes, SHA-256 " +
                               file.sha256 + ", header " +
                               (file.header_valid ? "valid" : "NOT valid") + ", " +
                               manifest_verdict(check, file) + ", " + signature_verdict(check));
        if (!file.header_valid) {
            first_error =
                first_error.value_or("ERROR: Firmware file header is not valid: " + file.name);
        }
    }
    // A refusal of the set takes the place of whatever error the loop found, as this assignment
    // has no value_or.
    if (check.refusal) {
        first_error = check.refusal->line;
    }
    report.writable = !first_error;
    report.lines.push_back(first_error.value_or("OK: every firmware file would be written"));
    return report;
}

}  // namespace station
