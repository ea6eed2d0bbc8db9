#pragma once
// The update scan: every attached unit, in bootloader or running, with its firmware state.
#include <cstdint>

#include "inventory/port_gate.hpp"
#include "inventory/types.hpp"

namespace inventory {

// Bootloader ports that `gate` refuses are passed over unqueried; each one it grants is given
// back once queried.
InventoryReport find_units_for_update(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      bool updateable_only, const PortGate& gate = {});

}  // namespace inventory
