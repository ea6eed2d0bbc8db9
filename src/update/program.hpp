#pragma once
// The firmware image file and the sequence that brings one unit to one firmware file. The
// sequence speaks in values: each step it reaches and its one failure go to the caller, who
// decides what is printed and what ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "inventory/port_gate.hpp"
#include "inventory/types.hpp"
#include "platform/bytes.hpp"
#include "platform/serial.hpp"
#include "unit/failure.hpp"

namespace update {

inline constexpr std::uint32_t DRAVIK_FIRMWARE_HEADER_MAGIC = 0xD2D86467;
inline constexpr std::uint32_t SOLMERE_FIRMWARE_HEADER_MAGIC = 0x2E795631;
inline constexpr std::size_t HEADER_LEN = 32;
inline constexpr std::size_t CHUNK_LEN = 32768;
inline constexpr double BL_ENTRY_WAIT_SECONDS = 2.0;

// Whether the header starts with one of the two magics, whole.
bool header_is_valid(ByteView meta);

// The percent that the progress of a chunk shows, from the bytes counted so far and the size.
int progress_percent(std::size_t counter, std::size_t size);

// A firmware file as read from disk: the header that ends the image, then the image.
struct FirmwareFile {
    std::string name;
    std::string content;
    [[nodiscard]] ByteView header() const;
    [[nodiscard]] ByteView image() const;
};

// The file, or "ERROR: Could not read firmware file: <name>".
std::variant<FirmwareFile, unit::Failure> read_firmware_file(const std::string& app_filename);

// "ERROR: INVALID FIRMWARE FILE" for `file`.
unit::Failure invalid_firmware(const FirmwareFile& file);

// Whether units of this type run their application (and must be sent into their bootloader).
bool runs_application(inventory::EDeviceType type);

// The steps of one unit's write, in the order they come.
enum class Step {
    entering_bootloader,  // a running unit is about to be told to go into its bootloader
    looking_for_port,     // its bootloader port is looked for (device_class)
    port_found,           // (device_class)
    erasing,
    programming,  // (file)
    progress,     // before each chunk (percent)
    resetting,
    success,
};

struct StepReport {
    Step step = Step::entering_bootloader;
    inventory::EDeviceClass device_class = inventory::k_EDeviceClass_Dravik;
    int percent = 0;
    std::string file{};
};

// Where a unit's reports go.
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    virtual ~Receiver() = default;
    virtual void on_step(const StepReport& report) = 0;
    // A failure that passed one port over; the write goes on.
    virtual void on_note(const unit::Failure& note) = 0;
    // The failure that ended the unit, told while the port it met stays open: a program that
    // prints it does so before the port is let go, as a run that ends at once would.
    virtual void on_failure(const unit::Failure& failure) = 0;
};

// Where a unit's bootloader port comes from, and how the HID library is reached.
class PortSource {
public:
    PortSource() = default;
    PortSource(const PortSource&) = delete;
    PortSource& operator=(const PortSource&) = delete;
    virtual ~PortSource() = default;
    // Runs a HID exchange (the lookup and the reboot command of a running unit).
    virtual void use_hid(const std::function<void()>& exchange) { exchange(); }
    // The bootloader port of the class whose unit reports `serial_number`, at `usb_path` when it
    // is given; no value when none does. Failures that end the unit throw unit::Failed.
    virtual std::optional<std::string> find_port(inventory::EDeviceClass device_class,
                                                 const inventory::SerialNumber& serial_number,
                                                 const std::optional<std::string>& usb_path,
                                                 Receiver& receiver) = 0;
};

// One look through the host's listing, as the program makes it.
class ListedPorts final : public PortSource {
public:
    std::optional<std::string> find_port(inventory::EDeviceClass device_class,
                                         const inventory::SerialNumber& serial_number,
                                         const std::optional<std::string>& usb_path,
                                         Receiver& receiver) override;
};

// The bootloader port of the class whose unit reports `serial_number`, from one listing. Ports
// that `gate` refuses are never queried; a port it grants is given back unless it is the one.
// Given `usb_path`, only a port plugged in at that USB port path is queried.
std::optional<std::string> find_bootloader_port(
    inventory::EDeviceClass device_class, const inventory::SerialNumber& serial_number,
    const inventory::PortGate& gate = {},
    const std::optional<std::string>& usb_path = std::nullopt);

// The unit to write and the file to write into it.
struct UnitJob {
    inventory::EDeviceType device_type;
    inventory::SerialNumber serial_number;
    const FirmwareFile& file;
    // Where the unit is plugged in, when known: its running interface and its bootloader port
    // are looked for there alone, so that units that share a serial are never mixed up.
    std::optional<std::string> usb_path{};
};

// Sends the unit into its bootloader if it runs its application (its file's header checked
// first), finds its bootloader port through `ports`, erases it, writes the image and resets it.
// No value: the unit was written ("success" reported). Otherwise the failure that ended it, with
// the unit's serial, as told to the receiver.
std::optional<unit::Failure> write_unit(const UnitJob& job, PortSource& ports, Receiver& receiver);

}  // namespace update
