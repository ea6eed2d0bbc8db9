#include "bootlink/link.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace bootlink {
namespace {

// Escapes are read arithmetically: 0xAC followed by c stands for 0xAC + c, up to 0xFF.
constexpr unsigned HIGHEST_ESCAPED = 0xFF - ESCAPE_BYTE;

[[noreturn]] void port_failure(const platform::SerialIoError& error) {
    platform::fail(std::string("ERROR: Bootloader port failure: ") + error.what());
}

// The three framing values are consecutive, so one subtraction and one comparison find them.
bool is_framing(std::uint8_t byte) {
    return static_cast<std::uint8_t>(byte - ESCAPE_BYTE) <= EOF_BYTE - ESCAPE_BYTE;
}

// ---------------------------------------------------------------------------------------------
// Frame codec
//
// A whole image goes through the codec, chunk by chunk. Each direction ends in a byte-at-a-time
// loop that alone gives the result; in front of it, block loops do the same work many bytes at a
// time and leave the rest to it: 64-byte blocks on processors that can expand and compress bytes
// under a mask (AVX-512 VBMI2, chosen at run time), then 16-byte blocks (SSE2). The output is
// sized before it is written (a frame exactly, a message to its frame's content and cut down at
// the end), so every loop writes through a plain pointer; block stores may run past the bytes
// they mean to write, and the loops keep enough room for that.

// How far a loop got: input bytes consumed, and where the next output byte goes.
struct Cursor {
    std::size_t at;
    std::uint8_t* out;
};

struct Count {
    std::size_t done;   // input bytes looked at
    std::size_t found;  // how many of them matched
};

#if defined(__x86_64__) && defined(__GNUC__)
#define BOOTLINK_WIDE_CODEC 1
#define BOOTLINK_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")))
constexpr std::size_t WIDE = 64;
// Where a masked form is used with every lane selected, the plain form would do the same; g++ 12
// warns that the plain form's unused lanes may be uninitialized.

bool wide_codec() {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
    return supported;
}

BOOTLINK_WIDE __m512i wide_splat(std::uint8_t byte) {
    return _mm512_set1_epi8(static_cast<char>(byte));
}

BOOTLINK_WIDE __mmask64 wide_framing(__m512i block) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(block, wide_splat(ESCAPE_BYTE)),
                                  wide_splat(EOF_BYTE - ESCAPE_BYTE));
}

BOOTLINK_WIDE Count count_framing_wide(const std::uint8_t* in, std::size_t size) {
    Count count{0, 0};
    for (; size - count.done >= WIDE; count.done += WIDE) {
        count.found += static_cast<std::size_t>(
            _mm_popcnt_u64(wide_framing(_mm512_loadu_si512(in + count.done))));
    }
    return count;
}

// Each half block of 32 input bytes becomes 32 to 64 output bytes in one expand: the value
// slots take the input bytes in order (framing values already lowered to their escaped form),
// the other slots get the escape byte.
BOOTLINK_WIDE Cursor encode_wide(const std::uint8_t* in, std::size_t size, Cursor cursor) {
    constexpr std::uint64_t EVEN = 0x5555555555555555U;
    constexpr std::uint64_t ODD = 0xAAAAAAAAAAAAAAAAU;
    // The output is at least one byte longer than the input still to read; with 96 bytes to
    // read, each half's 64-byte store stays inside it.
    while (size - cursor.at >= 96) {
        const __m512i block = _mm512_loadu_si512(in + cursor.at);
        const __mmask64 framing = wide_framing(block);
        const __m512i values = _mm512_mask_sub_epi8(block, framing, block, wide_splat(ESCAPE_BYTE));
        for (int half = 0; half < 2; ++half) {
            const auto escapes = static_cast<std::uint32_t>(framing >> (32 * half));
            // Two slots per input byte, the escape's slot first; absent escape slots removed.
            const std::uint64_t slots = _pdep_u64(escapes, EVEN) | ODD;
            const std::uint64_t value_slots = _pext_u64(ODD, slots);
            // The upper half moves down for the second expand.
            const __m512i source =
                half == 0 ? values : _mm512_maskz_shuffle_i64x2(0xFF, values, values, 0xEE);
            _mm512_storeu_si512(
                cursor.out, _mm512_mask_expand_epi8(wide_splat(ESCAPE_BYTE), value_slots, source));
            cursor.out += 32 + _mm_popcnt_u32(escapes);
        }
        cursor.at += WIDE;
    }
    return cursor;
}

