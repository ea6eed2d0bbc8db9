// The HID link: enumeration and handles, the feature-report exchange, the queries and commands,
// against the simulated units.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "frontend/entry.hpp"
#include "hid_units.hpp"
#include "hidlink/device.hpp"
#include "hidlink/hidapi_table.hpp"
#include "hidlink/protocol.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "scratch_folder.hpp"
#include "support.hpp"

using hidlink::FeatureReport;
using hidlink::HidError;
using hidlink::MyHidDevice;
using inventory::k_EDeviceClass_Dravik;
using inventory::k_EDeviceClass_Solmere;
using sim::HidCallKind;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

constexpr std::uint16_t DRAVIK_USB = sim::PID_DRAVIK_USB;
constexpr std::uint16_t DRAVIK_BLE = sim::PID_DRAVIK_BLE;
constexpr std::uint16_t SOLMERE = sim::PID_SOLMERE;
constexpr std::uint16_t WISPEN = sim::PID_WISPEN;

using testsupport::hid_block;

// The text of the HidError that `operation` throws.
std::string hid_error_of(const std::function<void()>& operation) {
    // Catches HidError alone, so an exception of another type escapes and fails the test instead
    // of being taken for a link error.
    try {
        operation();
    } catch (const HidError& error) {
        return error.what();
    }
    // A marker instead of an empty string, so that a comparison with the expected error text fails
    // with a message that says nothing was thrown.
    return "<no HidError>";
}

// The simulated units, and time that moves only when the code under test sleeps.
struct HidBench {
    // Takes the units by value and moves them into the simulator, so a test that wants to alter a
    // unit or set a fault must do it before building the bench.
    explicit HidBench(std::vector<sim::HidUnit> units = {}) : hid(std::move(units)) {}
    platform::VirtualClock clock;
    // Must stay declared after the clock it refers to: members are built in order and destroyed in
    // reverse, so the scope ends while its clock still exists.
    platform::ScopedClock clock_scope{clock};
    sim::HidSimulator hid;

    // Opens the single handle of a product and moves it out to the caller. The count check does
    // not stop the test, but with no device at(0) throws, which fails it too. It suits units with
    // one vendor interface and benches with one unit of that product.
    MyHidDevice open_one(std::uint16_t pid) {
        auto devices = hidlink::find_devices_by_PID(pid);
        EXPECT_EQ(devices.size(), 1U);
        return std::move(devices.at(0));
    }
};

// ---------------------------------------------------------------------------------------------
// Enumeration

struct EnumerationCase {
    // Becomes the last part of the test's name, so it must be unique within the list and made of
    // letters and digits.
    const char* name;
    std::vector<sim::HidUnit> units;
    std::uint16_t pid;
    // (unit, interface) of each handle expected, in order, with its bcd_version
    std::vector<std::tuple<std::size_t, std::size_t, std::uint16_t>> expected;
};

// Works on its own copy, so a case can adjust a freshly made unit in place. Each page stands for
// one interface, and its position is the interface index: {0xFEFF, 0xFF00, 0xFFFF} gives
// interfaces 0, 1 and 2.
sim::HidUnit with_pages(sim::HidUnit unit, std::vector<std::uint16_t> pages) {
    unit.usage_pages = std::move(pages);
    return unit;
}

// The cases run under the suite name Cases/Enumeration, so they do not clash with the plain tests
// further down that also use the name Enumeration.
class Enumeration : public testing::TestWithParam<EnumerationCase> {};

TEST_P(Enumeration, OpensTheVendorInterfacesInOrder) {
    HidBench bench(GetParam().units);
    const auto devices = hidlink::find_devices_by_PID(GetParam().pid);

    // Stops the test on a mismatch, because the loop below uses the device index to read the
    // expected list and would run past its end if too many handles came back.
    ASSERT_EQ(devices.size(), GetParam().expected.size());
    std::vector<std::string> opened;
    // The log mixes calls of several kinds in the order they were made. Keeping the paths of the
    // opens alone lets one comparison check the order and also that no further interface was
    // opened.
    for (const auto& call : bench.hid.calls()) {
        if (call.kind == HidCallKind::Open) {
            opened.push_back(call.path);
        }
    }
    std::vector<std::string> expected_paths;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& [unit, interface, bcd] = GetParam().expected[i];
        expected_paths.push_back(bench.hid.path_of(unit, interface));
        EXPECT_TRUE(devices[i].is_open());
        EXPECT_EQ(devices[i].bcd_version, bcd) << "handle " << i;
    }
    EXPECT_EQ(opened, expected_paths);
    // Exactly one enumeration is expected, and it must ask for the wanted product id itself
    // instead of listing everything and filtering afterwards.
    EXPECT_THAT(bench.hid.enumerated_product_ids(), ElementsAre(GetParam().pid));
    EXPECT_EQ(bench.hid.unfreed_enumerations(), 0U);
    // The list is freed before anything is opened.
    const auto& calls = bench.hid.calls();
    const auto freed = std::find_if(calls.begin(), calls.end(), [](const sim::HidCall& c) {
        return c.kind == HidCallKind::FreeEnumeration;
    });
    const auto first_open = std::find_if(calls.begin(), calls.end(), [](const sim::HidCall& c) {
        return c.kind == HidCallKind::Open;
    });
    // Cases that open nothing have no order to check. When something was opened but no list was
    // freed, the first search gives the end of the log, which is not below the open's position, so
    // the check still fails.
    if (first_open != calls.end()) {
        EXPECT_LT(freed, first_open);
    }
}

