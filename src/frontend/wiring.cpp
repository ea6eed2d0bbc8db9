#include "frontend/commands.hpp"
#include "platform/process.hpp"

// Interim wiring while the scan and the actions are being built.
namespace frontend {

Actions real_actions(const update::FirmwareFiles& /*files*/) {
    Actions actions;
    actions.find_units_for_update = [](std::uint32_t, std::uint32_t, bool) -> inventory::InventoryReport {
        platform::fail("ERROR: The scan is not built yet");
    };
    actions.program_by_type_sn = [](inventory::EDeviceType, const inventory::SerialNumber&) {};
    actions.prep_by_serial = [](const std::string&) {};
    actions.reboot_by_serial = [](const std::string&) {};
    return actions;
}

}  // namespace frontend
