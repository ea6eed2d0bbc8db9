#pragma once
// The program's entry function: start-up, one command, the exit status. The real program and the
// bench both call it; only what they load as the HID library differs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// `argv` as the process received it, the program's own path first. Returns the exit status.
int run_main(const std::vector<std::string>& argv, const HidLoader& load_hid,
             const ActionsFactory& make_actions = real_actions,
             const RunLockTaker& take_run_lock = {});

}  // namespace frontend
