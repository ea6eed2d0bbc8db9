#pragma once
// Simulated bootloaders. Each port is a pseudo-terminal listed in a fake sysfs tree the way the
// kernel lists a USB modem-class port; one server thread answers every port's requests as a unit
// in its bootloader does, records what it was sent, and misbehaves on request.
//
// Install the tree for the program with platform::ScopedSerialRoots(sim.roots()).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootlink/info.hpp"
#include "platform/bytes.hpp"
#include "platform/serial.hpp"

namespace sim {

inline constexpr std::uint16_t USB_VENDOR_ID = 0x4B7C;
inline constexpr std::uint16_t DRAVIK_BL_PRODUCT_ID = 0x1005;
inline constexpr std::uint16_t SOLMERE_BL_PRODUCT_ID = 0x1007;

// What a port does with one message instead of its normal answer.
enum class Reply {
    refuse,        // a frame with status 0x01
    garbage,       // `bytes` (default "GARBAGE" and 0xAE: no start of frame)
    unterminated,  // `bytes` (default 0xAD 0x00: a frame that never ends)
    trailing,      // the normal answer, then `bytes` (default a second frame 0xAD 0x00 0x07 0xAE)
    raw,           // `bytes` exactly as given
    silence,       // nothing at all
    hang_up,       // the port goes away: the program's reads and writes fail from then on
};

struct Fault {
    std::uint16_t code;  // the message code it applies to
    int nth = 1;         // the nth message with that code, from 1; 0 for every one
    Reply reply = Reply::refuse;
    std::optional<Bytes> bytes{};  // for garbage, unterminated, trailing and raw
};

// A 16-byte serial field: the text, then zero bytes. Longer text is cut at 16 bytes.
Bytes serial_field(std::string_view text);

struct BootUnit {
    std::uint16_t product_id = DRAVIK_BL_PRODUCT_ID;
    std::optional<std::string> usb_serial = "BL0001";  // no value: the device has no serial
    std::string usb_product = "Dravik Bootloader";
    // The information the bootloader answers with.
    std::uint32_t hwid = 70;
    Bytes unit = serial_field("");
    Bytes pcba = serial_field("");
    std::uint32_t magic = bootlink::PROVISIONING_MAGIC;
    Bytes head_filler = Bytes(36, 0);
    Bytes tail_filler = Bytes(88, 0);
    std::optional<Bytes> raw_payload;  // answered instead of the fields above, at any length
    std::vector<Fault> faults;
};

BootUnit dravik_bootloader(std::string_view unit_serial, std::string_view pcba_serial = "",
                           std::uint32_t hwid = 70);
BootUnit solmere_bootloader(std::string_view unit_serial, std::string_view pcba_serial = "",
                            std::uint32_t hwid = 70);

// The payload (after the status byte) with which `boot` answers the information request.
Bytes info_payload(const BootUnit& boot);

// A USB serial port of some other device: listed, never answers.
struct UsbTty {
    std::uint16_t vendor_id = 0x0403;
    std::uint16_t product_id = 0x6001;
    std::optional<std::string> serial = "A1B2C3";
    std::string product = "USB Serial";
    bool converter = false;  // a usb-serial adapter (ttyUSBn) instead of a modem-class port
};

// What a port has been sent.
struct PortRecord {
    std::vector<Bytes> requests;  // every decoded request, in order
    Bytes image;                  // the chunks of the MESSAGE_FW_DATA requests since FW_BEGIN
    std::vector<std::size_t> chunk_sizes;
    std::optional<Bytes> fw_end_header;
    bool reset = false;
    bool hung_up = false;
};

// The USB device behind a port, as its descriptors give it.
struct UsbIdentity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;
    std::string product;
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
    std::string add_usb_tty(const UsbTty& tty);
    std::string add_platform_tty();                 // a built-in UART: a device, but not USB
    void add_virtual_tty(const std::string& name);  // a tty without a device: not a port

    void add_fault(const std::string& device, const Fault& fault);
    // An unopenable port's device node leads nowhere; the unit behind it keeps running.
    void set_openable(const std::string& device, bool openable);
    // The unit goes away: its listing and device node vanish and its port hangs up.
    void unplug(const std::string& device);

    // Unasked bytes from the unit, such as a stale answer, waiting for the program to read.
    void inject(const std::string& device, const Bytes& bytes);

    // Waits until everything the unit has sent so far is in the port's input queue and some of
    // it can be read there, at most `seconds`. Returns how many bytes a read would take at once:
    // 0 if none came. A pseudo-terminal keeps no output queue on the unit's side, so bytes that
    // the unit has written are already the program's input; the wait is for the kernel to hand
    // them to the reading side.
    [[nodiscard]] std::size_t queued_input(const std::string& device, double seconds = 30.0) const;

    [[nodiscard]] PortRecord record(const std::string& device) const;
    // The ports listed now, by device name; unplugged ones are gone, hung-up ones stay.
    [[nodiscard]] std::vector<ListedPort> listed_ports() const;
    // Every port ever added, unplugged ones too, by device name.
    [[nodiscard]] std::vector<std::string> devices() const;
    // Whether some program holds the port for exclusive use right now.
    [[nodiscard]] bool exclusive(const std::string& device) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
