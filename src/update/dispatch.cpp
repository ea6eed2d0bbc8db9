#include "update/dispatch.hpp"

#include <array>
#include <string_view>

#include "hidlink/protocol.hpp"
#include "inventory/lookup.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "update/program.hpp"

namespace update {
namespace {

using inventory::EDeviceType;

struct DispatchRow {
    EDeviceType type;
    std::string_view line;
    bool dravik_file;  // else the Solmere file, which the Wispen dongle takes too
};

constexpr std::array<DispatchRow, 5> DISPATCH_TABLE = {{
    {inventory::k_EDeviceType_Dravik_USB, "UPDATING DRAVIK USB - SN:\t", true},
    {inventory::k_EDeviceType_Dravik_BL, "UPDATING DRAVIK IN BL - SN:\t", true},
    {inventory::k_EDeviceType_Solmere_USB, "UPDATING SOLMERE - SN:\t", false},
    {inventory::k_EDeviceType_Solmere_BL, "UPDATING SOLMERE IN BL - SN:\t", false},
    {inventory::k_EDeviceType_Wispen_USB, "UPDATING WISPEN - SN:\t", false},
}};

// Finds a running Dravik by any route; the process ends when none answers with the serial.
inventory::FoundDevice find_dravik_or_fail(const std::string& serial_number) {
    auto found = inventory::find_dravik_device_by_serial_number(serial_number);
    if (!found) {
        platform::fail("ERROR: No device with serial number: " + serial_number);
    }
    return std::move(*found);
}

}  // namespace

void program_by_type_sn(EDeviceType device_type, const inventory::SerialNumber& sn,
                        const FirmwareFiles& files) {
    for (const auto& row : DISPATCH_TABLE) {
        if (row.type == device_type) {
            platform::print_line(std::string(row.line) + inventory::serial_text(sn));
            program_by_serial(
                device_type, sn,
                row.dravik_file ? files.DRAVIK_FW_FILENAME : files.SOLMERE_FW_FILENAME);
            return;
        }
    }
    platform::fail("ERROR: UNKNOWN TYPE:\t" + inventory::serial_text(sn));
}

void prep_by_serial(const std::string& serial_number) {
    platform::print_line("PREPPING DRAVIK - SN:\t" + serial_number);
    auto found = find_dravik_or_fail(serial_number);
    hidlink::reboot_to_BL(found.device_class, found.handle);
    platform::print_line("SUCCESS");
}

void reboot_by_serial(const std::string& serial_number) {
    platform::print_line("REBOOTING DRAVIK - SN:\t" + serial_number);
    auto found = find_dravik_or_fail(serial_number);
    hidlink::reboot(found.device_class, found.handle);
    platform::print_line("SUCCESS");
}

}  // namespace update