// An interface counts as a vendor interface from usage page 0xFF00 up to 0xFFFF. With pages
// {0xFEFF, 0xFF00, 0xFFFF} the first is skipped, leaving interfaces 1 and 2. In the last case unit
// 1 is another product, so the handles come from unit 0, then from both interfaces of unit 2, each
// carrying the version number of its own unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Enumeration,
    testing::Values(
        EnumerationCase{"NothingAttached", {}, DRAVIK_USB, {}},
        EnumerationCase{"OtherProductOnly", {sim::dravik(DRAVIK_BLE, "A", 70, 1)}, DRAVIK_USB, {}},
        EnumerationCase{"NoVendorInterface",
                        {with_pages(sim::dravik(DRAVIK_USB, "A", 70, 1), {0x0001, 0xFEFF})},
                        DRAVIK_USB,
                        {}},
        EnumerationCase{"VendorRangeStartsAtFF00",
                        {with_pages(sim::dravik(DRAVIK_USB, "A", 70, 1), {0xFEFF, 0xFF00, 0xFFFF})},
                        DRAVIK_USB,
                        {{0, 1, 0x0100}, {0, 2, 0x0100}}},
        EnumerationCase{
            "EveryDeviceOfTheProduct",
            {sim::dongle(SOLMERE, 0x0002, "S1", 70, 1), sim::dongle(WISPEN, 0x0002, "W1", 70, 1),
             with_pages(sim::dongle(SOLMERE, 0x0200, "S2", 70, 1), {0xFF00, 0xFF01})},
            SOLMERE,
            {{0, 0, 2}, {2, 0, 0x0200}, {2, 1, 0x0200}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Enumeration, AnInterfaceThatWillNotOpenFailsTheWholeCall) {
    // The refusing unit is listed second, so one handle is already open when the failure comes.
    // Listed first, it would leave no handle to clean up and the check on open handles would prove
    // nothing.
    auto refusing = sim::dongle(SOLMERE, 2, "S2", 70, 1);
    refusing.faults.refuse_open = true;
    HidBench bench({sim::dongle(SOLMERE, 2, "S1", 70, 1), refusing});
    EXPECT_EQ(hid_error_of([] { hidlink::find_devices_by_PID(SOLMERE); }), "unable to open device");
    // The handle opened before the failure is not handed out, so it must not stay open.
    EXPECT_EQ(bench.hid.open_handles(), 0U);
    EXPECT_EQ(bench.hid.unfreed_enumerations(), 0U);
}

TEST(Enumeration, EveryCallOpensNewHandles) {
    HidBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    // Both results are kept in named variables, because a handle closes when its owner is
    // destroyed and the count of two open handles below needs both alive.
    const auto first = hidlink::find_devices_by_PID(DRAVIK_USB);
    const auto second = hidlink::find_devices_by_PID(DRAVIK_USB);
    EXPECT_EQ(bench.hid.count(HidCallKind::Open), 2U);
    EXPECT_EQ(bench.hid.open_handles(), 2U);
}

// ---------------------------------------------------------------------------------------------
// Handles

TEST(Handle, SendPassesTheBlockWholeAndReturnsTheCount) {
    HidBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    auto device = bench.open_one(DRAVIK_USB);
    // The first byte is the report id and the second the opcode. The last is the number of the
    // attribute asked for, which StringAttributeAsksForTheGivenNumber shows by asking for 7.
    const Bytes block = hid_block({1, 0xAE, 1, 1});
    // The block is 64 bytes with the report id counted in, and the value returned is the byte
    // count the library gives for the send.
    EXPECT_EQ(device.send_feature_report(block), 64);
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(0)), ElementsAre(block));
}

TEST(Handle, ReadHandsOverAZeroedBufferWithTheReportId) {
    HidBench bench({sim::dravik(DRAVIK_USB, "ABC", 70, 1)});
    auto device = bench.open_one(DRAVIK_USB);
    // A read needs a request before it: without one the simulated unit has nothing to hand over
    // and the read fails with "no report ready".
    device.send_feature_report(hid_block({1, 0xAE, 1, 1}));
    const Bytes reply = device.get_feature_report(1, 65);

    EXPECT_EQ(reply, sim::str_attribute_reply(1, 0xAE, 1, "ABC"));
    const auto& get = bench.hid.calls().back();
    // Stops here if the last call was not the read, since the data compared below would then
    // belong to a different kind of call.
    ASSERT_EQ(get.kind, HidCallKind::Get);
    // For a read the log holds the buffer as it was handed in, before the reply was written. Apart
    // from the report id in byte 0 it must be all zeros, so bytes left over from earlier use
    // cannot pass for part of a reply.
    Bytes expected_buffer(65, 0);
    expected_buffer[0] = 1;
    EXPECT_EQ(get.data, expected_buffer);
}

