#pragma once
// Bootloader message codes, the information query, and the recognition of bootloader ports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/serial.hpp"

namespace bootlink {

inline constexpr std::uint16_t MESSAGE_INFO = 0x1233;
inline constexpr std::uint16_t MESSAGE_FW_BEGIN = 0x1234;
inline constexpr std::uint16_t MESSAGE_FW_DATA = 0x1235;
inline constexpr std::uint16_t MESSAGE_FW_END = 0x1236;
inline constexpr std::uint16_t MESSAGE_RESET = 0x1237;

inline constexpr std::uint32_t PROVISIONING_MAGIC = 0xAC32A429;
inline constexpr std::size_t INFO_PAYLOAD_LEN = 164;

inline constexpr std::string_view DRAVIK_BL_PORT_ID = "VID:PID=4B7C:1005";
inline constexpr std::string_view SOLMERE_BL_PORT_ID = "VID:PID=4B7C:1007";

struct BootloaderInfo {
    std::uint32_t hwid;
    std::string unit_serial;
    std::string pcba_serial;
};

// The two code bytes of a request, least significant first.
Bytes message_code(std::uint16_t code);

// Reads a 164-byte information payload; no value when its magic is wrong (the line is printed).
std::optional<BootloaderInfo> parse_info_payload(ByteView payload);

// Asks the bootloader behind the port; no value when the provisioning magic is wrong.
std::optional<BootloaderInfo> get_info_from_bootloader(const std::string& thecomport);

bool is_dravik_bl_port(const platform::PortInfo& port);
bool is_solmere_bl_port(const platform::PortInfo& port);

}  // namespace bootlink
