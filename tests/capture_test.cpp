// The capture format: digests, hexadecimal, text fields, and reading a capture line by line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/format.hpp"
#include "capture/hex.hpp"
#include "capture/sha256.hpp"
#include "platform/files.hpp"

namespace {

using capture::Json;

// The view borrows the string's bytes without copying them, so the string must outlive it. The
// length comes from size(), so a zero byte inside the text counts like any other.
ByteView view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};  // NOLINT
}

// One message with its expected digest in lower-case hexadecimal. The name becomes the suffix of
// the generated test's name, so it must be unique in the table and hold just letters, digits and
// underscores.
struct DigestCase {
    const char* name;
    std::string message;
    const char* digest;
};

class Digests : public testing::TestWithParam<DigestCase> {};

// Lengths around the 56-byte point where the length field no longer fits the last block.
INSTANTIATE_TEST_SUITE_P(
    Sha256, Digests,
    testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"fifty_five", std::string(55, 'a'),
                   "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        DigestCase{"fifty_six", std::string(56, 'a'),
                   "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        DigestCase{"one_block", std::string(64, 'a'),
                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"million", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return info.param.name; });

// Checks the one-call digest first, then feeds the same message to the incremental hash and
// expects the same value. For the empty message the loop below does not run, so finish() without a
// single update() has to give the digest of nothing.
TEST_P(Digests, WholeAndInPiecesAlike) {
    EXPECT_EQ(capture::sha256_hex(view(GetParam().message)), GetParam().digest);
    // Pieces of odd sizes cross the block boundaries at every offset.
    capture::Sha256 hash;
    const ByteView all = view(GetParam().message);
    // Piece sizes run 1, 2, ... 97 and then start again at 1, because 97 % 97 + 1 is 1. The
    // position advances by the size just used before that size changes. With 64 bytes, the pieces
    // 1 to 10 cover 55 and the eleventh is trimmed from 11 to 9.
    for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece % 97 + 1) {
        // The min() trims the last piece: a subspan reaching past the end of the view is undefined
        // behaviour.
        hash.update(all.subspan(at, std::min(piece, all.size() - at)));
    }
    EXPECT_EQ(to_hex(hash.finish()), GetParam().digest);
}

// Varied bytes over many blocks, fed in pieces of varied sizes: a block taken in the wrong order,
// or a piece's tail lost at a block boundary, changes the digest. (Repeated bytes cannot show
// either.)
TEST(Sha256Pieces, VariedBytesInVariedPiecesGiveTheOneCallDigest) {
    Bytes message(1000);
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Since 131 is odd, any 256 bytes in a row within one value of i >> 8 are all different.
        // The term with i >> 8 shifts each following run of 256 by 7 so that runs do not repeat:
        // byte 0 is 5, byte 256 is 12.
        message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8U) * 7 + 5);
    }
    const std::string digest = "b158a5db7fb784a27e421dde6e94b8d00d5a739592e4d6975c9e3bd551b04922";
    // An assertion, not an expectation: if the one-call digest is already wrong, comparing the
    // pieces with it would say nothing about how they are joined.
    ASSERT_EQ(capture::sha256_hex(message), digest);
    // The sizes aim at different states of a 64-byte block. 1 then 63 fills a block exactly, 65
    // leaves one byte over, and 128 arrives while bytes are still waiting. {64} leaves nothing
    // waiting between updates until the final 40 bytes, and {999, 1} ends with a lone byte. Each
    // list is repeated from its start until the 1000 bytes are used up.
    const std::vector<std::vector<std::size_t>> piece_sizes = {
        {1, 63, 64, 65, 3, 128, 7}, {64}, {200, 1}, {55, 9, 119}, {999, 1}};
    for (const auto& sizes : piece_sizes) {
        capture::Sha256 hash;
        const ByteView all(message);
        // The comma expression adds sizes[i] before i moves on, so the position advances by the
        // piece just hashed. Swapping the two steps would skip or repeat bytes.
        for (std::size_t at = 0, i = 0; at < all.size();
             at += sizes[i], i = (i + 1) % sizes.size()) {
            hash.update(all.subspan(at, std::min(sizes[i], all.size() - at)));
        }
        // The list of sizes is printed on failure, since all five lists share the one expected
        // digest.
        EXPECT_EQ(to_hex(hash.finish()), digest) << testing::PrintToString(sizes);
    }
}