TEST(Handle, ReadReturnsOnlyWhatTheLibraryFilled) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    // Scripted replies are looked up by report id and opcode and are given back byte for byte.
    // This one has 5 bytes although 65 are asked for, so the result must be cut to 5 and not carry
    // 60 trailing zeros.
    unit.scripted_replies[{1, 0x83}] = {1, 0x83, 5, 9, 66};
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);
    device.send_feature_report(hid_block({1, 0x83}));
    EXPECT_EQ(device.get_feature_report(1, 65), (Bytes{1, 0x83, 5, 9, 66}));
}

TEST(Handle, LibraryFailuresCarryTheLibrarysText) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    unit.faults.fail_sends = true;
    // The two units have different products so that each can be opened by itself: one fails on
    // sending, the other has simply not been asked anything yet.
    HidBench bench({unit, sim::dravik(DRAVIK_BLE, "B", 70, 1)});
    auto failing_send = bench.open_one(DRAVIK_USB);
    // The error text is the name of the failed operation, a colon and the library's own message.
    EXPECT_EQ(hid_error_of([&] {
                  failing_send.send_feature_report(hid_block({1, 0xAE}));
              }),
              "send_feature_report: broken pipe");
    auto nothing_to_read = bench.open_one(DRAVIK_BLE);
    EXPECT_EQ(hid_error_of([&] { nothing_to_read.get_feature_report(1, 65); }),
              "get_feature_report: no report ready");
}

TEST(Handle, ClosesOnceAndRefusesWorkAfterwards) {
    HidBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    auto device = bench.open_one(DRAVIK_USB);
    device.close();
    // Closing again must do nothing. A second close passed on to the library would act on a handle
    // that is already released, and the count below would be 2.
    device.close();
    EXPECT_FALSE(device.is_open());
    EXPECT_EQ(bench.hid.count(HidCallKind::Close), 1U);

    // Taken after the closes, so that any library call made by the two refused operations shows up
    // as a difference.
    const auto calls_before = bench.hid.calls().size();
    EXPECT_EQ(hid_error_of([&] {
                  device.send_feature_report(hid_block({1, 0xAE}));
              }),
              "device closed");
    EXPECT_EQ(hid_error_of([&] { device.get_feature_report(1, 65); }), "device closed");
    EXPECT_EQ(bench.hid.calls().size(), calls_before);  // hidapi was not called
    EXPECT_EQ(bench.hid.contract_violations(), 0);
}

TEST(Handle, OwnershipMovesAndTheLastOwnerCloses) {
    HidBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    {
        // The inner scope makes all three handle objects, the one in the vector and the two below,
        // end before the closes are counted.
        auto devices = hidlink::find_devices_by_PID(DRAVIK_USB);
        MyHidDevice moved(std::move(devices.at(0)));
        // A handle that has been moved from reports itself closed. This is what keeps its
        // destructor from closing the device a second time while the new owner still uses it.
        EXPECT_FALSE(devices.at(0).is_open());  // NOLINT(bugprone-use-after-move)
        // A handle built from a null pointer owns no device, so the assignment below has nothing
        // to close first and the final count of closes stays at one.
        MyHidDevice assigned(nullptr);
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.is_open());
        EXPECT_EQ(bench.hid.open_handles(), 1U);
    }
    EXPECT_EQ(bench.hid.open_handles(), 0U);
    EXPECT_EQ(bench.hid.count(HidCallKind::Close), 1U);
    EXPECT_EQ(bench.hid.contract_violations(), 0);
}

// ---------------------------------------------------------------------------------------------
// Reply parsing

// ---------------------------------------------------------------------------------------------
// Loading the library and checking its version

TEST(HidVersionText, ThreeNumbersJoinedByDots) {
    EXPECT_EQ(hidlink::parse_version("0.13.1"), (hidlink::HidVersion{0, 13, 1}));
    EXPECT_EQ(hidlink::parse_version("1.0.12"), (hidlink::HidVersion{1, 0, 12}));
    // Texts that must give no version: too few or too many parts, an empty part, letters in place
    // of digits, a trailing space, a sign. Nothing is repaired or read in part, so "0.13.1 " is
    // refused although it starts with a valid version.
    for (const char* text :
         {"", "0.13", "0.13.1.2", "0..1", "a.b.c", "0.13.1 ", "-1.0.0", "0.13.x"}) {
        EXPECT_FALSE(hidlink::parse_version(text)) << text;
    }
    EXPECT_EQ(hidlink::version_text({0, 10, 2}), "0.10.2");
}

