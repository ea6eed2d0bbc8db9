// Device types and classes, hex_to_ascii and the exact text of the inventory report.
#include <gtest/gtest.h>

#include "inventory/types.hpp"

using namespace inventory;

namespace {

// The result has no padding: 0x00AB is the same integer as 0xAB and prints two digits, while zero
// still prints one. The last value is the largest that fits 32 bits.
TEST(HexToAscii, LowerPrefixUpperDigitsNoLeadingZeros) {
    EXPECT_EQ(hex_to_ascii(0), "0x0");
    EXPECT_EQ(hex_to_ascii(31), "0x1F");
    EXPECT_EQ(hex_to_ascii(0x00AB), "0xAB");
    EXPECT_EQ(hex_to_ascii(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(DeviceTypeStrings, IndexedByTheTypeValue) {
    const std::array<std::string_view, 7> names = {"Dravik BL",  "Solmere BL", "Dravik USB",
                                                   "Dravik BLE", "Dravik ESB", "Solmere USB",
                                                   "Wispen USB"};
    // The size check is fatal because the loop indexes both tables with `at`, which would throw
    // past the end of a shorter one.
    ASSERT_EQ(Device_Type_Strings.size(), names.size());
    for (std::size_t type = 0; type < names.size(); ++type) {
        EXPECT_EQ(Device_Type_Strings.at(type), names.at(type)) << type;
    }
}

TEST(DeviceClass, FollowsTheType) {
    for (auto t : {k_EDeviceType_Dravik_BL, k_EDeviceType_Dravik_USB, k_EDeviceType_Dravik_BLE,
                   k_EDeviceType_Dravik_ESB}) {
        EXPECT_EQ(get_device_class(t), k_EDeviceClass_Dravik) << t;
    }
    // Wispen has no class of its own here: its type maps to the Solmere class.
    for (auto t : {k_EDeviceType_Solmere_BL, k_EDeviceType_Solmere_USB, k_EDeviceType_Wispen_USB}) {
        EXPECT_EQ(get_device_class(t), k_EDeviceClass_Solmere) << t;
    }
}

TEST(UnitRecord, NameFollowsTypeAndTimestampsAreHexText) {
    // The arguments are type, hardware ID, serial, current timestamp and update timestamp. The
    // name is not passed in, so it can only come from the type.
    const auto r = make_unit_record(k_EDeviceType_Wispen_USB, 66, "S", 0x5F3A1B2C, 0);
    EXPECT_EQ(r.Name, "Wispen USB");
    EXPECT_EQ(r.current_ts, "0x5F3A1B2C");
    EXPECT_EQ(r.update_ts, "0x0");
    EXPECT_EQ(make_unit_record(k_EDeviceType_Solmere_BL, 66, "S", 0, 1).Name, "Solmere BL");
}

// With no entries the brackets stay together on one line, and nothing follows the closing brace,
// not even a newline.
TEST(ReportText, EmptyListIsFourLines) {
    EXPECT_EQ(report_text(InventoryReport{}),
              "{\n    \"version\": \"1.3\",\n    \"updates_available\": []\n}");
}

TEST(ReportText, ExampleLayoutByteForByte) {
    InventoryReport report;
    report.updates_available = {
        make_unit_record(k_EDeviceType_Dravik_BL, 70, "SN0001", 0, 0x6512AB34),
        make_unit_record(k_EDeviceType_Solmere_USB, 66, std::nullopt, 0x5F3A1B2C, 0x650F0C11)};
    // The raw string is compared byte for byte, so its indentation is part of the expectation and
    // must not be reformatted. A missing serial is written as a bare null, while timestamps are
    // quoted text and type and hardware ID are plain numbers.
    EXPECT_EQ(report_text(report), R"({
    "version": "1.3",
    "updates_available": [
        {
            "type": 0,
            "Name": "Dravik BL",
            "hardware_id": 70,
            "serial_number": "SN0001",
            "current_ts": "0x0",
            "update_ts": "0x6512AB34"
        },
        {
            "type": 5,
            "Name": "Solmere USB",
            "hardware_id": 66,
            "serial_number": null,
            "current_ts": "0x5F3A1B2C",
            "update_ts": "0x650F0C11"
        }
    ]
})");
}

struct EscapeCase {
    std::string serial;
    // The expected JSON token, including its surrounding quotes.
    std::string written;
};

class SerialEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(SerialEscape, IsAsciiJson) {
    InventoryReport report;
    report.updates_available = {
        make_unit_record(k_EDeviceType_Dravik_USB, 4294967295U, GetParam().serial, 1, 2)};
    const std::string text = report_text(report);
    // The trailing comma and newline pin the end of the value, so extra characters after the
    // expected token would fail the search.
    EXPECT_NE(text.find("\"serial_number\": " + GetParam().written + ",\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"hardware_id\": 4294967295,"), std::string::npos);
    for (char c : text) {
        // A byte of 0x80 or above fails whether char is signed or not: it is either negative or
        // greater than 0x7E.
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int(c);
    }
}

// Strings holding control bytes are built with a length, since a plain literal would end at the
// NUL. The text "None" stays quoted, unlike a missing serial. Code points above U+FFFF need a
// surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and lower
// ten bits 0x200 give de00.
INSTANTIATE_TEST_SUITE_P(
    Texts, SerialEscape,
    testing::Values(EscapeCase{"None", "\"None\""}, EscapeCase{"", "\"\""},
                    EscapeCase{"a\"b", R"("a\"b")"}, EscapeCase{"a\\b", R"("a\\b")"},
                    EscapeCase{"a/b", "\"a/b\""}, EscapeCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                    EscapeCase{std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
                    EscapeCase{std::string("\0", 1), R"("\u0000")"},
                    EscapeCase{"caf\xC3\xA9", R"("caf\u00e9")"},
                    EscapeCase{"\xE2\x82\xAC", R"("\u20ac")"},
                    EscapeCase{"\xEF\xBF\xBD", R"("\ufffd")"},
                    EscapeCase{"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"}));

}  // namespace