// No value when an escape stands for a value above 0xFF.
BOOTLINK_WIDE std::optional<Cursor> decode_wide(const std::uint8_t* in, std::size_t size,
                                                Cursor cursor, const std::uint8_t* out_end) {
    while (size - cursor.at >= WIDE && static_cast<std::size_t>(out_end - cursor.out) >= WIDE) {
        const __m512i block = _mm512_loadu_si512(in + cursor.at);
        if (_mm512_cmpeq_epi8_mask(block, wide_splat(EOF_BYTE)) != 0) {
            break;  // the frame ends in this block
        }
        std::uint64_t escapes = _mm512_cmpeq_epi8_mask(block, wide_splat(ESCAPE_BYTE));
        if (escapes == 0x5555555555555555U) {
            // Thirty-two escapes in a row, the worst case: the escaped values are the odd bytes.
            const __m512i words = _mm512_srli_epi16(block, 8);
            if (_mm512_cmpgt_epu16_mask(words, _mm512_set1_epi16(HIGHEST_ESCAPED)) != 0) {
                return std::nullopt;
            }
            const __m256i bytes = _mm512_maskz_cvtepi16_epi8(
                0xFFFFFFFFU, _mm512_add_epi16(words, _mm512_set1_epi16(ESCAPE_BYTE)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(cursor.out), bytes);  // NOLINT
            cursor.out += WIDE / 2;
            cursor.at += WIDE;
            continue;
        }
        // An escape in the last lane has its value in the next block: it starts the next round.
        // A branch rather than arithmetic, so that the next load need not wait for this one.
        std::uint64_t lanes = ~std::uint64_t{0};
        if ((escapes >> 63U) != 0) {
            lanes >>= 1U;
            escapes &= lanes;
        }
        const std::uint64_t values = escapes << 1U;
        if (_mm512_mask_cmpgt_epu8_mask(
                values, block, wide_splat(static_cast<std::uint8_t>(HIGHEST_ESCAPED))) != 0) {
            return std::nullopt;
        }
        const __m512i decoded = _mm512_mask_add_epi8(block, values, block, wide_splat(ESCAPE_BYTE));
        const std::uint64_t keep = lanes & ~escapes;
        _mm512_storeu_si512(cursor.out, _mm512_maskz_compress_epi8(keep, decoded));
        cursor.out += _mm_popcnt_u64(keep);
        cursor.at += lanes == ~std::uint64_t{0} ? WIDE : WIDE - 1;
    }
    return cursor;
}
#endif

#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16;

__m128i load_block(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));  // NOLINT: unaligned load
}

void store_block(std::uint8_t* at, __m128i block) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);  // NOLINT: unaligned store
}

__m128i splat(std::uint8_t byte) {
    return _mm_set1_epi8(static_cast<char>(byte));
}

// 0xFF in every lane that holds a framing value, 0 elsewhere.
__m128i framing_lanes(__m128i block) {
    const __m128i offset = _mm_sub_epi8(block, splat(ESCAPE_BYTE));
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, splat(EOF_BYTE - ESCAPE_BYTE)), offset);
}

__m128i escape_lanes(__m128i block) {
    return _mm_cmpeq_epi8(block, splat(ESCAPE_BYTE));
}

unsigned lane_bits(__m128i lanes) {
    return static_cast<unsigned>(_mm_movemask_epi8(lanes));
}

