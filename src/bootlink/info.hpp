#pragma once
// Bootloader message codes, the information query, and the recognition of bootloader ports.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/serial.hpp"
#include "unit/failure.hpp"

namespace bootlink {

inline constexpr std::uint16_t MESSAGE_INFO = 0x1233;
inline constexpr std::uint16_t MESSAGE_FW_BEGIN = 0x1234;
inline constexpr std::uint16_t MESSAGE_FW_DATA = 0x1235;
inline constexpr std::uint16_t MESSAGE_FW_END = 0x1236;
inline constexpr std::uint16_t MESSAGE_RESET = 0x1237;

inline constexpr std::uint32_t PROVISIONING_MAGIC = 0xAC32A429;
inline constexpr std::size_t INFO_PAYLOAD_LEN = 164;

struct BootloaderInfo {
    std::uint32_t hwid;
    std::string unit_serial;
    std::string pcba_serial;
};

// The two code bytes of a request, least significant first.
Bytes message_code(std::uint16_t code);

// What a bootloader answered: its information, or why it gave none. A failure that
// `passes_over` (a bad provisioning record) leaves the port out and lets the run go on.
using InfoAnswer = std::variant<BootloaderInfo, unit::Failure>;

// Reads a 164-byte information payload: "ERROR: BAD INFO RESPONSE: ..." for a payload of another
// length, "ERROR: BAD PROVISIONING MAGIC: ..." (passes over) for a wrong magic.
InfoAnswer parse_info_payload(ByteView payload, const std::string& port = {});

// Told why a port gave no information and is passed over.
using InfoNote = std::function<void(const unit::Failure& note)>;

// Asks the bootloader behind the port. A failure that ends the unit throws unit::Failed; a bad
// provisioning record gives no value, and is told to `note` while the port is still open.
std::optional<BootloaderInfo> get_info_from_bootloader(const std::string& thecomport,
                                                       const InfoNote& note = {});

// Whether the port's hardware-ID text holds "VID:PID=" with these IDs, as four upper-case
// hexadecimal digits each.
bool is_bl_port(const platform::PortInfo& port, std::uint16_t vendor_id, std::uint16_t product_id);

}  // namespace bootlink
