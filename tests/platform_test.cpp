// Platform helpers: UTF-8 validation and decoding, wide texts, whole-file reads, the virtual clock,
// the USB device that a Windows location path names.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/usb_path.hpp"
#include "platform/utf8.hpp"
#include "support.hpp"

namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct Utf8Case {
    std::string input;
    bool valid;
    std::string replaced;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, StrictCheckAndReplacingDecode) {
    EXPECT_EQ(platform::is_valid_utf8(GetParam().input), GetParam().valid);
    EXPECT_EQ(platform::decode_utf8_replacing(bytes_of(GetParam().input)), GetParam().replaced);
}

const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8,
    testing::Values(Utf8Case{"", true, ""}, Utf8Case{"abc", true, "abc"},
                    Utf8Case{std::string("a\0b", 3), true, std::string("a\0b", 3)},
                    Utf8Case{"\xC3\xA9", true, "\xC3\xA9"},
                    Utf8Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
                    Utf8Case{"\xFF", false, R}, Utf8Case{"a\xC3", false, "a" + R},
                    Utf8Case{"\xC0\xAF", false, R + R},                  // overlong
                    Utf8Case{"\xED\xA0\x80", false, R + R + R},          // surrogate
                    Utf8Case{"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
                    Utf8Case{"\xE2\x82"
                             "x",
                             false, R + "x"},  // cut sequence, one U+FFFD
                    Utf8Case{"\xF0\x9F\x98", false, R}));

// Wide texts: UTF-16 on Windows, UTF-32 elsewhere; the same characters give the same UTF-8.
struct WideCase {
    const char* name;
    std::wstring wide;
    std::string utf8;
    bool round_trip;  // whether utf8_to_wide gives `wide` back
};

class WideText : public testing::TestWithParam<WideCase> {};

