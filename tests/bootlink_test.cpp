// The bootloader link: frame codec, byte literals, the acknowledged exchange and port opening
// against simulated bootloaders on pseudo-terminals, the information query and port recognition.
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot_sim.hpp"
#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"

using bootlink::MESSAGE_FW_BEGIN;
using bootlink::MESSAGE_FW_DATA;
using bootlink::MESSAGE_FW_END;
using bootlink::MESSAGE_INFO;
using bootlink::MESSAGE_RESET;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The line of the failure that `act` throws; no value when it throws none.
template <typename Act>
std::optional<std::string> failure_line(Act act) {
    // Only unit::Failed is turned into a value. Another exception type passes through the helper,
    // so the test fails on it instead of comparing it with an expected line.
    try {
        act();
    } catch (const unit::Failed& failed) {
        return failed.failure().line;
    }
    return std::nullopt;
}

// The information in an answer; no value for a failure.
std::optional<bootlink::BootloaderInfo> info_in(const bootlink::InfoAnswer& answer) {
    // The answer is a variant, and get_if gives a null pointer when it holds another alternative.
    // The information is copied out, so the result does not depend on how long the answer lives.
    if (const auto* info = std::get_if<bootlink::BootloaderInfo>(&answer)) {
        return *info;
    }
    return std::nullopt;
}

// The overload for a caller that already holds an optional. It lets the tests wrap
// get_info_from_bootloader and parse_info_payload in the same call although the two return
// different types.
std::optional<bootlink::BootloaderInfo> info_in(std::optional<bootlink::BootloaderInfo> info) {
    return info;
}

// A string literal passed here ends at its first zero byte, because string_view measures it that
// way. Fields with zeros inside are therefore put together from a text part and a braced byte
// list.
Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Joins the parts in the order given; empty parts add nothing, which lets request() pass its
// default empty rest.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// Codec

struct FramePair {
    // One message and its exact wire form. The pair is checked in both directions, so it must be
    // the form the encoder itself produces; forms that are merely accepted on reading belong in
    // DecodeCase.
    const char* name;
    Bytes msg;
    Bytes frame;
};

class FrameCodec : public testing::TestWithParam<FramePair> {};

TEST_P(FrameCodec, EncodesAndDecodesBack) {
    EXPECT_EQ(bootlink::encode_msg(GetParam().msg), GetParam().frame);
    EXPECT_EQ(bootlink::try_decode_msg(GetParam().frame), GetParam().msg);
}

// A frame is 0xAD, the escaped message, then 0xAE. The three values 0xAC to 0xAE inside a message
// are sent as 0xAC followed by their distance from 0xAC, so 0xAE becomes AC 02. The neighbours
// 0xAB and 0xAF pin both ends of that range.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameCodec,
    testing::Values(FramePair{"empty", {}, {0xAD, 0xAE}},
                    FramePair{"info_request", {0x33, 0x12}, {0xAD, 0x33, 0x12, 0xAE}},
                    FramePair{"every_escape",
                              {0xAC, 0xAD, 0xAE},
                              {0xAD, 0xAC, 0x00, 0xAC, 0x01, 0xAC, 0x02, 0xAE}},
                    FramePair{"neighbours_stand_for_themselves",
                              {0x00, 0xAB, 0xAF, 0xFF},
                              {0xAD, 0x00, 0xAB, 0xAF, 0xFF, 0xAE}}),
    [](const auto& info) { return std::string(info.param.name); });

// Codes are two bytes on the wire: MESSAGE_FW_BEGIN goes as 34 12 and MESSAGE_FW_DATA as 35 12.
// The requests written out as plain bytes elsewhere in the tests rely on this order.
TEST(FrameCodec, MessageCodesGoLeastSignificantByteFirst) {
    EXPECT_EQ(bootlink::encode_msg(bootlink::message_code(MESSAGE_FW_BEGIN)),
              (Bytes{0xAD, 0x34, 0x12, 0xAE}));
    EXPECT_EQ(bootlink::message_code(MESSAGE_FW_DATA), (Bytes{0x35, 0x12}));
}

// An input for the decoder alone, including frames that encode_msg would not produce.
struct DecodeCase {
    const char* name;
    Bytes input;
    std::optional<Bytes> msg;  // no value: invalid
    const char* line;          // the failure line of an invalid input
};

class FrameDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecoding, FindsTheMessageOrFails) {
    const auto& c = GetParam();
    EXPECT_EQ(bootlink::try_decode_msg(c.input), c.msg);
    // The line is compared only for invalid inputs, so the empty line in the valid cases is a
    // filler and expects nothing.
    if (!c.msg) {
        EXPECT_EQ(bootlink::invalid_message(c.input).line, c.line);
    }
}

