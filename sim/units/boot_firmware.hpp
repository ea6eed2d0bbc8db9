#pragma once
// A unit in its bootloader as its firmware behaves: what it says about itself, how it answers
// each framed message, what it keeps of a programming run, and the wrong answers it gives on
// request. No port and no thread: the pseudo-terminal server hands it the bytes it reads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boot_faults.hpp"
#include "bootlink/info.hpp"
#include "platform/bytes.hpp"

namespace sim {

inline constexpr std::uint16_t USB_VENDOR_ID = 0x4B7C;
inline constexpr std::uint16_t DRAVIK_BL_PRODUCT_ID = 0x1005;
inline constexpr std::uint16_t SOLMERE_BL_PRODUCT_ID = 0x1007;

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
    // The application it holds is whole: a unit sent here from its application holds one; one
    // found in its bootloader does not, as far as anyone knows.
    bool application_whole = false;
    // Where it is plugged in, as a USB port path ("1-1.4.2"); no value: the next free place.
    std::optional<std::string> usb_path;
};

BootUnit dravik_bootloader(std::string_view unit_serial, std::string_view pcba_serial = "",
                           std::uint32_t hwid = 70);
BootUnit solmere_bootloader(std::string_view unit_serial, std::string_view pcba_serial = "",
                            std::uint32_t hwid = 70);

// The payload (after the status byte) with which `boot` answers the information request.
Bytes info_payload(const BootUnit& boot);

// What a port has been sent.
struct PortRecord {
    std::vector<Bytes> requests;  // every decoded request, in order
    // For each request of a bootloader: whether its answer acknowledged it (an acknowledgement,
    // or one with more bytes after it).
    std::vector<bool> acknowledged;
    Bytes image;  // the chunks of the MESSAGE_FW_DATA requests since FW_BEGIN
    std::vector<std::size_t> chunk_sizes;
    std::optional<Bytes> fw_end_header;
    bool programmed = false;  // it was made whole here, by a programming run
    bool reset = false;       // told to reset since the port came up
    bool started = false;     // the reset started a whole application: the unit left its bootloader
    bool hung_up = false;
};

// Takes the next whole message out of the bytes a unit has received: up to and with the first
// end-of-frame mark, unframed. Frames that do not decode are dropped; no value when no frame
// has ended yet.
std::optional<Bytes> next_message(Bytes& inbound);

// What the unit does about one message.
struct Answer {
    Bytes bytes;           // sent back, as they go on the wire
    bool hang_up = false;  // instead: the port goes away
    bool acknowledged = false;
};

class BootFirmware {
public:
    explicit BootFirmware(BootUnit unit) : unit_(std::move(unit)) {}

    [[nodiscard]] const BootUnit& unit() const { return unit_; }

    void add_fault(const Fault& fault) { unit_.faults.push_back(fault); }
    void clear_faults() { unit_.faults.clear(); }

    // Answers `msg` and keeps in `record` what a programming run has sent so far.
    Answer answer(const Bytes& msg, PortRecord& record);

private:
    Bytes normal_answer(const Bytes& msg, std::uint16_t code, PortRecord& record) const;
    // What the unit's flash holds after `code` was answered; `acted`: the unit did what it was
    // asked (it may have, for any answer but a refusal); `acknowledged`: it said so.
    void keep_state(std::uint16_t code, bool acted, bool acknowledged, PortRecord& record);

    BootUnit unit_;
    std::map<std::uint16_t, int> seen_;  // messages received, by code
    bool writing_ = false;               // since FW_BEGIN, every FW_DATA was acknowledged
};

}  // namespace sim
