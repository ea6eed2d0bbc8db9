#pragma once
// A desk of simulated units: running units and dongles on the HID side, units in their
// bootloader on serial ports, wired together the way real units behave. A unit sent into its
// bootloader leaves the HID side and presents its bootloader port; a unit that was programmed and
// reset leaves its port and runs again with the new firmware.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "boot_sim.hpp"
#include "hid_units.hpp"

namespace sim {

class Desk {
public:
    Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    HidSimulator hid;
    BootSimulator boot;

    // The build timestamps that units of each class run after they were programmed and reset.
    std::uint32_t dravik_ts_after_update = 0;
    std::uint32_t solmere_ts_after_update = 0;

    // A running unit or dongle. Returns its index on the HID side.
    std::size_t add_running(HidUnit unit);
    // A unit in its bootloader; `becomes` is what it runs once programmed and reset (by default
    // a Dravik over USB or a Solmere dongle, after its port's product ID).
    std::string add_bootloader(const BootUnit& port, std::optional<HidUnit> becomes = {});

    // Units whose bootloader was told to reset start their application again. Call between runs.
    void restart_reset_units();

private:
    void enter_bootloader(const UnitCommand& command);
    std::map<std::string, HidUnit> after_reset_;  // bootloader port -> the unit it becomes
};

}  // namespace sim