// The message runs from after the first start byte to the first end byte. An escape adds its
// second byte to 0xAC: 03 gives 0xAF, 53 gives 0xFF, and 54 would give 0x100, which no longer fits
// a byte and makes the input invalid. An end byte ahead of the start gives an empty message, but
// only if a start exists at all. The failure line shows the raw input, not the part decoded so
// far.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FrameDecoding,
    testing::Values(
        DecodeCase{"noise_before_start", {0x55, 0xAD, 0x00, 0x01, 0xAE}, Bytes{0x00, 0x01}, ""},
        DecodeCase{"bytes_after_end_ignored", {0xAD, 0x07, 0xAE, 0x55, 0xAE}, Bytes{0x07}, ""},
        DecodeCase{
            "second_start_is_data", {0xAD, 0x01, 0xAD, 0x02, 0xAE}, Bytes{0x01, 0xAD, 0x02}, ""},
        DecodeCase{"escape_read_arithmetically", {0xAD, 0xAC, 0x03, 0xAE}, Bytes{0xAF}, ""},
        DecodeCase{"highest_escape", {0xAD, 0xAC, 0x53, 0xAE}, Bytes{0xFF}, ""},
        DecodeCase{"lone_trailing_escape_dropped", {0xAD, 0x01, 0xAC, 0xAE}, Bytes{0x01}, ""},
        DecodeCase{"end_before_start_gives_empty", {0xAE, 0xAD, 0x01, 0xAE}, Bytes{}, ""},
        DecodeCase{"escape_out_of_range",
                   {0xAD, 0xAC, 0x54, 0xAE},
                   std::nullopt,
                   "ERROR: Invalid message b'\\xad\\xacT\\xae'"},
        DecodeCase{"escape_of_escape",
                   {0xAD, 0xAC, 0xAC, 0x00, 0xAE},
                   std::nullopt,
                   "ERROR: Invalid message b'\\xad\\xac\\xac\\x00\\xae'"},
        DecodeCase{"nothing", {}, std::nullopt, "ERROR: Invalid message b''"},
        DecodeCase{"no_start",
                   {0x01, 0x02, 0xAE},
                   std::nullopt,
                   "ERROR: Invalid message b'\\x01\\x02\\xae'"},
        DecodeCase{"end_alone", {0xAE}, std::nullopt, "ERROR: Invalid message b'\\xae'"},
        DecodeCase{"no_end",
                   {0xAD, 0x00, 0x01},
                   std::nullopt,
                   "ERROR: Invalid message b'\\xad\\x00\\x01'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodec, RandomMessagesSurviveTheRoundTrip) {
    // The seed is fixed, so a failing message comes up again on the next run with the same
    // standard library.
    std::mt19937 random(20240611);
    // Length 0 is included, so the empty message takes part in the round trip too.
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> value(0, 255);
    std::bernoulli_distribution framing_value(0.3);
    for (int i = 0; i < 500; ++i) {
        Bytes msg(static_cast<std::size_t>(length(random)));
        for (auto& byte : msg) {
            // Plenty of framing values, which are where the codec can go wrong.
            byte = static_cast<std::uint8_t>(framing_value(random) ? 0xAC + value(random) % 3
                                                                   : value(random));
        }
        const Bytes frame = bootlink::encode_msg(msg);
        ASSERT_EQ(bootlink::try_decode_msg(frame), msg);
        // Two bytes are the frame's ends, and each message byte takes one or two more. A message
        // of 300 bytes therefore gives a frame of 302 to 602 bytes.
        ASSERT_GE(frame.size(), msg.size() + 2);
        ASSERT_LE(frame.size(), 2 * msg.size() + 2);
        // Only the frame's own ends may carry the start and end values.
        ASSERT_EQ(std::count(frame.begin(), frame.end(), 0xAD), 1);
        // Together with the checks of the first and last byte, a count of one proves that neither
        // value occurs inside the frame, so a reader may stop at the first 0xAE it sees.
        ASSERT_EQ(std::count(frame.begin(), frame.end(), 0xAE), 1);
        ASSERT_EQ(frame.front(), 0xAD);
        ASSERT_EQ(frame.back(), 0xAE);
    }
}

// ---------------------------------------------------------------------------------------------
// Byte literals

struct LiteralCase {
    const char* name;
    Bytes bytes;
    const char* text;
};

class ByteLiteral : public testing::TestWithParam<LiteralCase> {};

TEST_P(ByteLiteral, RendersEachByte) {
    EXPECT_EQ(bootlink::byte_literal(GetParam().bytes), GetParam().text);
}

// The text has the form of a Python bytes literal. Bytes 0x20 to 0x7E stand for themselves, apart
// from the backslash and sometimes the apostrophe; tab, newline and return have short escapes, and
// the rest become two lower-case hex digits. Double quotes enclose the text only when it holds an
// apostrophe and no double quote; with both present, the apostrophe is escaped instead.
INSTANTIATE_TEST_SUITE_P(
    Bytes_, ByteLiteral,
    testing::Values(LiteralCase{"empty", {}, "b''"}, LiteralCase{"control", {0x01}, "b'\\x01'"},
                    LiteralCase{"printable_range_edges", {0x20, 0x41, 0x7E}, "b' A~'"},
                    LiteralCase{"apostrophe_picks_double_quotes", bytes_of("it's"), "b\"it's\""},
                    LiteralCase{"double_quote_alone_stays_plain", bytes_of("say \"hi\""),
                                "b'say \"hi\"'"},
                    LiteralCase{"both_quotes_escape_the_apostrophe", bytes_of("'\""), "b'\\'\"'"},
                    LiteralCase{"backslash", bytes_of("a\\b"), "b'a\\\\b'"},
                    LiteralCase{"backslash_inside_double_quotes", bytes_of("'\\"), "b\"'\\\\\""},
                    LiteralCase{"tab_newline_return", {0x09, 0x0A, 0x0D}, "b'\\t\\n\\r'"},
                    LiteralCase{"other_controls", {0x00, 0x0B, 0x1F}, "b'\\x00\\x0b\\x1f'"},
                    LiteralCase{"delete_and_high", {0x7F, 0x80, 0xFF}, "b'\\x7f\\x80\\xff'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Exchanges with a simulated bootloader over a real pseudo-terminal

// Answers are waited for far longer than a busy machine needs to deliver them; only an exchange
// whose answer never ends waits out a short time.
class BootLink : public testing::Test {
protected:
    // Members are destroyed in reverse order, so the output capture and the timeout end before the
    // simulator does. A port opened in a test body is a local and is gone before any of them.
    sim::BootSimulator bench;
    platform::ScopedReadTimeout long_wait{30.0};
    platform::CapturedOutput out;
};

// One request and what must come of it. Without a fault the simulated unit answers by its own
// rules; with a payload expected, the line is not looked at.
struct ExchangeCase {
    const char* name;
    std::optional<sim::Fault> fault;  // on the request's own code
    Bytes request;
    std::optional<Bytes> payload;  // no value: the exchange fails
    const char* line;
    // Set for the replies that bring no end byte and leave the port open. Without it such a case
    // would still pass, but only after the fixture's long timeout.
    bool ends_at_the_deadline = false;
};

class AckExchange : public BootLink, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(AckExchange, ReturnsThePayloadOrFails) {
    const auto& c = GetParam();
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    if (c.fault) {
        bench.add_fault(device, *c.fault);
    }
    platform::SerialPort port = bootlink::open_comport(device);
    // Declared outside the branch so that the shorter timeout lasts through the exchange below,
    // and filled only after the port is open.
    std::optional<platform::ScopedReadTimeout> short_wait;
    if (c.ends_at_the_deadline) {
        short_wait.emplace(0.2);
    }
    if (c.payload) {
        EXPECT_EQ(bootlink::send_msg_and_expect_ack(port, c.request), *c.payload);
        EXPECT_THAT(out.lines(), IsEmpty());
    } else {
        EXPECT_EQ(failure_line([&] { (void)bootlink::send_msg_and_expect_ack(port, c.request); }),
                  c.line);
        EXPECT_THAT(out.lines(), IsEmpty());  // the link prints nothing
    }
    // Exactly one request must have reached the unit, also when the exchange failed: the link does
    // not send it again by itself.
    EXPECT_THAT(bench.record(device).requests, ElementsAre(c.request));
}

// A fault for the first FW_BEGIN. Reply::raw is given its bytes here; the other replies have a
// form of their own, and trailing can be used with or without bytes.
sim::Fault on_begin(sim::Reply reply, std::optional<Bytes> bytes = std::nullopt) {
    return {.code = MESSAGE_FW_BEGIN, .nth = 1, .reply = reply, .bytes = std::move(bytes)};
}

// The same two bytes that message_code gives for MESSAGE_FW_BEGIN, least significant first.
const Bytes BEGIN{0x34, 0x12};

// The first decoded byte is a status, and 0x00 means accepted; it is removed before the payload is
// returned. So AD 00 AC 01 05 AE decodes to 00 AD 05 and returns AD 05. "Invalid message" means
// that the bytes form no frame and shows them raw, while "Invalid response" means that the frame
// was sound but its status was missing or not zero, and shows the decoded bytes. The last case
// announces 03 00, three bytes, and sends two.
INSTANTIATE_TEST_SUITE_P(
    Responses, AckExchange,
    testing::Values(
        ExchangeCase{"accepted_empty_payload", std::nullopt, BEGIN, Bytes{}, ""},
        ExchangeCase{"escaped_payload",
                     on_begin(sim::Reply::raw, Bytes{0xAD, 0x00, 0xAC, 0x01, 0x05, 0xAE}), BEGIN,
                     Bytes{0xAD, 0x05}, ""},
        ExchangeCase{"noise_before_frame",
                     on_begin(sim::Reply::raw, Bytes{0x55, 0xAD, 0x00, 0x01, 0xAE}), BEGIN,
                     Bytes{0x01}, ""},
        ExchangeCase{"refused", on_begin(sim::Reply::refuse), BEGIN, std::nullopt,
                     "ERROR: Invalid response b'\\x01'"},
        ExchangeCase{"empty_response", on_begin(sim::Reply::raw, Bytes{0xAD, 0xAE}), BEGIN,
                     std::nullopt, "ERROR: Invalid response b''"},
        ExchangeCase{"garbage", on_begin(sim::Reply::garbage), BEGIN, std::nullopt,
                     "ERROR: Invalid message b'GARBAGE\\xae'"},
        ExchangeCase{"bad_escape", on_begin(sim::Reply::raw, Bytes{0xAD, 0x00, 0xAC, 0x54, 0xAE}),
                     BEGIN, std::nullopt, "ERROR: Invalid message b'\\xad\\x00\\xacT\\xae'"},
        ExchangeCase{"silence", on_begin(sim::Reply::silence), BEGIN, std::nullopt,
                     "ERROR: Invalid message b''", true},
        ExchangeCase{"cut_off_response", on_begin(sim::Reply::unterminated), BEGIN, std::nullopt,
                     "ERROR: Invalid message b'\\xad\\x00'", true},
        ExchangeCase{"hang_up", on_begin(sim::Reply::hang_up), BEGIN, std::nullopt,
                     "ERROR: Bootloader port failure: Input/output error"},
        // The unit checks a chunk against its length field.
        ExchangeCase{"chunk_shorter_than_its_length", std::nullopt,
                     Bytes{0x35, 0x12, 0x03, 0x00, 0xAA, 0xBB}, std::nullopt,
                     "ERROR: Invalid response b'\\x01'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A response may be 65536 bytes long, its end byte included; a port that streams past that
// without an end byte is taken for a broken one. The deadline is long here, so that only the
// length decides, however slowly the bytes come.
struct ResponseCase {
    const char* name;
    Bytes reply;
    std::optional<std::size_t> payload_bytes;  // no value: the exchange fails
};

// The length counts the whole frame: start byte, status byte, filling and, when ended, the end
// byte. It must be at least 3 for an ended frame and 2 otherwise, since resize would cut the fixed
// bytes off below that.
Bytes frame_of_length(std::size_t length, bool ended) {
    Bytes bytes{0xAD, 0x00};
    // One place is left free for the end byte. For 65536 the vector grows to 65535 bytes, of which
    // 65533 are filling, and the end byte completes it.
    bytes.resize(ended ? length - 1 : length, 'A');
    if (ended) {
        bytes.push_back(0xAE);
    }
    return bytes;
}

class ResponseLength : public BootLink, public testing::WithParamInterface<ResponseCase> {
protected:
    // Built after the base fixture's member of the same name and destroyed before it, so this is
    // the timeout set last while the test body runs.
    platform::ScopedReadTimeout long_wait{60.0};
};

TEST_P(ResponseLength, IsBoundedAt64KiB) {
    const auto& c = GetParam();
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    bench.add_fault(device, on_begin(sim::Reply::raw, c.reply));
    platform::SerialPort port = bootlink::open_comport(device);
    if (c.payload_bytes) {
        EXPECT_EQ(bootlink::send_msg_and_expect_ack(port, BEGIN), Bytes(*c.payload_bytes, 'A'));
        EXPECT_THAT(out.lines(), IsEmpty());
    } else {
        EXPECT_EQ(failure_line([&] { (void)bootlink::send_msg_and_expect_ack(port, BEGIN); }),
                  "ERROR: Bootloader port failure: response longer "
                  "than 65536 bytes");
        EXPECT_THAT(out.lines(), IsEmpty());  // the link prints nothing
    }
}

// At the limit the payload is 65536 less start, status and end byte, which is 65533. One byte more
// must fail although its end byte does come, and the endless case sends 1048576 bytes without one.
// The empty braces stand for no payload, so a failure is expected.
INSTANTIATE_TEST_SUITE_P(
    Replies, ResponseLength,
    testing::Values(ResponseCase{"ended_at_the_limit", frame_of_length(65536, true), 65533},
                    ResponseCase{"ended_one_past_the_limit", frame_of_length(65537, true), {}},
                    ResponseCase{"no_end_in_a_megabyte", frame_of_length(1U << 20U, false), {}}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes request(std::uint16_t code, const Bytes& rest = {}) {
    return concat({bootlink::message_code(code), rest});
}

// The chunk is preceded by its size in two bytes, low byte first: 4 bytes give 04 00 and 32768
// bytes give 00 80. The field holds at most 65535; a chunk of 65536 bytes would announce 00 00.
Bytes data_request(const Bytes& chunk) {
    const auto n = chunk.size();
    return request(
        MESSAGE_FW_DATA,
        concat({{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}, chunk}));
}

TEST_F(BootLink, ProgrammingMessagesArriveByteForByte) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    platform::SerialPort port = bootlink::open_comport(device);
    Bytes first(32768);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // The values run from 0 to 250 and so include 0xAC to 0xAE. Because 251 does not divide
        // any power of two, a block of such a size that is lost, repeated or swapped changes the
        // image and is noticed.
        first[i] = static_cast<std::uint8_t>(i % 251);  // every framing value, many times
    }
    const Bytes last{0xAC, 0xAD, 0xAE, 0x00};
    // Apart from its first byte the header consists of start values, so 31 of its 32 bytes have to
    // be escaped on the way.
    Bytes header(32, 0xAD);
    header[0] = 0x67;

    // The order of a whole update: begin, the chunks, the end with its header, reset. All five go
    // over one open port, so each answer must be read completely before the next request is sent.
    for (const Bytes& msg : {request(MESSAGE_FW_BEGIN), data_request(first), data_request(last),
                             request(MESSAGE_FW_END, header), request(MESSAGE_RESET)}) {
        EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, msg), IsEmpty());
    }
    const sim::PortRecord record = bench.record(device);
    // The image holds only the chunks' contents. Codes, length fields and escapes are gone, so
    // equality shows that both sides agree on each of them.
    EXPECT_EQ(record.image, concat({first, last}));
    EXPECT_THAT(record.chunk_sizes, ElementsAre(32768U, 4U));
    EXPECT_EQ(record.fw_end_header, header);
    EXPECT_TRUE(record.reset);
    EXPECT_EQ(record.requests.size(), 5U);
}

TEST_F(BootLink, HangUpAtTheThirdChunk) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    // The count is of requests with this code: the FW_BEGIN sent before is not included, and the
    // chunk {4} is the third FW_DATA.
    bench.add_fault(device, {.code = MESSAGE_FW_DATA, .nth = 3, .reply = sim::Reply::hang_up});
    platform::SerialPort port = bootlink::open_comport(device);
    (void)bootlink::send_msg_and_expect_ack(port, request(MESSAGE_FW_BEGIN));
    (void)bootlink::send_msg_and_expect_ack(port, data_request({1, 2}));
    (void)bootlink::send_msg_and_expect_ack(port, data_request({3}));

    EXPECT_EQ(
        failure_line([&] { (void)bootlink::send_msg_and_expect_ack(port, data_request({4})); }),
        "ERROR: Bootloader port failure: Input/output error");
    EXPECT_THAT(out.lines(), IsEmpty());  // the link prints nothing
    const sim::PortRecord record = bench.record(device);
    // The unit recorded the fourth request but did not add its chunk to the image: a hang-up takes
    // the place of handling the request.
    EXPECT_EQ(record.image, (Bytes{1, 2, 3}));
    EXPECT_EQ(record.requests.size(), 4U);
    EXPECT_TRUE(record.hung_up);
}

TEST_F(BootLink, BytesAfterAResponseAnswerTheNextExchange) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    // The answer to FW_BEGIN is followed by a second frame carrying 0x07.
    bench.add_fault(device, on_begin(sim::Reply::trailing));
    platform::SerialPort port = bootlink::open_comport(device);

    EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_FW_BEGIN)), IsEmpty());
    // The link reads up to one end byte and leaves the rest for the next call. RESET therefore
    // receives the frame that was already waiting, and from here on each answer is one exchange
    // late.
    EXPECT_EQ(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_RESET)), Bytes{0x07});
    // ...and RESET's own answer is now the one waiting.
    EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_RESET)), IsEmpty());
}