// Encoding and decoding are checked against each other over all 256 byte values, then the decoder
// alone on input that the encoder is not the source of.
TEST(Hex, RoundTripsEveryByteAndRefusesWhatIsNoPair) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(capture::from_hex(to_hex(all)), all);
    // Upper and lower case digits are both read, even mixed in one string.
    EXPECT_EQ(capture::from_hex("ABcd"), (Bytes{0xAB, 0xCD}));
    // "a" and "abc" have an odd length. The other three have an even length and fail on a
    // character instead: 'g', a leading blank and the 'x' of a prefix, which number parsers such
    // as strtoul would let through.
    for (const char* bad : {"a", "abc", "0g", " 0", "0x00"}) {
        EXPECT_FALSE(capture::from_hex(bad)) << bad;
    }
}

TEST(TextFields, Utf8StaysAStringOtherBytesBecomeHex) {
    // C3 A9 is a valid two-byte UTF-8 sequence, so the text is kept as a plain JSON string.
    EXPECT_EQ(capture::text_value("SN\xC3\xA9"), Json("SN\xC3\xA9"));
    // FF cannot occur anywhere in UTF-8, so the whole text, not just the odd byte, turns into
    // hexadecimal: 53 4e ff.
    const Json odd = capture::text_value("SN\xFF");
    EXPECT_EQ(odd, Json({{"hex", "534eff"}}));
    // text_of() takes both forms back to the original bytes, so a reader need not know which one
    // was written.
    EXPECT_EQ(capture::text_of(odd), "SN\xFF");
    EXPECT_EQ(capture::text_of(Json("plain")), "plain");
}

TEST(WriteData, ShortWritesWholeLongOnesAsLengthDigestAndHead) {
    Json at_limit;
    // A write of exactly LONG_WRITE_BYTES still counts as short; the limit itself belongs to the
    // whole form.
    capture::put_write_data(at_limit, Bytes(capture::LONG_WRITE_BYTES, 0x11));
    // Two hexadecimal digits for each byte, so nothing was left out.
    EXPECT_EQ(at_limit.at("data").get<std::string>().size(), 2 * capture::LONG_WRITE_BYTES);
    EXPECT_FALSE(at_limit.contains("sha256"));

    // One byte more than the limit is the shortest write that is stored in the summarised form.
    Bytes long_write(capture::LONG_WRITE_BYTES + 1);
    for (std::size_t i = 0; i < long_write.size(); ++i) {
        // Varied bytes let the check of "head" tell the start of the write from some other stretch
        // of it, which equal bytes could not.
        long_write[i] = static_cast<std::uint8_t>(i * 7);
    }
    Json args;
    capture::put_write_data(args, long_write);
    EXPECT_FALSE(args.contains("data"));
    EXPECT_EQ(args.at("length"), long_write.size());
    EXPECT_EQ(args.at("sha256"), capture::sha256_hex(long_write));
    // first() requires that LONG_WRITE_HEAD_BYTES is no larger than the write, here
    // LONG_WRITE_BYTES + 1. Keep that relation if either constant changes.
    EXPECT_EQ(args.at("head"), to_hex(ByteView(long_write).first(capture::LONG_WRITE_HEAD_BYTES)));
}

