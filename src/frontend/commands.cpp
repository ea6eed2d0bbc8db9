/*
 * Maps the program's arguments to one command, runs a single scan for it and acts on the records
 * found. The table row fixes both how the arguments are matched and how the scan is made, so
 * run_command only has to choose what to do with the report. The scan and the device actions come
 * in through Actions; this code itself only prints and loops. The helpers for program and firmware
 * file names do not depend on the commands.
 */
#include "frontend/commands.hpp"

#include <array>

#include "platform/host.hpp"
#include "platform/output.hpp"

namespace frontend {
namespace {

using inventory::EDeviceType;

// Keep the array size equal to the number of rows: a spare row would be zero-filled, and its
// argument count of 0 would let match_command call front() on an empty list.
constexpr std::array<CommandRow, 6> COMMAND_TABLE = {{
    {1, "--show-all-devices", Command::show_all_devices, false, false},
    {1, "--check-for-updates", Command::check_for_updates, true, false},
    {1, "--update-all", Command::update_all, true, true},
    {2, "--update-by-serial", Command::update_by_serial, true, true},
    {2, "--prep-by-serial", Command::prep_by_serial, false, false},
    {2, "--reboot-by-serial", Command::reboot_by_serial, false, false},
}};

// The enum's value is the index into the string table, so the two must keep the same order.
std::string type_name(EDeviceType type) {
    return std::string(inventory::Device_Type_Strings.at(static_cast<std::size_t>(type)));
}

// The loops by serial number: every record that `selected` takes, in list order, announced with
// its "Found Type" line; the not-found line when none was.
template <typename Select, typename Act>
void for_each_by_serial(const inventory::InventoryReport& report, const std::string& sernum,
                        Select selected, Act act, std::string_view not_found) {
    bool matched = false;
    for (const auto& record : report.updates_available) {
        if (record.serial_number != sernum || !selected(record.type)) {
            continue;
        }
        // Set only after both tests, so a unit with the right serial number but a type that
        // `selected` rejects still ends in the not-found line.
        matched = true;
        platform::print_line("Found Type: " + type_name(record.type) + " SN: " + sernum);
        act(record.type);
    }
    if (!matched) {
        platform::print_line(std::string(not_found) + "\"" + sernum + "\"");
    }
}

}  // namespace

// "/opt/tool.exe" gives "tool.exe" and "tool.cfg"; only the last extension goes, so "a.b.exe"
// gives "a.b.cfg".
ProgramNames make_program_names(std::string_view program_path) {
    const std::size_t slash = program_path.find_last_of(platform::PATH_SEPARATORS);
    std::string script_name(slash == std::string_view::npos ? program_path
                                                            : program_path.substr(slash + 1));
    // Dots at the very start of the name never begin an extension.
    const std::size_t leading_dots = script_name.find_first_not_of('.');
    // In ".tool" the last dot is at 0 and the first other character at 1, so there is no extension
    // and the result is ".tool.cfg". A name made of dots alone is also kept whole.
    const std::size_t dot = script_name.rfind('.');
    const bool has_extension =
        leading_dots != std::string::npos && dot != std::string::npos && dot > leading_dots;
    std::string stem = has_extension ? script_name.substr(0, dot) : script_name;
    return ProgramNames{script_name, stem + ".cfg"};
}

// Drops the first two characters of hex_to_ascii's text, leaving the digits. The DRAVIK timestamp
// goes into the KOLU_FW name.
update::FirmwareFiles make_firmware_files(const Timestamps& timestamps) {
    const auto digits = [](std::uint32_t ts) { return inventory::hex_to_ascii(ts).substr(2); };
    return update::FirmwareFiles{
        "KOLU_FW_" + digits(timestamps.DRAVIK_FW_TIMESTAMP) + ".fw",
        "SOLMERE_FW_" + digits(timestamps.SOLMERE_FW_TIMESTAMP) + ".fw",
    };
}

std::string usage_line(std::string_view script_name) {
    return std::string(script_name) +
           " [--help | --check-for-updates | --update-all  | --update-by-serial SERNUM | "
           "--prep-by-serial SERNUM | --reboot-by-serial SERNUM | --show-all-devices]";
}

std::optional<CommandRow> match_command(const std::vector<std::string>& args) {
    for (const auto& row : COMMAND_TABLE) {
        // The count is compared first, which keeps front() off an empty list. It must match
        // exactly: "--update-all" with an extra argument selects nothing and leads to the usage
        // line.
        if (args.size() == row.argument_count && args.front() == row.first_argument) {
            return row;
        }
    }
    return std::nullopt;
}

void run_command(const std::vector<std::string>& args, const Timestamps& timestamps,
                 std::string_view script_name, const Actions& actions) {
    const auto row = match_command(args);
    if (!row) {
        platform::print_line(usage_line(script_name));
        return;
    }
    // Scans once, before any action; the loops below work on this report and do not see changes
    // that their own actions cause.
    const auto report = actions.find_units_for_update(
        row->configured_timestamps ? timestamps.DRAVIK_FW_TIMESTAMP : 0,
        row->configured_timestamps ? timestamps.SOLMERE_FW_TIMESTAMP : 0, row->updateable_only);
    const std::string sernum = args.size() > 1 ? args[1] : std::string();
    const auto any_type = [](EDeviceType) { return true; };
    switch (row->command) {
        case Command::show_all_devices:
        case Command::check_for_updates:
            platform::print_line(inventory::report_text(report));
            break;
        case Command::update_all:
            for (const auto& record : report.updates_available) {
                platform::print_line("FoundType: " + type_name(record.type) +
                                     " SN: " + inventory::serial_text(record.serial_number));
                // An exception from one unit leaves the loop, so the units after it are not
                // programmed.
                actions.program_by_type_sn(record.type, record.serial_number);
            }
            break;
        case Command::update_by_serial:
            for_each_by_serial(
                report, sernum, any_type,
                [&](EDeviceType type) { actions.program_by_type_sn(type, sernum); },
                "ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER ");
            break;
        case Command::prep_by_serial:
            // Only records that is_running_dravik accepts are taken here and for the reboot; the
            // update by serial number takes every type.
            for_each_by_serial(
                report, sernum, inventory::is_running_dravik,
                [&](EDeviceType) { actions.prep_by_serial(sernum); },
                "ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER ");
            break;
        case Command::reboot_by_serial:
            for_each_by_serial(
                report, sernum, inventory::is_running_dravik,
                [&](EDeviceType) { actions.reboot_by_serial(sernum); },
                "ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER ");
            break;
    }
}

}  // namespace frontend
