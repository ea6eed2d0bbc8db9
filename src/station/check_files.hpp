#pragma once
// --check-files: what the station would make of each configured firmware file, before a shift,
// with no unit touched.
#include <string>
#include <vector>

#include "firmware_set/check.hpp"

namespace station {

struct FilesReport {
    std::vector<std::string> lines;  // one a file, then the verdict
    bool writable = false;           // every configured file would be written
};

// The report of a checked set: for each file its name, size, SHA-256, header, and what the
// manifest and the signature say of it; the last line "OK: ..." or the "ERROR: " line of the
// first file that would not be written.
FilesReport files_report(const firmware_set::SetCheck& check);

}  // namespace station