#ifndef _WIN32
// Stand-in libraries that differ in one thing each: the loader takes only a whole library whose
// version it supports, and reads that version from the library itself. The lowest supported
// version is taken, and the one just below it is not.
TEST(HidLoader, TakesOnlyAWholeLibraryOfASupportedVersion) {
    struct Case {
        const char* name;
        const char* path;
        // Empty when the loader must refuse the library, otherwise the version it must report.
        std::optional<hidlink::HidVersion> loaded;
    };
    for (const Case& c : {
             Case{"older than hid_version()", DRAVIK_HIDAPI_STUB_NO_VERSION, std::nullopt},
             Case{"0.9.5", DRAVIK_HIDAPI_STUB_OLD, std::nullopt},
             Case{"0.10.0, the lowest supported", DRAVIK_HIDAPI_STUB_LOWEST,
                  hidlink::HidVersion{0, 10, 0}},
             Case{"0.11.0", DRAVIK_HIDAPI_STUB_SUPPORTED, hidlink::HidVersion{0, 11, 0}},
             Case{"a call missing", DRAVIK_HIDAPI_STUB_NO_CLOSE, std::nullopt},
         }) {
        const auto library = hidlink::load_hidapi(c.path);
        // Must stop the test on a mismatch: past this point a loaded library implies an expected
        // version, and without that the comparison below would read an empty optional.
        ASSERT_EQ(library.has_value(), c.loaded.has_value()) << c.name;
        if (!library) {
            continue;
        }
        EXPECT_EQ(library->version(), *c.loaded) << c.name;
        EXPECT_FALSE(library->has_bus_type()) << c.name;
        EXPECT_TRUE(hidlink::is_complete(library->api())) << c.name;
    }
}

struct UsagePageCase {
    const char* name;
    bool reads_usage_pages;
    // The whole text expected on standard error; empty means that nothing at all may be written
    // there.
    const char* said;
};

class UnreadUsagePages : public testing::TestWithParam<UsagePageCase> {};

