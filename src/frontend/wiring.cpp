/*
 * Binds the command layer's actions to the scan and update code: each slot of the returned Actions
 * forwards to one function there.
 */
#include "frontend/commands.hpp"
#include "inventory/scan.hpp"
#include "update/dispatch.hpp"

namespace frontend {

Actions real_actions(const update::FirmwareFiles& files) {
    Actions actions;
    actions.find_units_for_update = [](std::uint32_t dravik_ts, std::uint32_t solmere_ts,
                                       bool updateable_only) {
        inventory::PortGate gate;
        gate.noted = update::print_note;
        return inventory::find_units_for_update(dravik_ts, solmere_ts, updateable_only, gate);
    };
    // The lambda holds its own copy of `files`, so the action does not depend on the caller's
    // object living on.
    actions.program_by_type_sn = [files](inventory::EDeviceType type,
                                         const inventory::SerialNumber& sn) {
        update::program_by_type_sn(type, sn, files);
    };
    actions.prep_by_serial = update::prep_by_serial;
    actions.reboot_by_serial = update::reboot_by_serial;
    return actions;
}

}  // namespace frontend