// Counts on from `count` over whole blocks the lanes that `lanes_of` marks.
template <typename Lanes>
Count count_blocks(const std::uint8_t* in, std::size_t size, Count count, Lanes lanes_of) {
    while (size - count.done >= BLOCK) {
        // Each byte counter holds at most 255 before the counters are summed.
        const std::size_t batch = std::min<std::size_t>((size - count.done) / BLOCK, 255);
        __m128i counters = _mm_setzero_si128();
        for (std::size_t k = 0; k < batch; ++k, count.done += BLOCK) {
            counters = _mm_sub_epi8(counters, lanes_of(load_block(in + count.done)));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count.found += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                       static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    return count;
}

// Blocks without a framing value (nearly all of them in an image) are copied whole, and blocks
// made only of framing values, the worst case, are rewritten whole.
Cursor encode_blocks(const std::uint8_t* in, std::size_t size, Cursor cursor) {
    // The output is at least one byte longer than the input still to read, so a block store
    // stays inside it.
    while (size - cursor.at >= BLOCK) {
        const __m128i block = load_block(in + cursor.at);
        const unsigned framing = lane_bits(framing_lanes(block));
        if (framing == 0) {
            store_block(cursor.out, block);
            cursor.out += BLOCK;
            cursor.at += BLOCK;
        } else if (framing == 0xFFFFU) {
            const __m128i escaped = _mm_sub_epi8(block, splat(ESCAPE_BYTE));
            store_block(cursor.out, _mm_unpacklo_epi8(splat(ESCAPE_BYTE), escaped));
            store_block(cursor.out + BLOCK, _mm_unpackhi_epi8(splat(ESCAPE_BYTE), escaped));
            cursor.out += 2 * BLOCK;
            cursor.at += BLOCK;
        } else {
            // The plain bytes before the first framing value are stored with the block; what
            // was stored after them is written over from there on.
            store_block(cursor.out, block);
            const auto plain = static_cast<std::size_t>(__builtin_ctz(framing));
            cursor.out += plain;
            cursor.at += plain;
            *cursor.out++ = ESCAPE_BYTE;
            *cursor.out++ = static_cast<std::uint8_t>(in[cursor.at++] - ESCAPE_BYTE);
        }
    }
    return cursor;
}

// No value when an escape stands for a value above 0xFF.
std::optional<Cursor> decode_blocks(const std::uint8_t* in, std::size_t size, Cursor cursor,
                                    const std::uint8_t* out_end) {
    // Two blocks still to read: an escape found in the first has its value in reach. Blocks are
    // taken until one holds the end of the frame.
    while (size - cursor.at >= 2 * BLOCK &&
           static_cast<std::size_t>(out_end - cursor.out) >= BLOCK) {
        const __m128i block = load_block(in + cursor.at);
        if (lane_bits(_mm_cmpeq_epi8(block, splat(EOF_BYTE))) != 0) {
            break;  // the frame ends in this block
        }
        const unsigned escapes = lane_bits(escape_lanes(block));
        if (escapes == 0) {
            store_block(cursor.out, block);
            cursor.out += BLOCK;
            cursor.at += BLOCK;
        } else if (escapes == 0x5555U) {
            // Eight escapes in a row: the escaped values are the odd bytes.
            const __m128i values = _mm_srli_epi16(block, 8);
            if (lane_bits(_mm_cmpgt_epi16(
                    values, _mm_set1_epi16(static_cast<short>(HIGHEST_ESCAPED)))) != 0) {
                return std::nullopt;
            }
            const __m128i bytes =
                _mm_add_epi8(_mm_packus_epi16(values, values), splat(ESCAPE_BYTE));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cursor.out), bytes);  // NOLINT
            cursor.out += BLOCK / 2;
            cursor.at += BLOCK;
        } else {
            store_block(cursor.out, block);
            const auto plain = static_cast<std::size_t>(__builtin_ctz(escapes));
            cursor.out += plain;
            cursor.at += plain;
            // The value of an escape in the last lane is the next block's first byte, which may
            // end the frame instead.
            const std::uint8_t value = in[cursor.at + 1];
            if (value == EOF_BYTE) {
                break;
            }
            if (value > HIGHEST_ESCAPED) {
                return std::nullopt;
            }
            *cursor.out++ = static_cast<std::uint8_t>(ESCAPE_BYTE + value);
            cursor.at += 2;
        }
    }
    return cursor;
}
#endif

std::size_t count_framing(const std::uint8_t* in, std::size_t size) {
    Count count{0, 0};
#if defined(BOOTLINK_WIDE_CODEC)
    if (wide_codec()) {
        count = count_framing_wide(in, size);
    }
#endif
#if defined(__SSE2__)
    count = count_blocks(in, size, count, framing_lanes);
#endif
    for (; count.done < size; ++count.done) {
        count.found += is_framing(in[count.done]) ? 1 : 0;
    }
    return count.found;
}

}  // namespace

Bytes encode_msg(ByteView msg) {
    const std::uint8_t* const in = msg.data();
    const std::size_t size = msg.size();
    Bytes frame(size + count_framing(in, size) + 2);
    frame.front() = SOF_BYTE;
    Cursor cursor{0, frame.data() + 1};
#if defined(BOOTLINK_WIDE_CODEC)
    if (wide_codec()) {
        cursor = encode_wide(in, size, cursor);
    }
#endif
#if defined(__SSE2__)
    cursor = encode_blocks(in, size, cursor);
#endif
    for (; cursor.at < size; ++cursor.at) {
        const std::uint8_t byte = in[cursor.at];
        if (is_framing(byte)) {
            *cursor.out++ = ESCAPE_BYTE;
            *cursor.out++ = static_cast<std::uint8_t>(byte - ESCAPE_BYTE);
        } else {
            *cursor.out++ = byte;
        }
    }
    *cursor.out = EOF_BYTE;
    return frame;
}