// A library that lists the units' interfaces without their usage pages finds none of them: the
// listing stays as it is specified, and the run says why on standard error, once, however many
// products it lists.
TEST_P(UnreadUsagePages, AreSaidOnceApartFromTheOutput) {
    const sim::ScratchFolder dir;
    dir.write("dravik-fwupdate.cfg", testsupport::VALID_CONFIG);
    const platform::CapturedOutput out;
    // Standard error is captured separately from the program's output, so the JSON text can be
    // compared in full while the warning is checked on its own. The capture must be ended by the
    // matching call before another one can start.
    testing::internal::CaptureStderr();
    const int status = frontend::run_main({"dravik-fwupdate", "--show-all-devices"}, [] {
        return hidlink::load_hidapi(DRAVIK_HIDAPI_STUB_UNREAD_USAGE_PAGES,
                                    GetParam().reads_usage_pages);
    });
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.text(),
              std::string("{\n    \"version\": \"1.3\",\n    \"updates_available\": []\n}\n"));
    EXPECT_EQ(said, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Builds, UnreadUsagePages,
    testing::Values(UsagePageCase{"libusb", false,
                                  "dravik-fwupdate: the HID library in use (libhidapi-libusb.so.0) "
                                  "lists the units' interfaces without their usage pages, so no "
                                  "unit can be found through it; install libhidapi-hidraw0\n"},
                    // One that reads them lists a usage page 0 only for an interface that has
                    // one: nothing to say.
                    UsagePageCase{"hidraw", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The system's own library, as the program loads it: every call of the table found, by its own
// name, and a version the program supports.
TEST(HidLoader, TheSystemLibraryFillsEveryCall) {
    const auto library = hidlink::load_system_hidapi();
    // This test depends on the machine it runs on. Without a usable hidapi library installed it
    // stops here and prints the library names, since the checks below need a loaded library.
    ASSERT_TRUE(library) << hidlink::hid_library_names();
    EXPECT_TRUE(hidlink::is_complete(library->api()));
    EXPECT_GE(library->version(), hidlink::MIN_HID_VERSION);
}
#endif

TEST(PadHidFr, FillsWithZerosToSixtyFourBytes) {
    EXPECT_EQ(hidlink::pad_hid_fr(Bytes{}), Bytes(64, 0));
    EXPECT_EQ(hidlink::pad_hid_fr(Bytes{2, 0x90}), hid_block({2, 0x90}));
    const Bytes full(64, 7);
    EXPECT_EQ(hidlink::pad_hid_fr(full), full);
    // Padding only ever adds bytes. A block of 70 comes back with all 70, so the caller gets no
    // protection against a request that is too long.
    const Bytes longer(70, 7);
    EXPECT_EQ(hidlink::pad_hid_fr(longer), longer);
}

struct StrCase {
    const char* name;
    FeatureReport reply;
    std::uint8_t op;
    // Two outcomes without a serial are kept apart: no value at all when the reply does not answer
    // the request, and the text "Not Provisioned" when it does but holds no usable text.
    std::optional<std::string> expected;
};

FeatureReport str_reply(std::uint8_t type, Bytes payload) {
    // The order inside the braces matters: they are evaluated left to right, so the size is read
    // before the payload is moved away.
    return {type, static_cast<std::uint8_t>(payload.size()), std::move(payload)};
}

Bytes text_field(std::string_view text, std::initializer_list<std::uint8_t> tail = {0}) {
    // For "ABC" with the default tail the field is {1, 'A', 'B', 'C', 0}, so the announced length
    // is 5 and not 3.
    const std::string head = "\x01" + std::string(text);  // the byte before the text is not read
    Bytes field(head.begin(), head.end());
    // The default tail is the single zero that ends the text. An empty tail leaves the text
    // unended, and a longer one puts bytes after the end that must not be read.
    for (const std::uint8_t byte : tail) {
        field.push_back(byte);
    }
    return field;
}

class StrAttribute : public testing::TestWithParam<StrCase> {};

TEST_P(StrAttribute, GivesTextNotProvisionedOrNoValue) {
    EXPECT_EQ(hidlink::parse_str_attribute(GetParam().reply, GetParam().op), GetParam().expected);
}

// The text runs from the second payload byte to the first zero, so {1, 'A', 'B', 'C', 0, 'X', 0}
// gives "ABC". A reply that announces 200 bytes but carries 4 is read to its real end and gives
// "SN". The invalid byte 0xFE becomes U+FFFD, which is EF BF BD in UTF-8. The literals around it
// are split before the B because a hex escape would otherwise take that letter in as another
// digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrAttribute,
    testing::Values(
        StrCase{"TextEndsAtTheFirstZero", str_reply(0xAE, text_field("ABC", {0, 'X', 0})), 0xAE,
                "ABC"},
        StrCase{"FirstByteZeroIsTheEmptyText", str_reply(0xAE, text_field("")), 0xAE, ""},
        StrCase{"FirstByteFFIsNotProvisioned", str_reply(0xAE, Bytes{1, 0xFF, 'A', 0}), 0xAE,
                "Not Provisioned"},
        StrCase{"NoZeroByteIsNotProvisioned", str_reply(0xAE, text_field(std::string(61, 'Z'), {})),
                0xAE, "Not Provisioned"},
        StrCase{"OnlyTheSkippedByteIsNotProvisioned", str_reply(0xAE, Bytes{1}), 0xAE,
                "Not Provisioned"},
        StrCase{"LengthZeroIsNoValue", FeatureReport{0xAE, 0, {}}, 0xAE, std::nullopt},
        StrCase{"AnotherOpcodeIsNoValue", str_reply(0xA4, text_field("ABC")), 0xAE, std::nullopt},
        StrCase{"PayloadShorterThanAnnounced", FeatureReport{0xAE, 200, text_field("SN")}, 0xAE,
                "SN"},
        StrCase{"Utf8IsDecoded", str_reply(0xA4, text_field("\xC3\xA9t\xC3\xA9")), 0xA4,
                "\xC3\xA9t\xC3\xA9"},
        StrCase{"InvalidUtf8IsReplaced",
                str_reply(0xAE, text_field("A\xFE"
                                           "B")),
                0xAE,
                "A\xEF\xBF\xBD"
                "B"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValuesCase {
    const char* name;
    FeatureReport reply;
    // Names mapped to values. It stays empty when no known tag is found, which is not an error.
    hidlink::AttributeMap expected;
};

// A payload of 5-byte records; report_length is the payload's length unless given.
FeatureReport values_reply(std::vector<std::pair<std::uint8_t, std::uint32_t>> records,
                           std::optional<std::uint8_t> length = {}) {
    const Bytes reply = sim::attribute_values_reply(1, 0x83, records);
    // Drops the three header bytes, which are report id, opcode and length, and takes as many
    // bytes as the length says. Two records give a length of 10, so the payload is bytes 3 to 12.
    Bytes payload(reply.begin() + 3, reply.begin() + 3 + reply[2]);
    // A length passed in replaces the true one in the header but leaves the payload as it is, so a
    // case can announce more or fewer bytes than are present.
    return {0x83, length.value_or(static_cast<std::uint8_t>(payload.size())), payload};
}

class AttributeValues : public testing::TestWithParam<ValuesCase> {};

TEST_P(AttributeValues, MapsKnownTagsToTheirNames) {
    EXPECT_EQ(hidlink::parse_attribute_values(GetParam().reply), GetParam().expected);
}

// Each record is a tag followed by a 32-bit value, lowest byte first: {4, 0, 1, 0, 0} is tag 4
// with 0 + 1 * 256 = 256. Records are read while they fit in both the announced length and the
// real payload. A length of 9 therefore gives one record out of two, a length of 4 gives none, and
// 250 over a 5-byte payload gives one. Unlike the text parser, this one does not check the reply's
// opcode, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeValues,
    testing::Values(
        ValuesCase{"TwoRecords",
                   values_reply({{9, 70}, {4, 0x6512AB34}}),
                   {{"hw_id", 70}, {"build_timestamp", 0x6512AB34}}},
        ValuesCase{"LeastSignificantByteFirst",
                   FeatureReport{0x83, 10, {9, 1, 0, 0, 0, 4, 0, 1, 0, 0}},
                   {{"hw_id", 1}, {"build_timestamp", 256}}},
        ValuesCase{"LaterTagWins", values_reply({{9, 65}, {9, 66}}), {{"hw_id", 66}}},
        ValuesCase{"UnknownTagsChangeNothing",
                   values_reply({{3, 1}, {6, 2}, {7, 3}, {8, 4}, {18, 5}, {255, 6}}),
                   {}},
        ValuesCase{"EveryKnownTag",
                   values_reply({{0, 10},
                                 {1, 11},
                                 {2, 12},
                                 {4, 14},
                                 {5, 15},
                                 {9, 19},
                                 {10, 20},
                                 {11, 21},
                                 {12, 22},
                                 {13, 23},
                                 {14, 24},
                                 {15, 25}}),
                   {{"unique_id", 10},
                    {"product_id", 11},
                    {"capabilities", 12},
                    {"build_timestamp", 14},
                    {"radio_build_timestamp", 15},
                    {"hw_id", 19},
                    {"boot_build_timestamp", 20},
                    {"frame_rate", 21},
                    {"secondary_build_timestamp", 22},
                    {"secondary_boot_build_timestamp", 23},
                    {"secondary_hw_id", 24},
                    {"data_streaming", 25}}},
        ValuesCase{"LastTwoTags",
                   values_reply({{16, 26}, {17, 27}}),
                   {{"trackpad_id", 26}, {"secondary_trackpad_id", 27}}},
        ValuesCase{"LengthBelowOneRecordIsEmpty", values_reply({{9, 70}}, 4), {}},
        ValuesCase{"PartialRecordIsNotRead", values_reply({{9, 70}, {4, 5}}, 9), {{"hw_id", 70}}},
        ValuesCase{"PayloadShorterThanAnnounced", values_reply({{9, 70}}, 250), {{"hw_id", 70}}},
        ValuesCase{"ReplyOfAnotherOpcodeIsReadAllTheSame",
                   FeatureReport{0x11, 5, {9, 70, 0, 0, 0}},
                   {{"hw_id", 70}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The reply read

TEST(ReplyRead, RetriesOnlyTheReadUntilTheReplyIsReady) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "SN1", 70, 1);
    // The first two reads fail and the third succeeds, giving three reads after one request. A
    // pause of 0.01 s follows each failed read, hence the 0.02 s slept.
    unit.faults.failing_reads = 2;
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);

    EXPECT_EQ(hidlink::get_serial_dravik(device), "SN1");
    EXPECT_EQ(bench.hid.count(HidCallKind::Send), 1U);
    EXPECT_EQ(bench.hid.count(HidCallKind::Get), 3U);
    EXPECT_DOUBLE_EQ(bench.clock.slept(), 0.02);
}

TEST(ReplyRead, SplitsTheReply) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    // Answers a request with opcode 0x83 by a reply of type 0x42. The read hands the type over
    // unchecked, so comparing it with the request is left to the caller.
    unit.scripted_replies[{1, 0x83}] = sim::reply_bytes(1, 0x42, Bytes{7, 8, 9});
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);
    device.send_feature_report(hid_block({1, 0x83}));
    const FeatureReport reply = hidlink::get_feature_report(device, 1);
    EXPECT_EQ(reply.report_type, 0x42);
    EXPECT_EQ(reply.report_length, 3);
    EXPECT_EQ(reply.report_bytes, (Bytes{7, 8, 9}));
    EXPECT_EQ(bench.hid.count(HidCallKind::Send), 1U);  // the read sends nothing
}

// Time in steps of an eighth of a second, so that the end of the window is met exactly.
class EighthsClock final : public platform::Clock {
public:
    double now() override { return now_; }
    // Ignores the pause asked for and moves on by 0.125, which binary floating point holds
    // exactly. Four steps make exactly 0.5, whereas a sum of 0.01 steps can land just beside it
    // and change the number of attempts.
    void sleep(double /*seconds*/) override { now_ += 0.125; }

private:
    double now_ = 0.0;
};

TEST(ReplyRead, ReplyTooShortForItsHeaderIsAFailedAttempt) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    // Two bytes are one short of the header of report id, opcode and length, so there is no length
    // to read.
    unit.scripted_replies[{1, 0xAE}] = {1, 0xAE};
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);
    device.send_feature_report(hid_block({1, 0xAE, 1, 1}));
    // The two bytes are not taken as a reply: the read goes on trying until its window is over.
    EXPECT_THROW(hidlink::get_feature_report(device, 1), HidError);
    EXPECT_GT(bench.hid.count(HidCallKind::Get), 2U);
    EXPECT_EQ(bench.hid.count(HidCallKind::Send), 1U);
}

TEST(ReplyRead, GivesUpWhenTheWindowHasPassed) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    unit.faults.silent = true;
    HidBench bench({unit});
    EighthsClock coarse;
    // Set up after the bench's own clock scope, so this clock is the one in force for the read.
    const platform::ScopedClock coarse_scope(coarse);
    auto device = bench.open_one(DRAVIK_USB);
    device.send_feature_report(hid_block({1, 0xAE, 1, 1}));

    EXPECT_THROW(hidlink::get_feature_report(device, 1), HidError);
    // Attempts at 0, 0.125, 0.25 and 0.375; at 0.5 the window is over.
    EXPECT_EQ(bench.hid.count(HidCallKind::Get), 4U);
}

