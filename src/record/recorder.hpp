#pragma once
// Recording a run: the program's own entry function runs as it always does, and every call it
// makes at its edges (the HID library, the serial ports, the clock, its output lines) is written
// to a capture on the way to the real implementation, with its result.
#include <string>
#include <vector>

#include "capture/format.hpp"
#include "capture/writer.hpp"
#include "frontend/entry.hpp"

namespace record {

// The header of a run of `argv` in the current directory: the configuration file's text and the
// firmware files it names that the folder holds.
capture::Header make_header(const std::vector<std::string>& argv);

// Runs the program's entry function on `argv` (its own name first) with the HID library that
// `load_hid` gives, the process's serial layer and clock, everything recorded into `writer`.
// Returns the program's exit status.
int run_recorded(capture::CaptureWriter& writer, const std::vector<std::string>& argv,
                 const frontend::HidLoader& load_hid,
                 const frontend::RunLockTaker& take_run_lock = {},
                 const frontend::TrustFolders& trust_folders = {});

// dravik-fwupdate-record CAPTURE ARGS...: `args` as the process received them, its own path
// first. The recorder's own messages go to standard error, so that standard output is the
// program's, byte for byte.
int record_main(const std::vector<std::string>& args, const frontend::HidLoader& load_hid,
                const frontend::RunLockTaker& take_run_lock = {},
                const frontend::TrustFolders& trust_folders = {});

}  // namespace record