// A header with every member that these tests read back filled in. One argument holds a byte that
// is not UTF-8 and the config holds CR LF line ends, so a round trip has to preserve text that
// JSON cannot carry as it stands. The firmware digest has the right shape but belongs to no real
// data.
capture::Header sample_header() {
    capture::Header header;
    header.version = "1.3";
    header.host = "windows";
    header.build = "1.4";
    header.revision = "3f2a9c1b7d04-dirty";
    header.os = "Windows";
    header.os_release = "10.0.19045";
    header.program = "dravik-fwupdate.exe";
    header.args = {"--update-by-serial", "SN\xFF"};
    header.config = "DRAVIK_FW_TS:6512AB34\r\nSOLMERE_FW_TS:650F0C11\r\n";
    header.firmware = {{"KOLU_FW_6512AB34.fw", 100032, std::string(64, 'a')}};
    header.read_timeout_seconds = 0.5;
    return header;
}

// Puts a line end after every line, the last included, as header_line() and event_line() return
// their text without one. The tests of cut captures count on that final line end when they work
// out how much to remove.
std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const auto& line : all) {
        text += line + "\n";
    }
    return text;
}

TEST(ReadCapture, HeaderAndEventsComeBackAsWritten) {
    // A header, two ordinary events and the end record. The times are exact binary fractions, and
    // the last is written as 1.0, which the search for the end record further down relies on.
    const std::string text = lines(
        {capture::header_line(sample_header()),
         capture::event_line(0.25, "hid_open_path", {{"path", "/dev/hidraw3"}}, {{"dev", 1}}),
         capture::event_line(0.5, "serial_read",
                             {{"port", 1}, {"end", 174}, {"timeout", 60.0}, {"max_bytes", 65536}},
                             {{"error", "Input/output error"}}),
         capture::event_line(1.0, "end", {{"status", 255}}, Json::object())});
    const capture::Capture read = capture::parse_capture(text, "c.jsonl");
    EXPECT_EQ(read.header.host, "windows");
    EXPECT_EQ(read.header.build, "1.4");
    EXPECT_EQ(read.header.revision, "3f2a9c1b7d04-dirty");
    EXPECT_EQ(read.header.os, "Windows");
    EXPECT_EQ(read.header.os_release, "10.0.19045");
    EXPECT_EQ(read.header.program, "dravik-fwupdate.exe");
    // Compared with a fresh sample_header(), so the argument with the FF byte must come back as
    // the same bytes.
    EXPECT_EQ(read.header.args, sample_header().args);
    EXPECT_EQ(read.header.config, sample_header().config);
    // Stops the test here if the list is empty, because indexing it below would then be undefined
    // behaviour.
    ASSERT_EQ(read.header.firmware.size(), 1U);
    EXPECT_EQ(read.header.firmware[0].size, 100032U);
    EXPECT_EQ(read.header.read_timeout_seconds, 0.5);
    ASSERT_EQ(read.events.size(), 3U);
    EXPECT_EQ(read.events[0].call, "hid_open_path");
    EXPECT_EQ(read.events[0].line, 2U);
    // A failed call is recorded as an "error" member in place of its usual result, and is read
    // back unchanged.
    EXPECT_EQ(read.events[1].result, Json({{"error", "Input/output error"}}));
    // Set by the "end" event, which is also kept in the list as the third event.
    EXPECT_TRUE(read.ended);

    // Without its end record the capture is one of a run that was cut off.
    const std::string cut = text.substr(0, text.rfind("{\"t\":1.0"));
    // The cut falls exactly between two lines. The capture is then not ended, yet no line is
    // broken, so cut_line stays empty.
    EXPECT_FALSE(capture::parse_capture(cut, "c.jsonl").ended);
    EXPECT_EQ(capture::parse_capture(cut, "c.jsonl").cut_line, std::nullopt);
}