TEST_P(WideText, BecomesUtf8AndBack) {
    EXPECT_EQ(platform::wide_to_utf8(GetParam().wide), GetParam().utf8);
    if (GetParam().round_trip) {
        EXPECT_EQ(platform::utf8_to_wide(GetParam().utf8), GetParam().wide);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WideText,
    testing::Values(WideCase{"empty", L"", "", true}, WideCase{"ascii", L"SN-01", "SN-01", true},
                    WideCase{"two_bytes", L"caf\u00e9", "caf\xC3\xA9", true},
                    WideCase{"three_bytes", L"\u20ac1",
                             "\xE2\x82\xAC"
                             "1",
                             true},
                    // A surrogate pair on Windows, one unit elsewhere.
                    WideCase{"beyond_the_basic_plane", L"a\U0001F600b",
                             "a\xF0\x9F\x98\x80"
                             "b",
                             true},
                    WideCase{"lone_high_surrogate", std::wstring{L'a', wchar_t(0xD83D), L'b'},
                             "a" + R + "b", false},
                    WideCase{"lone_low_surrogate", std::wstring{wchar_t(0xDE00)}, R, false},
                    WideCase{"pair_reversed", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}, R + R,
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8ToWide, InvalidUtf8BecomesTheReplacementCharacter) {
    EXPECT_EQ(platform::utf8_to_wide("a\xFF"
                                     "b"),
              std::wstring(L"a\uFFFDb"));
}

TEST(ReadWholeFile, ReadsBytesExactlyAndRefusesWhatIsNoFile) {
    const sim::ScratchFolder dir;
    // Nothing is translated: not CR LF, not the byte that ends a text file on some hosts.
    const std::string content("\x00\xFF\r\n\x1A abc", 8);
    dir.write("f.bin", content);
    EXPECT_EQ(platform::read_whole_file("f.bin"), content);
    dir.write("empty", "");
    EXPECT_EQ(platform::read_whole_file("empty"), "");
    EXPECT_EQ(platform::read_whole_file("absent"), std::nullopt);
    EXPECT_EQ(platform::read_whole_file("."), std::nullopt);
}

// A file larger than the host can hold in memory is out of memory at once, neither cut to the part
// that fits nor read until memory runs out. On a 32-bit host (armhf): past 2^31, and past 2^32,
// which a 32-bit size would wrap to 5. The files are sparse: nothing of their size is written or
// allocated.
TEST(ReadWholeFile, AFileLargerThanTheHostCanHoldIsOutOfMemory) {
    if (sizeof(std::size_t) > 4) {
        GTEST_SKIP() << "a 64-bit host can hold any file a test can make";
    }
    const sim::ScratchFolder dir;
    for (const std::uintmax_t size :
         {(std::uintmax_t{1} << 31U) + 1, (std::uintmax_t{1} << 32U) + 5}) {
        dir.write("large", "");
        std::filesystem::resize_file(dir.path() / "large", size);
        ASSERT_EQ(std::filesystem::file_size(dir.path() / "large"), size);
        EXPECT_THROW((void)platform::read_whole_file("large"), std::bad_alloc) << size << " bytes";
    }
}

TEST(VirtualClock, SleepingMovesTimeOnAtOnce) {
    platform::VirtualClock virtual_clock;
    const platform::ScopedClock scope(virtual_clock);
    const double start = platform::clock().now();
    platform::clock().sleep(2.0);
    EXPECT_DOUBLE_EQ(platform::clock().now() - start, 2.0);
    EXPECT_DOUBLE_EQ(virtual_clock.slept(), 2.0);
}

// ---------------------------------------------------------------------------------------------
// Windows location paths: a unit's HID interface and its bootloader's COM port sit at or below
// one USB device, whose path is the unit's place.

struct LocationCase {
    const char* name;
    std::string path;
    std::optional<std::string> device;
};

void PrintTo(const LocationCase& c, std::ostream* out) {
    *out << c.name;
}

class LocationPath : public testing::TestWithParam<LocationCase> {};

TEST_P(LocationPath, NamesItsUsbDeviceOrNothing) {
    EXPECT_EQ(platform::usb_device_of_location_path(GetParam().path), GetParam().device);
    // What it gives is read back whole from a port's listing.
    if (GetParam().device) {
        const platform::PortInfo port{
            "\\\\.\\COM7", "COM7",
            "USB VID:PID=4B7C:1005 SER=BL0001 LOCATION=" + *GetParam().device};
        EXPECT_EQ(platform::usb_port_path_of_port(port), GetParam().device);
    }
}

const std::string ON_HUB = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)";

INSTANTIATE_TEST_SUITE_P(
    Paths, LocationPath,
    testing::Values(
        LocationCase{"device_on_a_hub", ON_HUB, ON_HUB},
        LocationCase{"device_on_a_root_port", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)",
                     "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
        LocationCase{"interface_of_a_composite_device", ON_HUB + "#USBMI(0)", ON_HUB},
        LocationCase{"second_interface", ON_HUB + "#USBMI(12)", ON_HUB},
        LocationCase{"acpi_form", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)",
                     std::nullopt},
        LocationCase{"root_hub", "PCIROOT(0)#PCI(1400)#USBROOT(0)", std::nullopt},
        LocationCase{"pci_device", "PCIROOT(0)#PCI(1400)", std::nullopt},
        LocationCase{"usb4_router", "PCIROOT(0)#PCI(0D00)#USB4ROOT(0)#USB4(1)", std::nullopt},
        // Below an interface the walk up the device tree finds the device.
        LocationCase{"below_an_interface", ON_HUB + "#USBMI(0)#HID(0)", std::nullopt},
        LocationCase{"interface_of_an_interface", ON_HUB + "#USBMI(0)#USBMI(1)", std::nullopt},
        LocationCase{"port_with_nothing_before_it", "USB(4)", std::nullopt},
        LocationCase{"interface_alone", "USBMI(0)", std::nullopt},
        LocationCase{"empty", "", std::nullopt},
        LocationCase{"empty_element", "PCIROOT(0)##USBROOT(0)#USB(2)", std::nullopt},
        LocationCase{"ends_in_a_separator", ON_HUB + "#", std::nullopt},
        LocationCase{"unclosed", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4", std::nullopt},
        LocationCase{"port_not_a_number", "PCIROOT(0)#USBROOT(0)#USB(x4)", std::nullopt},
        LocationCase{"port_empty", "PCIROOT(0)#USBROOT(0)#USB()", std::nullopt},
        LocationCase{"nested_brackets", "PCIROOT(0)#USBROOT(0)#USB(4)(5)", std::nullopt},
        LocationCase{"lower_case", "pciroot(0)#pci(1400)#usbroot(0)#usb(2)", std::nullopt},
        LocationCase{"blank_inside", "PCIROOT(0)#PCI(14 00)#USBROOT(0)#USB(2)", std::nullopt},
        LocationCase{"colon_inside", "PCIROOT(0)#PCI(14:00)#USBROOT(0)#USB(2)", std::nullopt},
        LocationCase{"not_ascii", "PCIROOT(0)#PCI(14\xC3\xA9)#USBROOT(0)#USB(2)", std::nullopt},
        LocationCase{"setup_api_location_text", "Port_#0002.Hub_#0004", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