TEST_F(BootLink, DiscardingInputDropsBytesAfterAResponse) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    // The frame that follows the good answer is a refusal. If it stayed, the RESET below would
    // read it and fail with an invalid response b'\x01'.
    bench.add_fault(device, on_begin(sim::Reply::trailing, Bytes{0xAD, 0x01, 0xAE}));
    platform::SerialPort port = bootlink::open_comport(device);

    EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_FW_BEGIN)), IsEmpty());
    bootlink::discard_pending_input(port);
    EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_RESET)), IsEmpty());
    EXPECT_THAT(out.lines(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Opening with retries, on virtual time

// Virtual time that also lets a test act between attempts.
class SteppingClock final : public platform::Clock {
public:
    double now() override { return time_.now(); }
    // Time and count are advanced before the action runs, so the action sees the number of the
    // sleep that has just ended and its effect is in place for the next attempt.
    void sleep(double seconds) override {
        time_.sleep(seconds);
        ++sleeps_;
        // Without an action the clock only counts; calling an empty std::function would throw.
        if (after_sleep_) {
            after_sleep_(sleeps_);
        }
    }
    [[nodiscard]] double slept() const { return time_.slept(); }
    [[nodiscard]] int sleeps() const { return sleeps_; }
    void on_sleep(std::function<void(int)> action) { after_sleep_ = std::move(action); }

private:
    platform::VirtualClock time_;
    int sleeps_ = 0;
    std::function<void(int)> after_sleep_;
};

TEST_F(BootLink, OpenSucceedsAtTheFourthAttempt) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    bench.set_openable(device, false);
    SteppingClock time;
    // Declared after the clock it refers to, so the clock outlives its use.
    const platform::ScopedClock use(time);
    time.on_sleep([&](int sleeps) {
        // Three attempts have failed by now, each followed by a sleep, so the fourth is the first
        // to find the port openable.
        if (sleeps == 3) {
            bench.set_openable(device, true);
        }
    });

    platform::SerialPort port = bootlink::open_comport(device);
    EXPECT_EQ(time.sleeps(), 3);
    // Three sleeps of 2.0 each. The time is virtual, so the test does not really wait for it.
    EXPECT_DOUBLE_EQ(time.slept(), 6.0);
    EXPECT_THAT(out.lines(), IsEmpty());
    // Opening after failed attempts must give a port that works, not just an object, so one
    // exchange is made over it.
    EXPECT_THAT(bootlink::send_msg_and_expect_ack(port, request(MESSAGE_FW_BEGIN)), IsEmpty());
}

TEST_F(BootLink, OpenGivesUpAfterElevenAttempts) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("U1"));
    bench.set_openable(device, false);
    SteppingClock time;
    const platform::ScopedClock use(time);

    std::optional<unit::Failure> failure;
    try {
        (void)bootlink::open_comport(device);
    } catch (const unit::Failed& failed) {
        failure = failed.failure();
    }
    // The sleeps are counted here, not the attempts: 11 of 2.0 each make the 22.0 below.
    EXPECT_EQ(time.sleeps(), 11);
    EXPECT_DOUBLE_EQ(time.slept(), 22.0);
    // Asserted rather than expected, because the checks below read through the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->line, "ERROR: Couldn't open BL comport");
    // The detail names the port, and the system's reason without the port again.
    EXPECT_EQ(failure->place, "port " + device);
    EXPECT_FALSE(failure->reason.empty());
    EXPECT_EQ(failure->reason.find(device), std::string::npos);
    EXPECT_THAT(out.lines(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Information query

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

using BootInfo = BootLink;

TEST_F(BootInfo, QueryReadsTheRecordAndClosesThePort) {
    const std::string device =
        bench.add_bootloader(sim::dravik_bootloader("AB12", "PCBA-7731", 0x42));
    // Taken after the bootloader was added, so that whatever the simulator holds open is in both
    // counts and only a port left open by the query makes a difference.
    const std::size_t descriptors = open_descriptors();

    const auto info = info_in(bootlink::get_info_from_bootloader(device));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->hwid, 0x42U);
    EXPECT_EQ(info->unit_serial, "AB12");
    EXPECT_EQ(info->pcba_serial, "PCBA-7731");
    EXPECT_THAT(out.lines(), IsEmpty());
    EXPECT_THAT(bench.record(device).requests, ElementsAre(Bytes{0x33, 0x12}));
    // Not only must the descriptor be gone, the exclusive use of the port must have ended too, or
    // a later opening could be turned away.
    EXPECT_FALSE(bench.exclusive(device));
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(BootInfo, StaleInputIsDiscardedBeforeAsking) {
    const std::string device = bench.add_bootloader(sim::dravik_bootloader("AB12"));
    // The query has to drop this before it sends its request. Otherwise the leftover frame would
    // be taken for the answer and the query would fail as refused.
    bench.inject(device, {0xAD, 0x01, 0xAE});  // a refusal left over from an earlier run

    const auto info = info_in(bootlink::get_info_from_bootloader(device));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->unit_serial, "AB12");
    EXPECT_THAT(out.lines(), IsEmpty());
}

TEST_F(BootInfo, BadMagicPrintsThePayloadAndGivesNoValue) {
    sim::BootUnit wrong = sim::dravik_bootloader("AB12");
    wrong.magic = 0x29A432AC;  // the right value in the wrong byte order
    const std::string bad = bench.add_bootloader(wrong);
    const std::string good = bench.add_bootloader(sim::dravik_bootloader("CD34"));
    const std::size_t descriptors = open_descriptors();

    // Filled by the callback below. It stays empty if the callback is not called, which the null
    // check afterwards turns into a test failure.
    std::optional<unit::Failure> note;
    EXPECT_EQ(bootlink::get_info_from_bootloader(bad,
                                                 [&](const unit::Failure& told) {
                                                     note = told;
                                                     // Told while the port is open (a count that
                                                     // qemu-user shows as the host does; it does
                                                     // not pass the exclusive-use query through).
                                                     EXPECT_GT(open_descriptors(), descriptors);
                                                 }),
              std::nullopt);
    const auto* failure = note ? &*note : nullptr;
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->line,
              "ERROR: BAD PROVISIONING MAGIC: " + bootlink::byte_literal(sim::info_payload(wrong)));
    // The magic is sent least significant byte first: 0x29A432AC goes out as AC 32 A4 29. The
    // bytes 32 and 29 are printable, so the literal shows them as "2" and ")".
    EXPECT_THAT(failure->line, testing::HasSubstr("\\xac2\\xa4)"));
    EXPECT_TRUE(failure->passes_over);
    EXPECT_EQ(failure->place, "port " + bad);
    EXPECT_THAT(out.lines(), IsEmpty());  // its caller prints it
    EXPECT_FALSE(bench.exclusive(bad));
    EXPECT_EQ(open_descriptors(), descriptors);
    // The process goes on to the next port.
    const auto next = info_in(bootlink::get_info_from_bootloader(good));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->unit_serial, "CD34");
}

