#pragma once
// The update scan: every attached unit, in bootloader or running, with its firmware state.
#include <cstdint>

#include "inventory/types.hpp"

namespace inventory {

InventoryReport find_units_for_update(std::uint32_t new_dravik_ts, std::uint32_t new_solmere_ts,
                                      bool updateable_only);

}  // namespace inventory
