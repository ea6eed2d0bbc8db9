#include "update/dispatch.hpp"

#include "hidlink/protocol.hpp"
#include "inventory/lookup.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "update/program.hpp"

namespace update {
namespace {

using inventory::EDeviceType;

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
    const auto kind = inventory::find_kind(device_type);
    if (!kind || !kind->update_line) {
        platform::fail("ERROR: UNKNOWN TYPE:\t" + inventory::serial_text(sn));
    }
    platform::print_line(std::string(*kind->update_line) + inventory::serial_text(sn));
    program_by_serial(device_type, sn, files.of(inventory::firmware_of(kind->device_class)));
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