// A clock whose time passes the window between the start of the read and its first attempt, as
// when the reading thread is held up: the reply waiting there is read all the same.
class LateClock final : public platform::Clock {
public:
    // The first call, which marks the start of the read, gives 0; each later one gives 10, far
    // beyond the half-second window. A loop that looked at the time before its first attempt would
    // give up without reading.
    double now() override { return calls_++ == 0 ? 0.0 : 10.0; }
    void sleep(double /*seconds*/) override {}

private:
    int calls_ = 0;
};

TEST(ReplyRead, AReplyIsReadOnceAtLeastHoweverLateTheReadingThreadComes) {
    HidBench bench({sim::dravik(DRAVIK_USB, "SN1", 70, 1)});
    LateClock late;
    const platform::ScopedClock late_scope(late);
    auto device = bench.open_one(DRAVIK_USB);

    EXPECT_EQ(hidlink::get_serial_dravik(device), "SN1");
    // One read is enough because the reply is already waiting; the late clock must neither prevent
    // it nor cause a second one.
    EXPECT_EQ(bench.hid.count(HidCallKind::Get), 1U);
}

TEST(ReplyRead, SilentUnitFailsTheQueryWithinHalfASecond) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    unit.faults.silent = true;
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);

    EXPECT_THROW(hidlink::get_serial_dravik(device), HidError);
    EXPECT_EQ(bench.hid.count(HidCallKind::Send), 1U);
    // One pause more than 0.5 s may be needed to see the window closed, never two.
    EXPECT_GE(bench.clock.slept(), 0.5 - 1e-9);
    // The small tolerance absorbs the rounding of many added pauses of 0.01 s. Fifty of them may
    // sum to just under 0.5, in which case a fifty-first is made and the total is about 0.51.
    EXPECT_LE(bench.clock.slept(), 0.51 + 1e-9);
}

