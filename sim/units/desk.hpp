#pragma once
// A desk of simulated units: running units and dongles on the HID side, units in their
// bootloader on serial ports, wired together the way real units behave, across runs. A unit sent
// into its bootloader leaves the HID side and presents its bootloader port, still holding its
// whole application. A reset starts the application only if it is whole (every chunk since the
// erase acknowledged, then the end of the image): the unit leaves its port and runs again, with
// the build of the firmware file whose image it holds. A unit whose application is not whole
// stays in its bootloader, however often it is reset or powered.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_sim.hpp"
#include "hid_units.hpp"

namespace sim {

// What a unit received, on either link.
struct Received {
    enum class Link { hid, bootloader };
    Link link;
    // A HID request as it was sent, or a bootloader message (its code first).
    Bytes data;
};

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
    // The images of the two firmware files, when known: a unit then starts only an image of its
    // own class's file as that build; any other whole image is a foreign one (see `foreign`).
    std::optional<Bytes> dravik_image;
    std::optional<Bytes> solmere_image;

    // A running unit or dongle. Returns its index on the HID side.
    std::size_t add_running(HidUnit unit);
    // A unit in its bootloader; `becomes` is what it runs once programmed and reset (by default
    // a Dravik over USB or a Solmere dongle, after its port's product ID).
    std::string add_bootloader(const BootUnit& port, std::optional<HidUnit> becomes = {});

    // Units whose bootloader was told to reset start a whole application; the others come up in
    // their bootloader again. Ports held back from the last listing appear. Call between runs.
    void restart_reset_units();

    // Physical events, between runs.
    // Unplugged and plugged back: a running unit comes back as it was; a unit in its bootloader
    // starts its application if that is whole, else comes up in its bootloader again.
    void power_cycle_running(std::size_t index);
    void power_cycle_bootloader(const std::string& device);
    // The next bootloader port to appear in this run does so only after the run's listings, at
    // the next call of restart_reset_units().
    void hold_back_next_port() { hold_back_port_ = true; }
    // The ports held back appear now, as a late port does while a run waits for it.
    void present_held_back_ports();
    // A unit in its bootloader is unplugged for good.
    void unplug_bootloader(const std::string& device);
    // A Dravik on a dongle's radio link or on Bluetooth LE is moved to USB.
    void move_to_usb(std::size_t index);
    // The Draviks linked to dongles that wait in their bootloader are moved to USB: left on the
    // link, each would come back behind its dongle when the dongle starts its application.
    void move_waiting_links_to_usb();

    // Each unit the desk has had is one life, numbered from 0, however often it moves between
    // the links: running on the HID side (a Dravik on a dongle's radio link there too), then
    // in its bootloader, then running again on a new HID index, and so on.
    [[nodiscard]] std::size_t lives() const { return lives_.size(); }
    // Everything one unit received, in order, across both links. On the HID side, a dongle
    // receives its own requests, and the Dravik on its link those that the dongle passes on.
    [[nodiscard]] std::vector<Received> received(std::size_t life) const;
    // The serial the unit gave when it came to the desk: no value for one whose serial
    // attribute was never written (its bootloader gives an empty one).
    [[nodiscard]] std::optional<std::string> serial_of(std::size_t life) const;

    // The bootloader ports whose unit started an image that is not its class's file's: a unit
    // lost to its owner.
    [[nodiscard]] const std::vector<std::string>& foreign() const { return foreign_; }
    // The bootloader ports listed now, with the unit each stands for.
    [[nodiscard]] const std::map<std::string, HidUnit>& bootloaders() const { return after_reset_; }

private:
    // Where a unit could be reached for a while: a HID index (itself, or the Dravik on that
    // dongle's link), or a bootloader port.
    struct Stretch {
        std::optional<std::size_t> hid;
        bool linked = false;
        std::string port;
        // On the HID side, the calls of the simulator that fall in the stretch: an index is
        // still the dongle's when the Dravik on its link has left it.
        std::size_t first_call = 0;
        std::optional<std::size_t> end_call;
    };
    // The lives that a port in waiting carries: its own, and that of a Dravik still on the link
    // of a dongle waiting in its bootloader.
    struct PortLives {
        std::size_t own;
        std::optional<std::size_t> linked;
    };
    struct Life {
        std::optional<std::string> serial;  // as the unit gave it when it came to the desk
        std::vector<Stretch> stretches;
    };
    struct HeldBack {
        BootUnit port;
        HidUnit becomes;
        PortLives lives;
    };

    void enter_bootloader(const UnitCommand& command);
    void present_port(const BootUnit& port, HidUnit becomes, PortLives lives);
    std::string add_port(const BootUnit& port, HidUnit becomes, PortLives lives);
    std::size_t attach_unit(HidUnit unit, std::optional<std::size_t> own,
                            std::optional<std::size_t> linked);
    void start_application(const std::string& device, const PortRecord& record);
    std::size_t new_life(std::optional<std::string> serial);
    void begin_stretch(std::size_t life, std::optional<std::size_t> hid, bool linked,
                       const std::string& port);
    std::size_t life_on_hid(std::size_t index, bool linked);
    std::optional<std::size_t> take_linked_life(std::size_t index);

    std::map<std::string, HidUnit> after_reset_;  // bootloader port -> the unit it becomes
    bool hold_back_port_ = false;
    std::vector<HeldBack> held_back_;
    std::vector<std::string> foreign_;

    std::vector<Life> lives_;
    std::map<std::size_t, std::size_t> own_life_;     // HID index -> the unit's life
    std::map<std::size_t, std::size_t> linked_life_;  // HID index -> the life on its radio link
    std::map<std::string, PortLives> port_lives_;
};

}  // namespace sim
