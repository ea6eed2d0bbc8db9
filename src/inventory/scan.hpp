#pragma once
// The update scan: every attached unit, in bootloader or running, with its firmware state.
#include <cstdint>

#include "inventory/port_gate.hpp"
#include "inventory/types.hpp"

namespace inventory {

// Bootloader ports that `gate` refuses are passed over unqueried; each one it grants is given
// back once queried. The units in their bootloader come first, then the running units: the two
// halves below, one after the other.
InventoryReport find_units_for_update(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      bool updateable_only, const PortGate& gate = {});

// The units in their bootloader alone: serial ports only, no HID call. Each record carries its
// port's USB port path, where the listing gives one.
InventoryReport find_bootloader_units(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      const PortGate& gate = {});

// The running units alone: HID calls only, no serial port.
InventoryReport find_running_units(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                   bool updateable_only);

// Every running unit of every kind whose hardware is recent enough, whatever its build: each
// record's `update_ts` is its class's build passed, its `current_ts` the unit's own (equal for a
// unit already at that build). A kind that is never updated is listed too. Each record carries the
// USB port path of the interface it was read on, where one can be read (a Dravik on a dongle's
// radio link: the dongle's).
InventoryReport find_every_running_unit(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts);

}  // namespace inventory