// A payload of the wrong length, without its status byte, and the failure line that lists it in
// hex.
struct LengthCase {
    const char* name;
    Bytes payload;
    std::string line;
};

class InfoLength : public BootLink, public testing::WithParamInterface<LengthCase> {};

TEST_P(InfoLength, WrongLengthEndsTheProcess) {
    sim::BootUnit boot = sim::dravik_bootloader("AB12");
    boot.raw_payload = GetParam().payload;
    const std::string device = bench.add_bootloader(boot);
    // Unlike a wrong magic, which is reported to the callback and gives no value, a wrong length
    // is thrown as unit::Failed, so a caller that goes through several ports does not get to the
    // next one unless it catches this.
    EXPECT_EQ(failure_line([&] { (void)bootlink::get_info_from_bootloader(device); }),
              GetParam().line);
    EXPECT_THAT(out.lines(), IsEmpty());  // the link prints nothing
}

// Writes the dashed hex form of the failure line, so ("5a", 3) gives 5a-5a-5a. The first pair is
// written before the loop, so the count must be at least 1.
std::string repeated_hex(const char* pair, std::size_t count) {
    std::string text = pair;
    for (std::size_t i = 1; i < count; ++i) {
        text += std::string("-") + pair;
    }
    return text;
}

// The status byte does not appear in the listing: 163 payload bytes give 163 pairs. The cases 163
// and 165 enclose the one accepted length, 164: fillers of 36 and 88 bytes plus 40 for the magic,
// the hardware id and two serial fields of 16.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InfoLength,
    testing::Values(LengthCase{"status_byte_alone", {}, "ERROR: BAD INFO RESPONSE: "},
                    LengthCase{
                        "three_bytes", {0x01, 0x02, 0xFF}, "ERROR: BAD INFO RESPONSE: 01-02-ff"},
                    LengthCase{"one_short", Bytes(163, 0x5A),
                               "ERROR: BAD INFO RESPONSE: " + repeated_hex("5a", 163)},
                    LengthCase{"one_long", Bytes(165, 0xC3),
                               "ERROR: BAD INFO RESPONSE: " + repeated_hex("c3", 165)}),
    [](const auto& info) { return std::string(info.param.name); });