TEST(ReplyRead, FailedSendReadsNothing) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    unit.faults.fail_sends = true;
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);

    EXPECT_THROW(hidlink::get_build_ts_dravik(device), HidError);
    // The failed send is tried once and not repeated; unlike the read, it has no retry window.
    EXPECT_EQ(bench.hid.count(HidCallKind::Send), 1U);
    EXPECT_EQ(bench.hid.count(HidCallKind::Get), 0U);
}

// ---------------------------------------------------------------------------------------------
// Queries and commands: which report and opcode go to which target

struct RouteCase {
    const char* name;
    sim::HidUnit unit;
    // Also checks the value returned, so each case covers the answer as well as the bytes sent.
    std::function<void(MyHidDevice&)> operation;
    Bytes expected_request;  // nothing: no request at all
    // The report id the reply must be read with, or nothing for commands, which must not wait for
    // a reply.
    std::optional<std::uint8_t> read_with;
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, SendsTheRequestOfItsTarget) {
    HidBench bench({GetParam().unit});
    auto device = bench.open_one(GetParam().unit.product_id);
    GetParam().operation(device);

    const auto sent = bench.hid.sent_to(bench.hid.path_of(0));
    if (GetParam().expected_request.empty()) {
        EXPECT_TRUE(sent.empty());
    } else {
        EXPECT_THAT(sent, ElementsAre(GetParam().expected_request));
    }
    std::vector<std::uint8_t> read_ids;
    // Byte 0 of the buffer handed to a read is its report id. Gathering them all lets the check
    // below require exactly one read, on the expected id.
    for (const auto& call : bench.hid.calls()) {
        if (call.kind == HidCallKind::Get) {
            read_ids.push_back(call.data.at(0));
        }
    }
    if (GetParam().read_with) {
        EXPECT_THAT(read_ids, ElementsAre(*GetParam().read_with));
    } else {
        EXPECT_TRUE(read_ids.empty());
    }
}