// Captures from before the build and its host were recorded read as they always did, with those
// members empty.
TEST(ReadCapture, AHeaderWithoutTheBuildAndTheSystemStillReads) {
    // The header is spelled out by hand because header_line() on today's structure is not what
    // wrote such a capture. It lacks "build", "revision", "os" and "os_release".
    const std::string text =
        R"({"capture":"dravik-fwupdate","format":1,"version":"1.3","host":"linux","program":"p","args":[],"config":null,"firmware":[],"read_timeout":60})"
        "\n";
    const capture::Capture read = capture::parse_capture(text, "old.jsonl");
    EXPECT_EQ(read.header.host, "linux");
    const std::vector<std::string> who = {read.header.build, read.header.revision, read.header.os,
                                          read.header.os_release};
    // Four empty strings: a missing member is read as empty text, not refused.
    EXPECT_EQ(who, std::vector<std::string>(4));
}

// A run killed, or a disk filled, while a line was being written leaves that line unfinished and
// without its line end: the capture ends with the event before it. A last line that lost only
// its line end is whole.
TEST(ReadCapture, ALastLineCutOffInTheMiddleEndsTheCapture) {
    const std::string text =
        lines({capture::header_line(sample_header()),
               capture::event_line(0.25, "hid_open_path", {{"path", "p"}}, {{"dev", 1}}),
               capture::event_line(1.0, "end", {{"status", 0}}, Json::object())});
    // The offset where the end record starts. The search needs "t" to be the first member and 1.0
    // to keep its decimal point.
    const std::size_t last = text.rfind("{\"t\":1.0");
    // Three cuts inside the end record: just its opening brace, then 20 characters, which stop at
    // {"t":1.0,"call":"end before the closing quote, and lastly all of it but the closing brace
    // and the line end, hence the 2.
    for (const std::size_t kept : {std::size_t{1}, std::size_t{20}, text.size() - last - 2}) {
        const capture::Capture read =
            capture::parse_capture(text.substr(0, last + kept), "c.jsonl");
        ASSERT_EQ(read.events.size(), 1U) << kept;
        EXPECT_FALSE(read.ended);
        EXPECT_EQ(read.cut_line, 3U);
    }
    // Drops the line end alone. The record is complete JSON, so it counts as an event and ends the
    // run.
    const capture::Capture whole =
        capture::parse_capture(text.substr(0, text.size() - 1), "c.jsonl");
    EXPECT_EQ(whole.events.size(), 2U);
    EXPECT_TRUE(whole.ended);
    EXPECT_EQ(whole.cut_line, std::nullopt);
}

// A capture that must be refused, with the exact message expected. The reason starts with the
// number of the offending line, and the name serves as the test's suffix.
struct BadCapture {
    const char* name;
    std::string text;
    const char* reason;  // the whole message after "bad.jsonl:"
};

class BadCaptures : public testing::TestWithParam<BadCapture> {};

const std::string HEADER = capture::header_line(sample_header()) + "\n";
// A complete, valid event line. Alone it serves as a capture with no header, and after other lines
// it shows that an error there is not excused as a cut last line.
const std::string OPEN_EVENT =
    R"({"t":0.1,"call":"hid_open_path","args":{"path":"p"},"result":{"dev":1}})"
    "\n";

