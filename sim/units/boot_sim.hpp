#pragma once
// Simulated bootloaders on pseudo-terminals. Each port is a pseudo-terminal listed in a fake
// sysfs tree (fake_sysfs.hpp) the way the kernel lists a USB modem-class port; one server thread
// reads every port, records what it was sent, and hands each message to the unit's firmware
// (boot_firmware.hpp), which answers as a unit in its bootloader does and misbehaves on request.
//
// Install the tree for the program with platform::ScopedSerialRoots(sim.roots()).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "boot_firmware.hpp"
#include "fake_sysfs.hpp"
#include "platform/bytes.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"

namespace sim {

// A USB serial port of some other device: listed, never answers.
struct UsbTty {
    std::uint16_t vendor_id = 0x0403;
    std::uint16_t product_id = 0x6001;
    std::optional<std::string> serial = "A1B2C3";
    std::string product = "USB Serial";
    bool converter = false;  // a usb-serial adapter (ttyUSBn) instead of a modem-class port
};

// A port as the host lists it now, with the pseudo-terminal that stands for its device, for
// presenting the same ports to a program of another host.
struct ListedPort {
    std::string device;              // as the add_ call returned it
    std::string node;                // where the device node leads now (nowhere: unopenable)
    std::optional<UsbIdentity> usb;  // no value: not on USB, such as a built-in UART
};

class BootSimulator {
public:
    BootSimulator();
    ~BootSimulator();
    BootSimulator(const BootSimulator&) = delete;
    BootSimulator& operator=(const BootSimulator&) = delete;

    [[nodiscard]] const platform::SerialRoots& roots() const;

    // Each returns the port's device name as the listing gives it. All of these may be called
    // from any thread while the server runs.
    std::string add_bootloader(const BootUnit& boot);
    // A free place on the hub, for a unit that is to keep it ("1-N").
    std::string new_usb_path();
    std::string add_usb_tty(const UsbTty& tty);
    std::string add_platform_tty();                 // a built-in UART: a device, but not USB
    void add_virtual_tty(const std::string& name);  // a tty without a device: not a port

    void add_fault(const std::string& device, const Fault& fault);
    void clear_faults(const std::string& device);
    // An unopenable port's device node leads nowhere; the unit behind it keeps running.
    void set_openable(const std::string& device, bool openable);
    // The unit goes away: its listing and device node vanish and its port hangs up.
    void unplug(const std::string& device);

    // The bootloader behind a port as it stands now: its application whole or not.
    [[nodiscard]] BootUnit unit(const std::string& device) const;
    // A reset that started no application: the bootloader comes up again on the same port, with
    // what its flash holds, and counts its messages afresh.
    void restart(const std::string& device);

    // The unit keeps back its answer to the nth message of `code` (from 1), and every answer
    // after it, until release_answers(): a run waits there, mid-image, for as long as a test
    // needs, with no clock involved.
    void withhold_answers(const std::string& device, std::uint16_t code, int nth);
    // Whether the unit keeps an answer back, once it does or after `seconds` (a bound only, so
    // that a broken run does not hang a test).
    [[nodiscard]] bool wait_withholding(const std::string& device, double seconds = 60.0) const;
    // The answers kept back go out, in order, and the unit answers at once again.
    void release_answers(const std::string& device);

    // Takes in and answers every byte that programs have written to the ports so far, at once:
    // what a run wrote before it ended is in the records afterwards, a last request sent without
    // waiting for its answer too. A write to a pseudo-terminal has reached the other side's input
    // when it returns (the kernel hands it over at the latest when that side is read), so nothing
    // here waits on the clock.
    void settle();

    // Unasked bytes from the unit, such as a stale answer, waiting for the program to read.
    void inject(const std::string& device, const Bytes& bytes);

    // Waits until everything the unit has sent so far is in the port's input queue and some of
    // it can be read there, at most `seconds`. Returns how many bytes a read would take at once:
    // 0 if none came. A pseudo-terminal keeps no output queue on the unit's side, so bytes that
    // the unit has written are already the program's input; the wait is for the kernel to hand
    // them to the reading side.
    [[nodiscard]] std::size_t queued_input(const std::string& device, double seconds = 30.0) const;

    [[nodiscard]] PortRecord record(const std::string& device) const;
    // Only the requests of the record, without the image: cheap to ask after every run.
    [[nodiscard]] std::vector<Bytes> requests(const std::string& device) const;
    // The ports listed now, by device name; unplugged ones are gone, hung-up ones stay.
    [[nodiscard]] std::vector<ListedPort> listed_ports() const;
    // Every port ever added, unplugged ones too, by device name.
    [[nodiscard]] std::vector<std::string> devices() const;
    // Whether some program holds the port for exclusive use right now.
    [[nodiscard]] bool exclusive(const std::string& device) const;

    // Every port from now on carries `bytes_per_second` in real time, as a real port does: each
    // answer leaves once the request and the answer would have crossed a link of that speed
    // after the port's previous answer. 0 (the default): answers leave at once. Ports are served
    // side by side, each at that speed. For benchmarks; tests keep the default.
    void set_link_speed(double bytes_per_second);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The serial layer in use while it lives, with every opening of a port counted: a port opened
// again while this process still holds it open is a second program on the unit's wire. Neither
// TIOCEXCL (root passes it) nor the port's advisory lock (taken on each open file of its own)
// shows that from the unit's side, so the openings are counted where they are made.
class PortOpenings final : public platform::SerialLayer {
public:
    PortOpenings();
    ~PortOpenings() override;
    PortOpenings(const PortOpenings&) = delete;
    PortOpenings& operator=(const PortOpenings&) = delete;

    std::vector<platform::PortInfo> list_ports() override;
    std::unique_ptr<platform::SerialChannel> open(const std::string& device) override;

    // The ports whose opening was tried while they were open, with how often, since the last
    // clear(). An attempt that the port turned away counts as well.
    [[nodiscard]] std::map<std::string, int> reopened() const;
    // The ports open now, with how many openings of each.
    [[nodiscard]] std::map<std::string, int> open_now() const;
    // Every opening tried, and every listing of the ports, since the last clear(): what a run
    // cost the desk's ports, whatever the machine's load made of its time.
    [[nodiscard]] int openings() const;
    [[nodiscard]] int listings() const;
    void clear();

private:
    class Counted;
    platform::SerialLayer& inner_;
    platform::ScopedSerialLayer scope_;
    // The station's workers open and list ports on threads of their own.
    mutable std::mutex mutex_;
    std::map<std::string, int> open_;
    std::map<std::string, int> reopened_;
    int openings_ = 0;
    int listings_ = 0;
};

}  // namespace sim
