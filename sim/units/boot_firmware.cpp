/*
 * Plays the bootloader's side of the protocol without any port. Received bytes go through
 * next_message(), which cuts out and unframes one message at a time; BootFirmware::answer() then
 * counts it by code, picks the first fault that matches or the normal answer, and lets
 * keep_state() update what the flash is taken to hold. The unit's own state stays in BootFirmware,
 * while what a run has sent goes into the caller's PortRecord, so the same buffer and record have
 * to be passed from one call to the next.
 */
#include "boot_firmware.hpp"

#include <algorithm>

namespace sim {
namespace {

// The three marks have to stay consecutive with ESC the lowest: frame() tests them as one range
// and sends a mark as its distance from ESC.
constexpr std::uint8_t ESC = 0xAC;
constexpr std::uint8_t SOF = 0xAD;
constexpr std::uint8_t EOF_MARK = 0xAE;
constexpr std::uint8_t STATUS_OK = 0x00;
constexpr std::uint8_t STATUS_REFUSED = 0x01;

// The unit's own framing, written apart from the program's so that the two check each other.
Bytes frame(const Bytes& msg) {
    Bytes out{SOF};
    for (const std::uint8_t byte : msg) {
        // A mark inside the message would end or restart the frame early, so 0xAD goes out as 0xAC
        // 0x01 and 0xAE as 0xAC 0x02.
        if (byte >= ESC && byte <= EOF_MARK) {
            out.push_back(ESC);
            out.push_back(static_cast<std::uint8_t>(byte - ESC));
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(EOF_MARK);
    return out;
}

// `bytes` ends with the frame's end mark; anything before the start mark is line noise.
std::optional<Bytes> unframe(const Bytes& bytes) {
    const auto start = std::find(bytes.begin(), bytes.end(), SOF);
    if (start == bytes.end()) {
        return std::nullopt;
    }
    Bytes msg;
    bool escaped = false;
    for (auto at = start + 1; at + 1 < bytes.end(); ++at) {
        if (escaped) {
            // The largest distance that still fits a byte is 0xFF - 0xAC = 0x53; anything above
            // would wrap round to a wrong value, so the whole frame is rejected.
            if (*at > 0xFF - ESC) {
                return std::nullopt;
            }
            msg.push_back(static_cast<std::uint8_t>(ESC + *at));
            escaped = false;
        } else if (*at == ESC) {
            escaped = true;
        } else {
            msg.push_back(*at);
        }
    }
    return msg;
}

void put_u32(Bytes& out, std::uint32_t value) {
    // Lowest byte first: 70 becomes 0x46 0x00 0x00 0x00.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

}  // namespace

Bytes serial_field(std::string_view text) {
    Bytes field(16, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), field.size()), field.begin());
    return field;
}

BootUnit dravik_bootloader(std::string_view unit_serial, std::string_view pcba_serial,
                           std::uint32_t hwid) {
    BootUnit boot;
    boot.hwid = hwid;
    boot.unit = serial_field(unit_serial);
    boot.pcba = serial_field(pcba_serial);
    return boot;
}

BootUnit solmere_bootloader(std::string_view unit_serial, std::string_view pcba_serial,
                            std::uint32_t hwid) {
    BootUnit boot = dravik_bootloader(unit_serial, pcba_serial, hwid);
    boot.product_id = SOLMERE_BL_PRODUCT_ID;
    boot.usb_product = "Solmere Bootloader";
    return boot;
}

Bytes info_payload(const BootUnit& boot) {
    if (boot.raw_payload) {
        return *boot.raw_payload;
    }
    // With the default sizes the magic starts at byte 36, the hwid at 40, the unit serial at 44,
    // the board serial at 60 and the tail at 76, 164 bytes in all. A filler or serial of another
    // length shifts whatever follows it.
    Bytes out = boot.head_filler;
    put_u32(out, boot.magic);
    put_u32(out, boot.hwid);
    out.insert(out.end(), boot.unit.begin(), boot.unit.end());
    out.insert(out.end(), boot.pcba.begin(), boot.pcba.end());
    out.insert(out.end(), boot.tail_filler.begin(), boot.tail_filler.end());
    return out;
}

std::optional<Bytes> next_message(Bytes& inbound) {
    for (;;) {
        const auto end = std::find(inbound.begin(), inbound.end(), EOF_MARK);
        if (end == inbound.end()) {
            return std::nullopt;
        }
        const Bytes bytes(inbound.begin(), end + 1);
        // Removed before it is decoded, so a frame that fails to decode cannot hold up the ones
        // behind it. Bytes after the mark stay for the next call.
        inbound.erase(inbound.begin(), end + 1);
        if (auto msg = unframe(bytes)) {
            return msg;
        }
    }
}

Answer BootFirmware::answer(const Bytes& msg, PortRecord& record) {
    const std::uint16_t code =
        msg.size() >= 2 ? static_cast<std::uint16_t>(msg[0] | msg[1] << 8) : 0;
    // Messages that meet a fault count too. A message too short to hold a code is counted under
    // code 0.
    const int count = ++seen_[code];
    const auto& faults = unit_.faults;
    // The fault added first wins where several match. With nth = 2 only the second message of that
    // code is hit; with nth = 0 they all are.
    const auto fault = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
        return f.code == code && (f.nth == 0 || f.nth == count);
    });
    if (fault == faults.end()) {
        Bytes bytes = normal_answer(msg, code, record);
        // The information answer carries a payload after its status, so it can't equal the bare
        // acknowledgement and is let through by its code.
        const bool acknowledged = bytes == frame({STATUS_OK}) || code == bootlink::MESSAGE_INFO;
        keep_state(code, acknowledged, acknowledged, record);
        return {bytes, false, acknowledged};
    }
    // A wrong answer other than a refusal may come from a unit that did what it was asked: the
    // flash is taken to be changed, never to be whole.
    keep_state(code, fault->reply != Reply::refuse, fault->reply == Reply::trailing, record);
    // Only `trailing` goes through normal_answer(). After the other faults the recorded image and
    // chunk sizes stay as they were, even where keep_state() has marked the flash as changed.
    switch (fault->reply) {
        case Reply::refuse:
            return {frame({STATUS_REFUSED})};
        case Reply::garbage:
            return {fault->bytes.value_or(Bytes{'G', 'A', 'R', 'B', 'A', 'G', 'E', EOF_MARK})};
        case Reply::unterminated:
            return {fault->bytes.value_or(Bytes{SOF, STATUS_OK})};
        case Reply::trailing: {
            Bytes out = normal_answer(msg, code, record);
            const Bytes extra = fault->bytes.value_or(Bytes{SOF, STATUS_OK, 0x07, EOF_MARK});
            out.insert(out.end(), extra.begin(), extra.end());
            return {out, false, true};
        }
        case Reply::raw:
            return {fault->bytes.value_or(Bytes{})};
        case Reply::silence:
            return {};
        case Reply::hang_up:
            return {{}, true};
        case Reply::count:
            break;
    }
    return {};
}

