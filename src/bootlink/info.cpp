/*
 * Asks a bootloader who it is and tells bootloader ports from others by their USB IDs. A query
 * opens the port, drops stale input, sends the two-byte information code and hands the
 * acknowledged payload to the parser. The parser returns either the information or a failure, and
 * the query decides from the failure's passes_over whether to throw or to report it and return no
 * value.
 */
#include "bootlink/info.hpp"

#include <algorithm>
#include <cstdio>

#include "bootlink/link.hpp"
#include "platform/utf8.hpp"

namespace bootlink {
namespace {

// The provisioning record within the information payload.
constexpr std::size_t MAGIC_AT = 36;
constexpr std::size_t HWID_AT = 40;
// The fields touch: the first serial runs from 44 to 59, the second from 60 to 75, so both end
// well inside the 164-byte payload.
constexpr std::size_t UNIT_AT = 44;
constexpr std::size_t PCBA_AT = 60;
constexpr std::size_t SERIAL_LEN = 16;

std::string hyphen_hex(ByteView bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(byte));
        if (!text.empty()) {
            text += '-';
        }
        text += hex;
    }
    return text;
}

// The whole field must be valid UTF-8, the bytes after its end included; the text ends at the
// first NUL.
std::string serial_text(ByteView field) {
    std::string text(field.begin(), field.end());
    if (!platform::is_valid_utf8(text)) {
        return "None";
    }
    // Without a NUL, find gives npos, the largest value, and min then keeps all 16 characters.
    text.resize(std::min(text.find('\0'), text.size()));
    return text;
}

}  // namespace

// For example, 0x1233 becomes the bytes 33 12.
Bytes message_code(std::uint16_t code) {
    return {static_cast<std::uint8_t>(code & 0xFFU), static_cast<std::uint8_t>(code >> 8U)};
}

InfoAnswer parse_info_payload(ByteView payload, const std::string& port) {
    const std::string place = port.empty() ? std::string() : "port " + port;
    // The length comes first because the reads below use fixed offsets and need all those bytes to
    // be there.
    if (payload.size() != INFO_PAYLOAD_LEN) {
        return unit::Failure{.line = "ERROR: BAD INFO RESPONSE: " + hyphen_hex(payload),
                             .place = place,
                             .reason = "the bootloader's information answer has " +
                                       std::to_string(payload.size()) + " bytes, not " +
                                       std::to_string(INFO_PAYLOAD_LEN)};
    }
    if (read_le32(payload, MAGIC_AT) != PROVISIONING_MAGIC) {
        return unit::Failure{.line = "ERROR: BAD PROVISIONING MAGIC: " + byte_literal(payload),
                             .place = place,
                             .reason =
                                 "the unit's provisioning record is bad; the port is "
                                 "passed over",
                             .passes_over = true};
    }
    return BootloaderInfo{read_le32(payload, HWID_AT),
                          serial_text(payload.subspan(UNIT_AT, SERIAL_LEN)),
                          serial_text(payload.subspan(PCBA_AT, SERIAL_LEN))};
}

std::optional<BootloaderInfo> get_info_from_bootloader(const std::string& thecomport,
                                                       const InfoNote& note) {
    platform::SerialPort port = open_comport(thecomport);
    // Bytes left over from before the request would otherwise be read as the start of its answer.
    discard_pending_input(port);
    const Bytes payload = send_msg_and_expect_ack(port, message_code(MESSAGE_INFO));
    auto answer = parse_info_payload(payload, thecomport);
    if (auto* info = std::get_if<BootloaderInfo>(&answer)) {
        return std::move(*info);
    }
    const auto& failure = std::get<unit::Failure>(answer);
    if (!failure.passes_over) {
        throw unit::Failed(failure);
    }
    // Calling an empty std::function throws, and the note is optional.
    if (note) {
        note(failure);
    }
    return std::nullopt;
}

// The search is case-sensitive: 0x0123 and 0x00AB look for "VID:PID=0123:00AB", zeros included.
bool is_bl_port(const platform::PortInfo& port, std::uint16_t vendor_id, std::uint16_t product_id) {
    char usb_ids[24];
    std::snprintf(usb_ids, sizeof usb_ids, "VID:PID=%04X:%04X", static_cast<unsigned>(vendor_id),
                  static_cast<unsigned>(product_id));
    return port.hwid.find(usb_ids) != std::string::npos;
}

}  // namespace bootlink