// Columns count from 1 at the start of the line. A wrong digit is reported at its own place: in
// bad_hex the 'g' is character 68. An odd length is reported at the first digit of the string,
// character 99 in odd_hex_in_result. The unknown_version header lacks other members too, so its
// message shows that the version is judged before them. Broken lines here end with a line end,
// except in cut_mid_header, where even an unfinished last line is refused because no header
// remains.
INSTANTIATE_TEST_SUITE_P(
    ReadCapture, BadCaptures,
    testing::Values(
        BadCapture{"empty", "", "1: empty, no header"},
        BadCapture{"not_json", "{\"capture\":\n", "1: not JSON"},
        BadCapture{"no_header", OPEN_EVENT, "1: not a capture header"},
        BadCapture{"unknown_version",
                   R"({"capture":"dravik-fwupdate","format":2})"
                   "\n",
                   "1: unknown format version 2"},
        BadCapture{"header_without_host",
                   R"({"capture":"dravik-fwupdate","format":1,"version":"1.3"})"
                   "\n",
                   "1: no \"host\""},
        BadCapture{"event_not_json", HEADER + OPEN_EVENT + "{\"t\":0.2,\n", "3: not JSON"},
        BadCapture{"unknown_call",
                   HEADER + R"({"t":0.1,"call":"hid_write","args":{},"result":{}})"
                            "\n",
                   "2: unknown call \"hid_write\""},
        BadCapture{
            "bad_hex",
            HEADER +
                R"({"t":0.1,"call":"hid_send_feature_report","args":{"dev":1,"data":"0g"},"result":{"ret":1}})"
                "\n",
            "2: bad arguments of hid_send_feature_report: \"data\": not a hexadecimal digit 'g' at "
            "column 68"},
        BadCapture{
            "odd_hex_in_result",
            HEADER +
                R"({"t":0.1,"call":"hid_get_feature_report","args":{"dev":1,"data":"0100"},"result":{"ret":2,"data":"010"}})"
                "\n",
            "2: bad result of hid_get_feature_report: \"data\": odd number of hex digits (3) at "
            "column 99"},
        BadCapture{"odd_hex_text",
                   HEADER + R"({"t":0.1,"call":"line","args":{"text":{"hex":"abc"}},"result":{}})"
                            "\n",
                   "2: bad arguments of line: \"text\": \"hex\": odd number of hex digits (3) at "
                   "column 47"},
        BadCapture{
            "result_of_another_call",
            HEADER + R"({"t":0.1,"call":"serial_open","args":{"device":"COM3"},"result":{"ret":0}})"
                     "\n",
            "2: bad result of serial_open: members {port} or {error} expected, not {\"ret\":0}"},
        BadCapture{
            "id_out_of_range",
            HEADER +
                R"({"t":0.1,"call":"hid_enumerate","args":{"vendor_id":70000,"product_id":1},"result":{"devices":[]}})"
                "\n",
            "2: bad arguments of hid_enumerate: \"vendor_id\": 70000 is not a whole number from 0 "
            "to 65535"},
        BadCapture{
            "device_without_members",
            HEADER +
                R"({"t":0.1,"call":"hid_enumerate","args":{"vendor_id":1,"product_id":1},"result":{"devices":[{"path":"p"}]}})"
                "\n",
            "2: bad result of hid_enumerate: \"devices\": item 1: members {path, vendor_id, "
            "product_id, serial_number, release_number, manufacturer_string, product_string, "
            "usage_page, usage, interface_number, bus_type} expected, not {\"path\":\"p\"}"},
        BadCapture{"time_not_a_number",
                   HEADER + R"({"t":"x","call":"hid_init","args":{},"result":{"ret":0}})"
                            "\n",
                   "2: \"t\" is not a number: \"x\""},
        BadCapture{"member_of_no_event",
                   HEADER + R"({"t":0,"call":"hid_init","args":{},"result":{"ret":0},"x":1})"
                            "\n",
                   "2: unknown member \"x\": an event is {\"t\", \"call\", \"args\", \"result\"}"},
        BadCapture{
            "host_unknown",
            R"({"capture":"dravik-fwupdate","format":1,"version":"1.3","host":"mac","program":"p","args":[],"config":null,"firmware":[],"read_timeout":60})"
            "\n",
            "1: malformed header: \"host\": \"mac\" is not \"linux\" or \"windows\""},
        BadCapture{
            "build_not_text",
            R"({"capture":"dravik-fwupdate","format":1,"version":"1.3","host":"linux","build":13,"program":"p","args":[],"config":null,"firmware":[],"read_timeout":60})"
            "\n",
            "1: malformed header: \"build\": 13 is not a string"},
        BadCapture{
            "os_release_not_text",
            R"({"capture":"dravik-fwupdate","format":1,"version":"1.3","host":"linux","os_release":null,"program":"p","args":[],"config":null,"firmware":[],"read_timeout":60})"
            "\n",
            "1: malformed header: \"os_release\": null is not a string"},
        BadCapture{"no_time",
                   HEADER + R"({"call":"hid_init","args":{},"result":{"ret":0}})"
                            "\n",
                   "2: no \"t\""},
        BadCapture{"cut_mid_header", HEADER.substr(0, 30),
                   "1: cut off in the middle of the header"},
        // Only the last line can have been cut off by a run that stopped while writing it.
        BadCapture{"broken_line_before_the_last",
                   HEADER + OPEN_EVENT.substr(0, 30) + "\n" + OPEN_EVENT, "2: not JSON"},
        BadCapture{"after_the_end",
                   HEADER +
                       R"({"t":0.1,"call":"end","args":{"status":0},"result":{}})"
                       "\n" +
                       OPEN_EVENT,
                   "3: more after the end of the run"}),
    [](const auto& info) { return info.param.name; });

