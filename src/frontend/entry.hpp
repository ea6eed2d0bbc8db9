#pragma once
// The program's entry function: start-up, one command, the exit status. The real program and the
// bench both call it; only what they load as the HID library differs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware_set/check.hpp"
#include "frontend/commands.hpp"
#include "hidlink/hidapi_table.hpp"
#include "platform/run_lock.hpp"

namespace frontend {

using HidLoader = std::function<std::optional<hidlink::HidLibrary>()>;
using ActionsFactory = std::function<Actions(const update::FirmwareFiles&)>;

// Takes the host-wide run lock, held until the run ends. The programs on real units take the
// host's; the simulated desks of the tests and the bench take none, or one of their own.
using RunLockTaker = std::function<std::optional<platform::RunLock>()>;

// The host's run lock, for a program that drives real units.
std::optional<platform::RunLock> take_host_run_lock();

// What a program does once the HID library is in place, start-up included; returns the exit
// status.
using ProgramBody = std::function<int()>;

// Loads the HID library and runs `body` with it in place (hid_exit on every way out), standard
// output flushed line by line. A failure that ends the run gives its status; an exception that no
// step handled prints its "ERROR: " line.
int run_with_hid(const HidLoader& load_hid, const ProgramBody& body);

// The folders of trusted keys for the firmware set's signature. The programs on real units take
// the host's (platform::host_trust_folders); the tests and the bench give their own, or none.
using TrustFolders = std::vector<std::string>;

// The firmware set in the current folder, checked with the keys of `trust_folders` and those of
// `key_files`; a key that cannot be read ends the run with its "ERROR: " line.
// `describe`: each file's size, SHA-256 and header too, whatever the set.
firmware_set::SetCheck check_firmware_set(const update::FirmwareFiles& files,
                                          const TrustFolders& trust_folders,
                                          const std::vector<std::string>& key_files = {},
                                          bool describe = false);

// The commands that write firmware check the firmware set in the current folder before the scan:
// SHA256SUMS, its signature when a key in `trust_folders` is trusted, and each configured file.
// A set that fails ends the run with its "ERROR: " line before any unit is touched; a set checked
// for its hashes only says so on standard error. Returns the set, against which each file is
// checked again as it is read for a unit.
firmware_set::SetCheck check_firmware_set_or_fail(const update::FirmwareFiles& files,
                                                  const TrustFolders& trust_folders);

// `argv` as the process received it, the program's own path first. Returns the exit status.
int run_main(const std::vector<std::string>& argv, const HidLoader& load_hid,
             const ActionsFactory& make_actions = real_actions,
             const RunLockTaker& take_run_lock = {}, const TrustFolders& trust_folders = {});

}  // namespace frontend