struct SerialFieldCase {
    const char* name;
    Bytes field;
    const char* serial;
};

class InfoSerialField : public testing::TestWithParam<SerialFieldCase> {};

// Each case goes into the unit field and, separately, the PCBA field: a bad field touches
// nothing else.
TEST_P(InfoSerialField, FollowsTheTextRule) {
    const auto& c = GetParam();
    // The two serials differ from each other and from the cases' texts, so reading the wrong field
    // or swapping them shows up.
    sim::BootUnit boot = sim::dravik_bootloader("OTHER-1", "OTHER-2", 0x1234);
    boot.unit = c.field;
    platform::CapturedOutput out;
    auto info = info_in(bootlink::parse_info_payload(sim::info_payload(boot)));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->unit_serial, c.serial);
    EXPECT_EQ(info->pcba_serial, "OTHER-2");
    EXPECT_EQ(info->hwid, 0x1234U);

    // Built anew so that the unit field is good again and only the PCBA field carries the case.
    boot = sim::dravik_bootloader("OTHER-1", "OTHER-2", 0x1234);
    boot.pcba = c.field;
    info = info_in(bootlink::parse_info_payload(sim::info_payload(boot)));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->unit_serial, "OTHER-1");
    EXPECT_EQ(info->pcba_serial, c.serial);
    EXPECT_THAT(out.lines(), IsEmpty());
}