// A digest is 64 hexadecimal digits, in the header's firmware list and in a long write alike.
TEST(ReadCapture, DigestsAreSixtyFourHexadecimalDigits) {
    const std::string good(64, 'a');
    struct Case {
        std::string digest;
        bool accepted;
    };
    // 62 and 66 digits are even, so a check for whole pairs alone would let them pass. 63 digits
    // plus a 'g' has the right length and fails on the character.
    for (const Case& c : {Case{good, true}, Case{std::string(63, 'a'), false},
                          Case{std::string(62, 'a'), false}, Case{std::string(66, 'a'), false},
                          Case{std::string(63, 'a') + "g", false}, Case{"", false}}) {
        capture::Header header = sample_header();
        header.firmware = {{"KOLU_FW_6512AB34.fw", 10, c.digest}};
        const std::string in_header = capture::header_line(header) + "\n";
        // Apart from the digest, the write is well formed, which the accepted case proves. A
        // refusal in the other cases can therefore come just from "sha256".
        Json args = {{"port", 1}, {"length", 5000}, {"sha256", c.digest}, {"head", "ad"}};
        const std::string in_write =
            HEADER + capture::event_line(0.1, "serial_write", args, Json::object()) + "\n";
        // Each digest is tried in both places, so the two checks cannot drift apart.
        for (const std::string& text : {in_header, in_write}) {
            if (c.accepted) {
                EXPECT_NO_THROW((void)capture::parse_capture(text, "c.jsonl")) << c.digest;
            } else {
                EXPECT_THROW((void)capture::parse_capture(text, "c.jsonl"), capture::CaptureError)
                    << c.digest;
            }
        }
    }
}

// A device of a hid_enumerate result, every member present.
Json listed_device() {
    // Null stands in for the three strings and the bus type, and tests below expect such a device
    // to be accepted. A test that changes one member can thus blame a refusal on that member.
    return {{"path", "p"},
            {"vendor_id", 1},
            {"product_id", 2},
            {"serial_number", nullptr},
            {"release_number", 3},
            {"manufacturer_string", nullptr},
            {"product_string", nullptr},
            {"usage_page", 4},
            {"usage", 5},
            {"interface_number", 0},
            {"bus_type", nullptr}};
}

