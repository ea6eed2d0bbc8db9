#pragma once
// Program names, firmware file names, the command table and the loops of the six commands.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/config.hpp"
#include "inventory/types.hpp"
#include "update/dispatch.hpp"

namespace frontend {

struct ProgramNames {
    std::string script_name;  // base name of the program's own path
    std::string cfg_name;     // script_name less its extension, then ".cfg"
};

ProgramNames make_program_names(std::string_view program_path);

// "KOLU_FW_{}.fw" and "SOLMERE_FW_{}.fw" with the timestamp in upper-case hexadecimal.
update::FirmwareFiles make_firmware_files(const Timestamps& timestamps);

std::string usage_line(std::string_view script_name);

enum class Command {
    show_all_devices,
    check_for_updates,
    update_all,
    update_by_serial,
    prep_by_serial,
    reboot_by_serial,
};

struct CommandRow {
    std::size_t argument_count;  // arguments after the program name
    std::string_view first_argument;
    Command command;
    bool configured_timestamps;  // the scan compares with the configured timestamps (else 0)
    bool updateable_only;
};

// The row that `args` (without the program name) selects, or no value for the usage line.
std::optional<CommandRow> match_command(const std::vector<std::string>& args);

// What the commands call: the scan and the three actions. The program wires the real ones; the
// front end's own tests put recorders in their place.
struct Actions {
    std::function<inventory::InventoryReport(std::uint32_t, std::uint32_t, bool)>
        find_units_for_update;
    std::function<void(inventory::EDeviceType, const inventory::SerialNumber&)> program_by_type_sn;
    std::function<void(const std::string&)> prep_by_serial;
    std::function<void(const std::string&)> reboot_by_serial;
};

Actions real_actions(const update::FirmwareFiles& files);

// Runs the command that `args` select, or prints the usage line.
void run_command(const std::vector<std::string>& args, const Timestamps& timestamps,
                 std::string_view script_name, const Actions& actions);

}  // namespace frontend