// Pads with zeros to the 16 bytes of a serial field. Parts longer than that would be cut without
// notice.
Bytes field(std::initializer_list<Bytes> parts) {
    Bytes all = concat(parts);
    all.resize(16, 0);
    return all;
}

// The serial ends at the first zero byte or, without one, after all 16. The whole field must still
// be valid UTF-8: 0xFF behind the zero spoils it, as do a lead byte 0xC3 in the last place and the
// overlong pair C0 AF. The result is then the text "None", not a missing value, and the rest of
// the record stays usable.
INSTANTIATE_TEST_SUITE_P(
    Fields, InfoSerialField,
    testing::Values(
        SerialFieldCase{"text_then_zeros", sim::serial_field("AB12"), "AB12"},
        SerialFieldCase{"no_zero_byte", bytes_of("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNOP"},
        SerialFieldCase{"first_byte_zero", field({{0x00}, bytes_of("AB12")}), ""},
        SerialFieldCase{"multibyte_text", sim::serial_field("Z\xC3\xBCrich-01"),
                        "Z\xC3\xBCrich-01"},
        SerialFieldCase{"invalid_after_the_zero", field({bytes_of("AB12"), {0x00, 0xFF}}), "None"},
        SerialFieldCase{"cut_multibyte_character", concat({bytes_of("ABCDEFGHIJKLMNO"), {0xC3}}),
                        "None"},
        SerialFieldCase{"overlong_form", field({{0xC0, 0xAF}}), "None"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InfoPayload, FillersHaveNoEffect) {
    const sim::BootUnit plain = sim::dravik_bootloader("AB12", "P9", 77);
    sim::BootUnit filled = plain;
    filled.head_filler = Bytes(36, 0xAE);
    filled.tail_filler = Bytes(88, 0xFF);
    // 0x29 is also the first byte of the right magic on the wire, so the filler starts like a
    // magic and must still be ignored.
    filled.head_filler[0] = 0x29;
    const auto a = info_in(bootlink::parse_info_payload(sim::info_payload(plain)));
    const auto b = info_in(bootlink::parse_info_payload(sim::info_payload(filled)));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    // Ties the three decoded values together, so a single comparison covers the hardware id and
    // both serials.
    EXPECT_EQ(std::tie(a->hwid, a->unit_serial, a->pcba_serial),
              std::tie(b->hwid, b->unit_serial, b->pcba_serial));
}

// ---------------------------------------------------------------------------------------------
// Port recognition

struct RecognitionCase {
    const char* hwid;
    bool dravik;
    bool solmere;
};

class PortRecognition : public testing::TestWithParam<RecognitionCase> {};

TEST_P(PortRecognition, MatchesTheIdsAsWritten) {
    const platform::PortInfo port{"/dev/ttyACM0", "any", GetParam().hwid};
    // The suite has no name generator and its cases are merely numbered, so the hardware id is
    // added to the message to tell which one failed. Each id is tried against both products, so a
    // match with the wrong one is caught as well.
    EXPECT_EQ(bootlink::is_bl_port(port, 0x4B7C, 0x1005), GetParam().dravik) << GetParam().hwid;
    EXPECT_EQ(bootlink::is_bl_port(port, 0x4B7C, 0x1007), GetParam().solmere) << GetParam().hwid;
}

// The ids are looked for as upper-case hex text anywhere in the string, so characters before and
// after do no harm, while the lower-case 4b7c does not match. Vendor and product must both agree:
// 4B7D:1005 and 4B7C:1006 are neither product.
INSTANTIATE_TEST_SUITE_P(
    Hwids, PortRecognition,
    testing::Values(RecognitionCase{"USB VID:PID=4B7C:1005 SER=BL0001 LOCATION=1-2:1.0", true,
                                    false},
                    RecognitionCase{"prefixVID:PID=4B7C:1005suffix", true, false},
                    RecognitionCase{"USB VID:PID=4B7C:1007 SER=X", false, true},
                    RecognitionCase{"USB VID:PID=4b7c:1005", false, false},
                    RecognitionCase{"USB VID:PID=4B7C:1006", false, false},
                    RecognitionCase{"USB VID:PID=4B7C:1302", false, false},
                    RecognitionCase{"USB VID:PID=4B7D:1005", false, false},
                    RecognitionCase{"n/a", false, false}));

}  // namespace
