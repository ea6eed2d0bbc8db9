#pragma once
// The firmware image file and the programming sequence of one unit.
#include <cstdint>
#include <optional>
#include <string>

#include "inventory/port_gate.hpp"
#include "inventory/types.hpp"
#include "platform/bytes.hpp"
#include "platform/serial.hpp"

namespace update {

inline constexpr std::uint32_t DRAVIK_FIRMWARE_HEADER_MAGIC = 0xD2D86467;
inline constexpr std::uint32_t SOLMERE_FIRMWARE_HEADER_MAGIC = 0x2E795631;
inline constexpr std::size_t HEADER_LEN = 32;
inline constexpr std::size_t CHUNK_LEN = 32768;
inline constexpr double BL_ENTRY_WAIT_SECONDS = 2.0;

// Returns when the header starts with one of the two magics; otherwise the process ends.
void sanity_check_metadata(ByteView meta);

// The number that the progress line of a chunk shows, from the bytes counted so far and the size.
std::string progress_text(std::size_t counter, std::size_t size);

// A firmware file as read from disk: the header that ends the image, then the image.
struct FirmwareFile {
    std::string name;
    std::string content;
    [[nodiscard]] ByteView header() const;
    [[nodiscard]] ByteView image() const;
};

// Reads the file; the process ends when it cannot be read.
FirmwareFile read_firmware_file(const std::string& app_filename);

// Whether units of this type run their application (and must be sent into their bootloader).
bool runs_application(inventory::EDeviceType type);

// Tells the running unit to go into its bootloader; the unit then needs time to present its port.
void send_to_bootloader(const inventory::SerialNumber& serial_number);

// send_to_bootloader, then the wait for the port.
void enter_bootloader(const inventory::SerialNumber& serial_number);

// The bootloader port of the class whose unit reports `serial_number`, from one listing. Ports
// that `gate` refuses are never queried; a port it grants is given back unless it is the one.
std::optional<std::string> find_bootloader_port(inventory::EDeviceClass device_class,
                                                const inventory::SerialNumber& serial_number,
                                                const inventory::PortGate& gate = {});

// Opens the port and drops what the unit sent before anyone asked.
platform::SerialPort open_bootloader_port(const std::string& port_name);

// Erases the unit, writes the image and resets it. Returns after "SUCCESS"; every failure ends
// the process.
void write_firmware(platform::SerialPort& port, const FirmwareFile& file);

// Sends the unit into its bootloader if it runs its application, finds its bootloader port and
// writes the file. Returns after "SUCCESS"; every failure ends the process.
void program_by_serial(inventory::EDeviceType device_type,
                       const inventory::SerialNumber& serial_number,
                       const std::string& app_filename);

}  // namespace update
