#pragma once
// The program's entry function: start-up, one command, the exit status. The real program and the
// bench both call it; only what they load as the HID library differs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/commands.hpp"
#include "hidlink/hidapi_table.hpp"

namespace frontend {

using HidLoader = std::function<std::optional<hidlink::HidLibrary>()>;
using ActionsFactory = std::function<Actions(const update::FirmwareFiles&)>;

// `argv` as the process received it, the program's own path first. Returns the exit status.
int run_main(const std::vector<std::string>& argv, const HidLoader& load_hid,
             const ActionsFactory& make_actions = real_actions);

}  // namespace frontend