// A USB id is 16 bits: the highest, 65535, is read, and one more is refused, in a call's
// arguments and in a listed device alike.
TEST(ReadCapture, IdsAreSixteenBits) {
    // Two ids, two members and two places make eight captures, each with a single id at or just
    // over the limit.
    for (const auto& [id, accepted] : {std::pair{65535, true}, std::pair{65536, false}}) {
        for (const char* member : {"vendor_id", "product_id"}) {
            Json args = {{"vendor_id", 1}, {"product_id", 2}};
            args[member] = id;
            Json device = listed_device();
            device[member] = id;
            // The first pair puts the id in the arguments with an empty device list; the second
            // puts it in the listed device with ordinary arguments. With both in one capture, a
            // refusal would not show which place was checked.
            for (const auto& [call_args, devices] :
                 {std::pair{args, Json::array()},
                  std::pair{Json{{"vendor_id", 1}, {"product_id", 2}}, Json::array({device})}}) {
                const std::string event =
                    capture::event_line(0.1, "hid_enumerate", call_args, {{"devices", devices}});
                const std::string text = HEADER + event + "\n";
                if (accepted) {
                    EXPECT_NO_THROW((void)capture::parse_capture(text, "c.jsonl")) << event;
                } else {
                    EXPECT_THROW((void)capture::parse_capture(text, "c.jsonl"),
                                 capture::CaptureError)
                        << event;
                }
            }
        }
    }
}

// An event's time keeps its microseconds, as the run measured it.
TEST(WriteEvent, TimesKeepTheirMicroseconds) {
    // 125 microseconds past two seconds: rounding to milliseconds would lose them.
    const std::string line =
        capture::event_line(2.000125, "hid_init", Json::object(), {{"ret", 0}});
    // The whole line is compared, so this also fixes the order of the members and the absence of
    // blanks. The searches for {"t":1.0 in the tests above depend on that order.
    EXPECT_EQ(line, R"({"t":2.000125,"call":"hid_init","args":{},"result":{"ret":0}})");
    const capture::Capture read = capture::parse_capture(HEADER + line + "\n", "c.jsonl");
    ASSERT_EQ(read.events.size(), 1U);
    EXPECT_DOUBLE_EQ(read.events[0].t, 2.000125);
}

// The HID library's version in hid_load, and a device's bus_type, which a library whose structure
// has none records as null. A capture from before the version was recorded reads as well.
TEST(ReadCapture, LibraryVersionAndBusTypeForms) {
    // Wraps one event in a complete capture, so each case differs from the others just in the
    // call, its arguments and its result.
    const auto event = [](const char* call, const Json& args, const Json& result) {
        return HEADER + capture::event_line(0.1, call, args, result) + "\n";
    };
    const Json device = listed_device();
    const Json enumerate_args = {{"vendor_id", 1}, {"product_id", 2}};
    struct Case {
        std::string text;
        bool accepted;
    };
    // Copies of the device, so that the original with its null bus type stays available as a case
    // of its own.
    Json device_usb = device;
    device_usb["bus_type"] = 1;
    Json device_text_bus = device;
    device_text_bus["bus_type"] = "usb";
    // The version may be missing, but if present it must be text, and "0.13" with two parts is
    // refused where "0.13.1" is read. The bus type may be null or a number, but not text.
    for (const Case& c : {
             Case{event("hid_load", Json::object(), {{"loaded", true}}), true},
             Case{event("hid_load", Json::object(), {{"loaded", true}, {"version", "0.13.1"}}),
                  true},
             Case{event("hid_load", Json::object(), {{"loaded", true}, {"version", "0.13"}}),
                  false},
             Case{event("hid_load", Json::object(), {{"loaded", true}, {"version", 13}}), false},
             Case{event("hid_enumerate", enumerate_args, {{"devices", Json::array({device})}}),
                  true},
             Case{event("hid_enumerate", enumerate_args, {{"devices", Json::array({device_usb})}}),
                  true},
             Case{event("hid_enumerate", enumerate_args,
                        {{"devices", Json::array({device_text_bus})}}),
                  false},
         }) {
        if (c.accepted) {
            EXPECT_NO_THROW((void)capture::parse_capture(c.text, "c.jsonl")) << c.text;
        } else {
            EXPECT_THROW((void)capture::parse_capture(c.text, "c.jsonl"), capture::CaptureError)
                << c.text;
        }
    }
}