void BootFirmware::keep_state(std::uint16_t code, bool acted, bool acknowledged,
                              PortRecord& record) {
    switch (code) {
        case bootlink::MESSAGE_FW_BEGIN:
            if (acted) {
                unit_.application_whole = false;
                writing_ = acknowledged;
            }
            break;
        case bootlink::MESSAGE_FW_DATA:
            if (acted) {
                unit_.application_whole = false;
            }
            writing_ = writing_ && acknowledged;
            break;
        case bootlink::MESSAGE_FW_END:
            if (acted) {
                // One FW_DATA without an acknowledgement spoils the run: writing_ turns false
                // there and only another FW_BEGIN sets it again, so an acknowledged FW_END still
                // leaves the application not whole.
                unit_.application_whole = writing_ && acknowledged;
                record.programmed = unit_.application_whole;
            }
            writing_ = false;
            break;
        case bootlink::MESSAGE_RESET:
            if (acted) {
                record.reset = true;
                // Taken at the moment of the reset; the port server watches this flag to see the
                // unit leave its bootloader.
                record.started = unit_.application_whole;
            }
            break;
        default:
            break;
    }
}

Bytes BootFirmware::normal_answer(const Bytes& msg, std::uint16_t code, PortRecord& record) const {
    Bytes ack = frame({STATUS_OK});
    switch (code) {
        case bootlink::MESSAGE_INFO: {
            Bytes response{STATUS_OK};
            const Bytes payload = info_payload(unit_);
            response.insert(response.end(), payload.begin(), payload.end());
            return frame(response);
        }
        case bootlink::MESSAGE_FW_BEGIN:
            record.image.clear();
            record.chunk_sizes.clear();
            return ack;
        case bootlink::MESSAGE_FW_DATA: {
            // The chunk must be exactly as long as its length field says.
            if (msg.size() < 4 ||
                static_cast<std::size_t>(msg[2] | msg[3] << 8) != msg.size() - 4) {
                // A message of 260 bytes has to carry 0x00 0x01 (256) in bytes 2 and 3. A refused
                // chunk is not added to the image.
                return frame({STATUS_REFUSED});
            }
            record.image.insert(record.image.end(), msg.begin() + 4, msg.end());
            record.chunk_sizes.push_back(msg.size() - 4);
            return ack;
        }
        case bootlink::MESSAGE_FW_END:
            record.fw_end_header = Bytes(msg.begin() + 2, msg.end());
            return ack;
        case bootlink::MESSAGE_RESET:
            return ack;
        default:
            return frame({STATUS_REFUSED});
    }
}

}  // namespace sim
