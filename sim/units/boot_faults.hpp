#pragma once
// What a simulated bootloader can answer instead of its normal answer, in one table: the value
// the simulator acts on, the name a scenario writes, and what the program's read meets. The
// scenario parser and the fault matrix take their kinds from here, and a test holds the README's
// scenario table to it.
//
// A bootloader fault is one answer at one step of a programming run (a message code and its nth
// request), unlike a HID unit's faults, which are properties of the whole unit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/bytes.hpp"

namespace sim {

// What a port does with one message instead of its normal answer.
enum class Reply {
    refuse,        // a frame with status 0x01
    garbage,       // `bytes` (default "GARBAGE" and 0xAE: no start of frame)
    unterminated,  // `bytes` (default 0xAD 0x00: a frame that never ends)
    trailing,      // the normal answer, then `bytes` (default a second frame 0xAD 0x00 0x07 0xAE)
    raw,           // `bytes` exactly as given
    silence,       // nothing at all
    hang_up,       // the port goes away: the program's reads and writes fail from then on
    count,         // not a reply: how many there are; new replies go above it
};

struct ReplyKind {
    Reply reply;
    std::string_view name;  // as a scenario names it
    // No frame ever ends and the port stays: the program's read waits out its whole time.
    bool read_times_out;
};

// Every reply a scenario can ask for, in the order the README lists them. `raw` is none of them:
// the code that adds such a fault gives its bytes.
inline constexpr std::array<ReplyKind, 6> REPLY_KINDS{{
    {Reply::refuse, "refuse", false},
    {Reply::garbage, "garbage", false},
    {Reply::unterminated, "unterminated", true},
    {Reply::trailing, "trailing", false},
    {Reply::silence, "silence", true},
    {Reply::hang_up, "hang_up", false},
}};

// Each reply but `raw` has exactly one row, under a name of its own.
constexpr bool reply_kinds_complete() {
    for (int value = 0; value < static_cast<int>(Reply::count); ++value) {
        const auto reply = static_cast<Reply>(value);
        int rows = 0;
        for (const ReplyKind& kind : REPLY_KINDS) {
            rows += kind.reply == reply ? 1 : 0;
        }
        if (rows != (reply == Reply::raw ? 0 : 1)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < REPLY_KINDS.size(); ++i) {
        for (std::size_t j = i + 1; j < REPLY_KINDS.size(); ++j) {
            if (REPLY_KINDS[i].name == REPLY_KINDS[j].name) {
                return false;
            }
        }
    }
    return true;
}
static_assert(reply_kinds_complete(), "every bootloader reply needs one row of its own");

// The reply a scenario names `name`; no value for a name that is none.
constexpr std::optional<Reply> reply_named(std::string_view name) {
    for (const ReplyKind& kind : REPLY_KINDS) {
        if (kind.name == name) {
            return kind.reply;
        }
    }
    return std::nullopt;
}

struct Fault {
    std::uint16_t code;  // the message code it applies to
    int nth = 1;         // the nth message with that code, from 1; 0 for every one
    Reply reply = Reply::refuse;
    std::optional<Bytes> bytes{};  // for garbage, unterminated, trailing and raw
};

}  // namespace sim