// Runs for each entry of the BadCaptures table. An exception of another type is not caught here,
// and GoogleTest reports it as a failure.
TEST_P(BadCaptures, OneLineNamingTheFileAndTheLine) {
    try {
        (void)capture::parse_capture(GetParam().text, "bad.jsonl");
        FAIL() << "accepted";
    } catch (const capture::CaptureError& error) {
        // Equality, not a search within the message: added text, a second line or a wrong line
        // number fails the test.
        EXPECT_EQ(std::string(error.what()), std::string("bad.jsonl:") + GetParam().reason);
    }
}

// The table of calls in docs/captures.md holds every call that the reader knows, each with the
// members of its arguments and of its result (a listed device's and port's among them), and no
// other.
TEST(ReadCapture, TheDocumentedTableOfCallsIsTheReaders) {
    // The document is read from the source tree while the test runs, so the directory compiled in
    // as DRAVIK_SOURCE_DIR must still exist then.
    const auto readme = platform::read_whole_file(
        (std::filesystem::path(DRAVIK_SOURCE_DIR) / "docs" / "captures.md").string());
    ASSERT_TRUE(readme);
    // The heading is matched to the letter, blanks included, so rewording or realigning it in the
    // document fails the assertion below.
    const std::size_t table = readme->find("\n| Call | Arguments | Result |\n|---|---|---|\n");
    ASSERT_NE(table, std::string::npos);
    // The names in backticks of one cell.
    const auto names = [](const std::string& cell) {
        std::vector<std::string> found;
        // Takes backticks in pairs. In "`a`, `b`" the first pair is at 0 and 2 and gives a; the
        // search goes on from 3 and finds the next pair at 5 and 7. A backtick without a partner
        // ends the search.
        for (std::size_t at = cell.find('`'); at != std::string::npos;) {
            const std::size_t end = cell.find('`', at + 1);
            if (end == std::string::npos) {
                break;
            }
            found.push_back(cell.substr(at + 1, end - at - 1));
            at = cell.find('`', end + 1);
        }
        return found;
    };
    using Members = std::pair<std::set<std::string>, std::set<std::string>>;
    // Maps a call to its argument names and its result names. As these are sets, neither their
    // order in a cell nor a repeated name matters.
    std::map<std::string, Members> in_readme;
    // The separator row is 14 characters with its line end, so reading starts at the first row of
    // calls.
    std::istringstream rows(readme->substr(readme->find("|---|---|---|\n", table) + 14));
    // The table ends at the first line that does not start with a bar, such as a blank one.
    for (std::string row; std::getline(rows, row) && row.starts_with("|");) {
        std::vector<std::string> cells;
        // Without its leading bar a row splits into exactly its cells: "| a | b | c |" gives
        // three, since nothing follows the last bar. With the bar kept, an empty cell would come
        // first and shift the others.
        std::istringstream split(row.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) {
            cells.push_back(cell);
        }
        // A bar inside a cell would also split it, and is caught here before cells are read by
        // index.
        ASSERT_EQ(cells.size(), 3U) << row;
        const auto args = names(cells[1]);
        auto result = names(cells[2]);
        // Quoted values ("0.13.1") are examples, not members.
        std::erase_if(result, [](const std::string& name) { return name.starts_with("\""); });
        // One row may name several calls, which then share its members. If a call appears in two
        // rows, the later row replaces the earlier.
        for (const std::string& call : names(cells[0])) {
            in_readme[call] = {{args.begin(), args.end()}, {result.begin(), result.end()}};
        }
    }
    std::map<std::string, Members> in_reader;
    for (const capture::CallMembers& call : capture::call_members()) {
        in_reader[call.call] = {call.args, call.result};
    }
    // Comparing the whole maps catches a difference on either side: a call or member that is
    // documented but unknown to the reader, and one that is known but undocumented.
    EXPECT_EQ(in_readme, in_reader);
}

}  // namespace