std::optional<Bytes> try_decode_msg(ByteView input) {
    if (input.empty()) {
        return std::nullopt;  // and an empty view may hold no pointer for memchr to look at
    }
    const auto* const sof =
        static_cast<const std::uint8_t*>(std::memchr(input.data(), SOF_BYTE, input.size()));
    if (sof == nullptr) {
        return std::nullopt;
    }
    // The end is searched from the start of the input, not from the start of the frame: an end
    // before the start frames nothing.
    if (std::memchr(input.data(), EOF_BYTE, static_cast<std::size_t>(sof - input.data())) !=
        nullptr) {
        return Bytes{};
    }
    // The end is found while the content is decoded, in one pass. The message is never longer
    // than what follows the start; it is cut to its length at the end.
    const std::uint8_t* const in = sof + 1;
    const auto size = static_cast<std::size_t>(input.data() + input.size() - in);
    Bytes msg(size);
    std::optional<Cursor> cursor = Cursor{0, msg.data()};
#if defined(BOOTLINK_WIDE_CODEC) || defined(__SSE2__)
    const std::uint8_t* const out_end = msg.data() + msg.size();
#endif
#if defined(BOOTLINK_WIDE_CODEC)
    if (wide_codec()) {
        cursor = decode_wide(in, size, *cursor, out_end);
    }
#endif
#if defined(__SSE2__)
    if (cursor) {
        cursor = decode_blocks(in, size, *cursor, out_end);
    }
#endif
    if (!cursor) {
        return std::nullopt;
    }
    // Every escape above was taken whole, so the rest starts outside an escape.
    bool escaped = false;
    for (; cursor->at < size; ++cursor->at) {
        const std::uint8_t byte = in[cursor->at];
        if (byte == EOF_BYTE) {
            // An escape cut off by the end of the frame is dropped.
            msg.resize(static_cast<std::size_t>(cursor->out - msg.data()));
            return msg;
        }
        if (escaped) {
            if (byte > HIGHEST_ESCAPED) {
                return std::nullopt;
            }
            *cursor->out++ = static_cast<std::uint8_t>(ESCAPE_BYTE + byte);
            escaped = false;
        } else if (byte == ESCAPE_BYTE) {
            escaped = true;
        } else {
            *cursor->out++ = byte;
        }
    }
    return std::nullopt;  // the frame never ends
}

Bytes decode_msg(ByteView input) {
    auto msg = try_decode_msg(input);
    if (!msg) {
        platform::fail("ERROR: Invalid message " + byte_literal(input));
    }
    return std::move(*msg);
}

std::string byte_literal(ByteView bytes) {
    const bool has_apostrophe = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
    const bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
    const char quote = has_apostrophe && !has_double ? '"' : '\'';
    std::string text = "b";
    text += quote;
    for (const std::uint8_t byte : bytes) {
        if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(byte));
            text += hex;
        } else {
            text += static_cast<char>(byte);
        }
    }
    text += quote;
    return text;
}

void discard_pending_input(platform::SerialPort& s) {
    try {
        s.discard_input();
    } catch (const platform::SerialIoError& error) {
        port_failure(error);
    }
}

Bytes send_msg_and_expect_ack(platform::SerialPort& s, ByteView msg) {
    Bytes raw;
    try {
        s.write_all(encode_msg(msg));
        raw = s.read_until(EOF_BYTE, platform::bootloader_read_timeout());
    } catch (const platform::SerialIoError& error) {
        port_failure(error);
    }
    const Bytes response = decode_msg(raw);
    if (response.empty() || response.front() != RSP_ACK) {
        platform::fail("ERROR: Invalid response " + byte_literal(response));
    }
    return {response.begin() + 1, response.end()};
}

platform::SerialPort open_comport(const std::string& thecomport) {
    for (int attempts_left = 10; attempts_left >= 0; --attempts_left) {
        try {
            return platform::SerialPort::open(thecomport);
        } catch (const platform::SerialOpenError&) {
            // A unit that has just rebooted may not have its port ready yet: wait and try again.
        }
        platform::clock().sleep(2);
    }
    platform::fail("ERROR: Couldn't open BL comport");
}

}  // namespace bootlink