// Requests to the Dravik use report 1, even through a dongle. For the dongle itself the version
// decides: 0x0002 takes report 2 with opcodes 0xAE and 0x83, while 0x0001 and 0x0200 take report 1
// with 0xA4 and 0xA6. Reboot to BL keeps opcode 0x90 and changes only the report id. The build
// query returns the hardware id first and the timestamp second. The Wispen unit rebooted under the
// Solmere class shows that the report follows the handle's version, not its product.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    testing::Values(
        RouteCase{"DravikSerial", sim::dravik(DRAVIK_USB, "D1", 70, 1),
                  [](MyHidDevice& d) { EXPECT_EQ(hidlink::get_serial_dravik(d), "D1"); },
                  hid_block({1, 0xAE, 1, 1}), 1},
        RouteCase{"DravikSerialThroughV2DongleIgnoresItsVersion",
                  [] {
                      auto u = sim::dongle(SOLMERE, 2, "S1", 70, 1);
                      // The dongle's own serial is S1 and that of the linked Dravik is D9, so the
                      // text returned tells which of the two answered.
                      u.linked = sim::DravikIdentity{"D9", 70, 1};
                      return u;
                  }(),
                  [](MyHidDevice& d) { EXPECT_EQ(hidlink::get_serial_dravik(d), "D9"); },
                  hid_block({1, 0xAE, 1, 1}), 1},
        RouteCase{"DravikBuildTs", sim::dravik(DRAVIK_BLE, "D1", 71, 0x6512AB34),
                  [](MyHidDevice& d) {
                      EXPECT_EQ(hidlink::get_build_ts_dravik(d), std::make_pair(71U, 0x6512AB34U));
                  },
                  hid_block({1, 0x83}), 1},
        RouteCase{"V2DongleSerial", sim::dongle(WISPEN, 0x0002, "W2", 70, 1),
                  [](MyHidDevice& d) { EXPECT_EQ(hidlink::get_serial_dongle(d), "W2"); },
                  hid_block({2, 0xAE, 1, 1}), 2},
        RouteCase{"V1DongleSerial", sim::dongle(SOLMERE, 0x0200, "S512", 70, 1),
                  [](MyHidDevice& d) { EXPECT_EQ(hidlink::get_serial_dongle(d), "S512"); },
                  hid_block({1, 0xA4, 1, 1}), 1},
        RouteCase{"V2DongleBuildTs", sim::dongle(SOLMERE, 0x0002, "S", 80, 0x650F0C11),
                  [](MyHidDevice& d) {
                      EXPECT_EQ(hidlink::get_build_ts_dongle(d), std::make_pair(80U, 0x650F0C11U));
                  },
                  hid_block({2, 0x83}), 2},
        RouteCase{"V1DongleBuildTs", sim::dongle(WISPEN, 0x0001, "W", 81, 0x650F0C12),
                  [](MyHidDevice& d) {
                      EXPECT_EQ(hidlink::get_build_ts_dongle(d), std::make_pair(81U, 0x650F0C12U));
                  },
                  hid_block({1, 0xA6}), 1},
        RouteCase{
            "RebootToBlDravik", sim::dravik(DRAVIK_USB, "D", 70, 1),
            [](MyHidDevice& d) { EXPECT_TRUE(hidlink::reboot_to_BL(k_EDeviceClass_Dravik, d)); },
            hid_block({1, 0x90}), std::nullopt},
        RouteCase{
            "RebootToBlDravikThroughV2DongleStaysOnReport1", sim::dongle(SOLMERE, 2, "S", 70, 1),
            [](MyHidDevice& d) { EXPECT_TRUE(hidlink::reboot_to_BL(k_EDeviceClass_Dravik, d)); },
            hid_block({1, 0x90}), std::nullopt},
        RouteCase{
            "RebootToBlV2Dongle", sim::dongle(SOLMERE, 2, "S", 70, 1),
            [](MyHidDevice& d) { EXPECT_TRUE(hidlink::reboot_to_BL(k_EDeviceClass_Solmere, d)); },
            hid_block({2, 0x90}), std::nullopt},
        RouteCase{
            "RebootToBlV1Dongle", sim::dongle(WISPEN, 0x0200, "W", 70, 1),
            [](MyHidDevice& d) { EXPECT_TRUE(hidlink::reboot_to_BL(k_EDeviceClass_Solmere, d)); },
            hid_block({1, 0x90}), std::nullopt},
        RouteCase{"RebootDravik", sim::dravik(DRAVIK_USB, "D", 70, 1),
                  [](MyHidDevice& d) { EXPECT_TRUE(hidlink::reboot(k_EDeviceClass_Dravik, d)); },
                  hid_block({1, 0x95}), std::nullopt},
        RouteCase{"RebootOfADongleSendsNothing", sim::dongle(SOLMERE, 2, "S", 70, 1),
                  [](MyHidDevice& d) { EXPECT_FALSE(hidlink::reboot(k_EDeviceClass_Solmere, d)); },
                  Bytes{}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Queries, AttributeAnswerWithoutTheTwoValuesReadsZero) {
    sim::HidUnit unit = sim::dravik(DRAVIK_USB, "A", 70, 1);
    // The reply is valid but holds only tag 0, neither the hardware id (9) nor the build timestamp
    // (4). Each missing value reads as 0 and no error is raised, so a caller cannot tell a missing
    // value from a real zero.
    unit.scripted_replies[{1, 0x83}] = sim::attribute_values_reply(1, 0x83, {{0, 5}});
    HidBench bench({unit});
    auto device = bench.open_one(DRAVIK_USB);
    EXPECT_EQ(hidlink::get_build_ts_dravik(device), std::make_pair(0U, 0U));
}

TEST(Queries, UnwrittenSerialIsNotProvisioned) {
    // An empty serial makes a unit whose serial was never written. The query then returns a text
    // and does not throw, so callers have to compare against that text.
    HidBench bench({sim::dravik(DRAVIK_USB, std::nullopt, 70, 1)});
    auto device = bench.open_one(DRAVIK_USB);
    EXPECT_EQ(hidlink::get_serial_dravik(device), "Not Provisioned");
}

TEST(Queries, StringAttributeAsksForTheGivenNumber) {
    HidBench bench({sim::dravik(DRAVIK_USB, "A", 70, 1)});
    auto device = bench.open_one(DRAVIK_USB);
    // The firmware has no attribute 7 written.
    EXPECT_EQ(hidlink::get_str_attribute(device, 1, 7, 0xAE), "Not Provisioned");
    // The requested number 7 travels in the fourth byte, and the request is sent once even though
    // the attribute holds nothing.
    EXPECT_THAT(bench.hid.sent_to(bench.hid.path_of(0)), ElementsAre(hid_block({1, 0xAE, 1, 7})));
}

TEST(Queries, DravikQueryThroughADongleWithAFailingLinkFails) {
    sim::HidUnit unit = sim::dongle(SOLMERE, 2, "S", 70, 1);
    // Fails the queries meant for the Dravik behind the dongle and leaves the dongle's own alone,
    // so one handle can show both outcomes. It also shows that a failed query leaves the handle
    // usable for the next one.
    unit.faults.fail_dravik_queries = true;
    HidBench bench({unit});
    auto device = bench.open_one(SOLMERE);
    EXPECT_THROW(hidlink::get_serial_dravik(device), HidError);
    // The dongle's own queries still answer.
    EXPECT_EQ(hidlink::get_serial_dongle(device), "S");
}

}  // namespace
