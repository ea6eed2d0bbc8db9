// The Windows serial layer where it needs no port at the other end: failures carry the system's
// own text, and drivers that no port at hand behaves like are played behind the layer's table of
// Win32 calls. Ports with a unit behind them are tested under wine from the Linux side. Where a
// port or a HID interface sits on USB: device trees played behind the table of configuration
// manager calls, and ports registered in the system's device setup.
#include <gtest/gtest.h>

#include <windows.h>
// Defines the class GUID and the property keys here rather than taking them from a library.
#include <initguid.h>
// Must come after initguid.h.
#include <devguid.h>
#include <devpkey.h>
#include <hidclass.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.hpp"
#include "platform/serial_windows.hpp"
#include "platform/usb_path.hpp"
#include "platform/usb_path_windows.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

// Setup's own call (Windows Vista and later) that the tool chain's header does not declare; its
// import library has it.
extern "C" DECLSPEC_IMPORT BOOL WINAPI
SetupDiSetDevicePropertyW(HDEVINFO list, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                          DEVPROPTYPE type, const BYTE* buffer, DWORD size, DWORD flags);

namespace {

TEST(WindowsErrorText, IsTheSystemsTextWithoutItsLineEnd) {
    const std::string text = platform::win32::error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_NE(text.back(), ' ');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text.rfind("system error", 0), std::string::npos);
    // A number the system has no text for is shown as a number.
    EXPECT_EQ(platform::win32::error_text(0x2000FFFFU), "system error 536936447");
}

// The system's texts may hold line breaks, laid out or asked for by the text itself (%n); either
// kind would split the one line a failure is reported on. Messages given as text go through the
// same formatting as the system's own.
struct MessageCase {
    const char* name;
    const wchar_t* message;
    const char* line;
};

void PrintTo(const MessageCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsMessageLine : public testing::TestWithParam<MessageCase> {};

TEST_P(WindowsMessageLine, IsOneLineWithoutBlanksAtItsEnd) {
    EXPECT_EQ(platform::win32::message_line(FORMAT_MESSAGE_FROM_STRING, GetParam().message, 0),
              GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WindowsMessageLine,
    testing::Values(MessageCase{"laid_out_over_two_lines", L"The device is not\r\nconnected.\r\n",
                                "The device is not connected."},
                    MessageCase{"break_asked_for",
                                L"The request failed.%nUnplug the device and try again.",
                                "The request failed. Unplug the device and try again."},
                    MessageCase{"blanks_around_breaks_and_at_the_end",
                                L"First.  \r\n\r\n \tSecond. \t\r\n", "First. Second."},
                    MessageCase{"runs_of_blanks", L" Two  blanks,\ta tab. ", "Two blanks, a tab."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsSerialPort, OpenFailureNamesThePortAndTheSystemsReason) {
    try {
        (void)platform::SerialPort::open("\\\\.\\COM231");
        FAIL() << "a port that does not exist was opened";
    } catch (const platform::SerialOpenError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("\\\\.\\COM231: ", 0), 0U) << text;
        EXPECT_GT(text.size(), std::string("\\\\.\\COM231: ").size()) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Drivers played behind the table of calls

using std::chrono::milliseconds;

// How one read with a wait comes back: with a byte, with nothing at once, or with nothing once
// its whole wait is over.
enum class Read { byte, nothing_at_once, nothing_after_wait };

// A serial driver, on a clock of its own that moves only when the driver waits or is asked to
// sleep. Its handle is a real one (an event), which the port closes as any other.
struct PlayedDriver {
    DCB reported{};                        // what GetCommState reports
    std::optional<DCB> configured;         // what SetCommState was given and took
    bool refuses_settings = false;         // SetCommState fails whatever it is given
    COMMTIMEOUTS timeouts{};               // the last ones set
    std::deque<Read> reads;                // how the next reads come back, in turn
    Read then = Read::nothing_after_wait;  // how reads come back once `reads` is used up
    std::uint8_t byte = 0x7E;              // what a read with a byte brings
    std::optional<DWORD> gone_error;       // the state query fails so: the device has gone
    std::vector<std::string> calls;        // each read, state query and sleep, in order
    milliseconds elapsed{0};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

PlayedDriver* played = nullptr;  // the driver the table's calls reach

HANDLE WINAPI played_create_file(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                 HANDLE) {
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL WINAPI played_get_comm_state(HANDLE, LPDCB settings) {
    *settings = played->reported;
    return TRUE;
}

// SetCommState refuses equal XON and XOFF characters, flow control or not.
BOOL WINAPI played_set_comm_state(HANDLE, LPDCB settings) {
    if (played->refuses_settings || settings->XonChar == settings->XoffChar) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    played->configured = *settings;
    return TRUE;
}

BOOL WINAPI played_set_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    played->timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI played_read_file(HANDLE, LPVOID buffer, DWORD, LPDWORD got, LPOVERLAPPED) {
    *got = 0;
    // A read that takes only what has come: nothing has.
    if (played->timeouts.ReadIntervalTimeout == MAXDWORD) {
        return TRUE;
    }
    // A loop that reads on and on without time passing would never end: the driver gives up.
    if (played->calls.size() > 100000) {
        ::SetLastError(ERROR_BUSY);
        return FALSE;
    }
    const DWORD wait = played->timeouts.ReadTotalTimeoutConstant;
    Read read = played->then;
    if (!played->reads.empty()) {
        read = played->reads.front();
        played->reads.pop_front();
    }
    switch (read) {
        case Read::byte:
            *static_cast<std::uint8_t*>(buffer) = played->byte;
            *got = 1;
            played->calls.push_back("read: byte");
            break;
        case Read::nothing_at_once:
            played->calls.push_back("read: nothing at once");
            break;
        case Read::nothing_after_wait:
            played->elapsed += milliseconds(wait);
            played->calls.push_back("read: nothing after " + std::to_string(wait) + " ms");
            break;
    }
    return TRUE;
}

BOOL WINAPI played_clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    played->calls.emplace_back("state");
    if (played->gone_error) {
        ::SetLastError(*played->gone_error);
        return FALSE;
    }
    *errors = 0;
    *status = COMSTAT{};
    return TRUE;
}

void WINAPI played_sleep(DWORD ms) {
    played->elapsed += milliseconds(ms);
    played->calls.push_back("sleep " + std::to_string(ms) + " ms");
}

std::chrono::steady_clock::time_point played_now() {
    return played->started + played->elapsed;
}

const platform::win32::SerialCalls PLAYED_CALLS{&played_create_file,    &played_get_comm_state,
                                                &played_set_comm_state, &played_set_comm_timeouts,
                                                &played_read_file,      &played_clear_comm_error,
                                                &played_sleep,          &played_now};

class PlayedSerialDriver : public testing::Test {
protected:
    PlayedSerialDriver() { played = &driver; }
    ~PlayedSerialDriver() override { played = nullptr; }
    PlayedSerialDriver(const PlayedSerialDriver&) = delete;
    PlayedSerialDriver& operator=(const PlayedSerialDriver&) = delete;

    PlayedDriver driver;
    const platform::win32::ScopedSerialCalls calls{PLAYED_CALLS};
};

// Some USB serial drivers report both flow-control characters as 0; SetCommState refuses equal
// ones even with flow control off, which made such a port fail every open.
TEST_F(PlayedSerialDriver, OpenSetsTheFlowControlCharactersApartAndFlowControlOff) {
    driver.reported.DCBlength = sizeof(DCB);
    driver.reported.XonChar = 0;
    driver.reported.XoffChar = 0;
    driver.reported.fOutX = TRUE;  // whatever the driver had, flow control goes off
    driver.reported.fOutxCtsFlow = TRUE;

    (void)platform::SerialPort::open("\\\\.\\COM7");

    ASSERT_TRUE(driver.configured.has_value());
    const DCB& set = *driver.configured;
    EXPECT_EQ(set.XonChar, 0x11);
    EXPECT_EQ(set.XoffChar, 0x13);
    EXPECT_EQ(set.fOutX, FALSE);
    EXPECT_EQ(set.fInX, FALSE);
    EXPECT_EQ(set.fOutxCtsFlow, FALSE);
    EXPECT_EQ(set.fOutxDsrFlow, FALSE);
    EXPECT_EQ(set.BaudRate, static_cast<DWORD>(CBR_115200));
    EXPECT_EQ(set.ByteSize, 8);
    EXPECT_EQ(set.Parity, NOPARITY);
    EXPECT_EQ(set.StopBits, ONESTOPBIT);
    EXPECT_EQ(set.fBinary, TRUE);
}

TEST_F(PlayedSerialDriver, APortThatCannotBeSetUpIsAFailedOpen) {
    driver.refuses_settings = true;
    try {
        (void)platform::SerialPort::open("\\\\.\\COM7");
        FAIL() << "a port that refused its settings was opened";
    } catch (const platform::SerialOpenError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "\\\\.\\COM7: " + platform::win32::error_text(ERROR_INVALID_PARAMETER));
    }
}

// The read loop. A port as the played driver opens it; the bootloader's frames end in 0x7E.
platform::SerialPort open_played_port() {
    return platform::SerialPort::open("\\\\.\\COM7");
}

constexpr std::uint8_t END = 0x7E;

TEST_F(PlayedSerialDriver, ReadsThatComeBackEarlyFromAHealthyPortArePausedBetween) {
    driver.reads = {Read::nothing_at_once, Read::nothing_at_once, Read::byte};
    auto port = open_played_port();

    EXPECT_EQ(port.read_until(END, 60.0), Bytes{END});
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"read: nothing at once", "state",
                                                      "sleep 10 ms", "read: nothing at once",
                                                      "state", "sleep 10 ms", "read: byte"}));
}

// A driver that completes every read at once: the program waits until its deadline as it would
// for a silent unit, pausing between reads instead of keeping a processor busy.
TEST_F(PlayedSerialDriver, AHealthyPortWhoseReadsAlwaysComeBackEarlyIsWaitedOutInPauses) {
    driver.then = Read::nothing_at_once;
    auto port = open_played_port();

    EXPECT_EQ(port.read_until(END, 1.0), Bytes{});
    EXPECT_GE(driver.elapsed, milliseconds(1000));
    ASSERT_EQ(driver.calls.size() % 3, 0U);
    for (std::size_t i = 0; i < driver.calls.size(); i += 3) {
        EXPECT_EQ(driver.calls[i], "read: nothing at once");
        EXPECT_EQ(driver.calls[i + 1], "state");
        EXPECT_EQ(driver.calls[i + 2].rfind("sleep ", 0), 0U) << driver.calls[i + 2];
    }
    // Some hundred reads in the second, each after a pause of 10 ms.
    EXPECT_LE(driver.calls.size() / 3, 1000U / 10 + 2);
}

// A silent unit on a healthy port: reads of at most a quarter second, each followed by the state
// query, until the deadline; no pauses, since every read waited its whole time.
TEST_F(PlayedSerialDriver, ASilentHealthyPortIsReadInSlicesUntilTheDeadline) {
    auto port = open_played_port();

    EXPECT_EQ(port.read_until(END, 1.0), Bytes{});
    EXPECT_GE(driver.elapsed, milliseconds(1000));
    EXPECT_LT(driver.elapsed, milliseconds(1250));
    ASSERT_EQ(driver.calls.size() % 2, 0U);
    ASSERT_GE(driver.calls.size(), 8U);
    for (std::size_t i = 0; i < driver.calls.size(); i += 2) {
        EXPECT_EQ(driver.calls[i].rfind("read: nothing after ", 0), 0U) << driver.calls[i];
        EXPECT_EQ(driver.calls[i + 1], "state");
    }
    EXPECT_EQ(driver.calls.front(), "read: nothing after 250 ms");
}

// Once the device has gone the state query fails, with one of several errors depending on the
// driver; reads may come back at once or only when their wait is over. Either way the read ends
// at the first read that brings nothing, with the system's text, not at its 60-second deadline.
struct GoneCase {
    const char* name;
    Read reads;
    DWORD error;
};

void PrintTo(const GoneCase& c, std::ostream* out) {
    *out << c.name;
}

class PlayedGoneDevice : public PlayedSerialDriver, public testing::WithParamInterface<GoneCase> {};

TEST_P(PlayedGoneDevice, EndsTheReadAtOnceWithTheSystemsText) {
    driver.reads = {Read::byte};
    driver.then = GetParam().reads;
    auto port = open_played_port();
    ASSERT_EQ(port.read_until(END, 60.0), Bytes{END});
    driver.gone_error = GetParam().error;
    driver.calls.clear();

    try {
        (void)port.read_until(END, 60.0);
        FAIL() << "a read from a port whose device has gone ended without a failure";
    } catch (const platform::SerialIoError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ClearCommError: " + platform::win32::error_text(GetParam().error));
    }
    EXPECT_EQ(driver.calls.size(), 2U);
    EXPECT_EQ(driver.calls.back(), "state");
    EXPECT_LE(driver.elapsed, milliseconds(250));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, PlayedGoneDevice,
    testing::Values(GoneCase{"reads_come_back_at_once", Read::nothing_at_once, ERROR_BAD_COMMAND},
                    GoneCase{"reads_wait_their_time", Read::nothing_after_wait,
                             ERROR_DEVICE_NOT_CONNECTED},
                    GoneCase{"not_ready", Read::nothing_after_wait, ERROR_NOT_READY}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// USB location paths: device trees played behind the table of configuration manager calls

// One node of a played device tree. Its location paths are the property's value as the system
// keeps it: each text with its zero, and one more zero at the end.
struct PlayedNode {
    std::optional<std::wstring> paths = std::nullopt;  // none: the node has no location path
    DEVPROPTYPE type = DEVPROP_TYPE_STRING_LIST;
    CONFIGRET read_error = CR_SUCCESS;  // what reading the property fails with, if it fails
    int grows = 0;                      // reads at which the value grows by one text first
    DEVINST parent = 0;                 // 0: a root, which has no parent
};

struct PlayedTree {
    std::map<DEVINST, PlayedNode> nodes;
    int property_reads = 0;
};

PlayedTree* played_tree = nullptr;  // the tree the table's calls reach

// As the system answers: the size in bytes needed, CR_BUFFER_SMALL where the buffer given is
// smaller (a null buffer of size 0 asks for the size), and only the bytes given are written.
CONFIGRET WINAPI played_get_property(DEVINST node, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                     PBYTE buffer, PULONG size, ULONG flags) {
    // A walk that never ends would hang the test: the tree gives up, and the count shows it.
    if (++played_tree->property_reads > 1000) {
        return CR_FAILURE;
    }
    if (key == nullptr || type == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) {
        return CR_INVALID_POINTER;
    }
    if (flags != 0) {
        return CR_INVALID_FLAG;
    }
    const auto found = played_tree->nodes.find(node);
    if (found == played_tree->nodes.end()) {
        return CR_NO_SUCH_DEVNODE;
    }
    PlayedNode& played = found->second;
    if (played.read_error != CR_SUCCESS) {
        return played.read_error;
    }
    if (!IsEqualDevPropKey(*key, DEVPKEY_Device_LocationPaths) || !played.paths) {
        return CR_NO_SUCH_VALUE;
    }
    if (played.grows > 0) {
        --played.grows;
        played.paths->insert(0, std::wstring(L"ACPI(_SB_)#ACPI(PCI0)#ACPI(HS0") +
                                    std::to_wstring(played.grows) + L")" + L'\0');
    }
    const auto needed = static_cast<ULONG>(played.paths->size() * sizeof(wchar_t));
    const ULONG given = *size;
    *size = needed;
    if (given < needed) {
        return CR_BUFFER_SMALL;
    }
    *type = played.type;
    std::memcpy(buffer, played.paths->data(), needed);
    return CR_SUCCESS;
}

CONFIGRET WINAPI played_get_parent(PDEVINST parent, DEVINST node, ULONG flags) {
    if (parent == nullptr) {
        return CR_INVALID_POINTER;
    }
    if (flags != 0) {
        return CR_INVALID_FLAG;
    }
    const auto found = played_tree->nodes.find(node);
    if (found == played_tree->nodes.end()) {
        return CR_INVALID_DEVNODE;
    }
    if (found->second.parent == 0) {
        return CR_NO_SUCH_DEVNODE;
    }
    *parent = found->second.parent;
    return CR_SUCCESS;
}

const platform::win32::DeviceTreeCalls PLAYED_TREE_CALLS{&played_get_property, &played_get_parent};

// A string-list property's value: each text with its zero, and the zero that ends the list.
std::wstring string_list(std::initializer_list<std::wstring> texts) {
    std::wstring value;
    for (const auto& text : texts) {
        value += text;
        value += L'\0';
    }
    return value + L'\0';
}

const std::wstring HUB = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
const std::wstring UNIT = HUB + L"#USB(4)";
const std::string UNIT_UTF8 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)";
const std::wstring UNIT_ACPI = L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)#ACPI(HS04)";

// The nodes every case shares: a PCI controller (1), its root hub (2), a hub on the root hub's
// port 2 (3); each case adds the nodes below.
std::map<DEVINST, PlayedNode> with_hubs(std::map<DEVINST, PlayedNode> below) {
    below[1] = {.paths = string_list({L"PCIROOT(0)#PCI(1400)"}), .parent = 0};
    below[2] = {.paths = string_list({L"PCIROOT(0)#PCI(1400)#USBROOT(0)"}), .parent = 1};
    below[3] = {.paths = string_list({HUB}), .parent = 2};
    return below;
}

struct TreeCase {
    const char* name;
    std::map<DEVINST, PlayedNode> nodes;
    DEVINST start;
    std::optional<std::string> location;
};

void PrintTo(const TreeCase& c, std::ostream* out) {
    *out << c.name;
}

class PlayedDeviceTree : public testing::TestWithParam<TreeCase> {};

TEST_P(PlayedDeviceTree, GivesTheUsbDevicesLocationPathOrNothing) {
    PlayedTree tree{GetParam().nodes};
    played_tree = &tree;
    const platform::win32::ScopedDeviceTreeCalls calls(PLAYED_TREE_CALLS);
    EXPECT_EQ(platform::win32::usb_location_of_node(GetParam().start), GetParam().location);
    // A tree that never ends, or a value that keeps growing, is given up on, not read for ever.
    EXPECT_LT(tree.property_reads, 300);
    played_tree = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PlayedDeviceTree,
    testing::Values(
        // A unit's bootloader: its COM port is the USB device itself.
        TreeCase{"port_is_the_usb_device",
                 with_hubs({{10, {.paths = string_list({UNIT, UNIT_ACPI}), .parent = 3}}}), 10,
                 UNIT_UTF8},
        TreeCase{"acpi_path_first",
                 with_hubs({{10, {.paths = string_list({UNIT_ACPI, UNIT}), .parent = 3}}}), 10,
                 UNIT_UTF8},
        TreeCase{
            "one_path_as_a_plain_string",
            with_hubs({{10, {.paths = UNIT + L'\0', .type = DEVPROP_TYPE_STRING, .parent = 3}}}),
            10, UNIT_UTF8},
        // A running unit: a HID collection (no path of its own) on an interface of a composite
        // device, or on a device of one interface.
        TreeCase{"hid_collection_on_an_interface",
                 with_hubs({{10, {.paths = string_list({UNIT}), .parent = 3}},
                            {11, {.paths = string_list({UNIT + L"#USBMI(0)"}), .parent = 10}},
                            {12, {.parent = 11}}}),
                 12, UNIT_UTF8},
        TreeCase{"port_on_an_interface",
                 with_hubs({{10, {.paths = string_list({UNIT}), .parent = 3}},
                            {11, {.paths = string_list({UNIT + L"#USBMI(2)"}), .parent = 10}}}),
                 11, UNIT_UTF8},
        TreeCase{
            "hid_collection_on_the_device",
            with_hubs({{10, {.paths = string_list({UNIT}), .parent = 3}}, {12, {.parent = 10}}}),
            12, UNIT_UTF8},
        // Devices off USB, up to the root.
        TreeCase{"device_off_usb",
                 {{1, {.paths = string_list({L"ACPI(_SB_)"}), .parent = 0}},
                  {5,
                   {.paths = string_list({L"ACPI(_SB_)#ACPI(PCI0)#ACPI(LPCB)#ACPI(UAR1)"}),
                    .parent = 1}}},
                 5,
                 std::nullopt},
        TreeCase{"no_paths_anywhere", {{1, {.parent = 0}}, {5, {.parent = 1}}}, 5, std::nullopt},
        TreeCase{"node_unknown", with_hubs({}), 99, std::nullopt},
        // The unit's own device cannot be read: the hub above it is no unit's place.
        TreeCase{"device_unreadable",
                 with_hubs({{10, {.read_error = CR_FAILURE, .parent = 3}}, {12, {.parent = 10}}}),
                 12, std::nullopt},
        TreeCase{
            "device_path_of_another_type",
            with_hubs({{10,
                        {.paths = string_list({UNIT}), .type = DEVPROP_TYPE_BINARY, .parent = 3}},
                       {12, {.parent = 10}}}),
            12, std::nullopt},
        // The value grows between the read of its size and the read of it.
        TreeCase{"value_grows_twice",
                 with_hubs({{10, {.paths = string_list({UNIT}), .grows = 2, .parent = 3}}}), 10,
                 UNIT_UTF8},
        TreeCase{"value_grows_every_time",
                 with_hubs({{10, {.paths = string_list({UNIT}), .grows = 1000, .parent = 3}}}), 10,
                 std::nullopt},
        // A value without the zero that ends the list, or without any zero, is read to its end.
        TreeCase{"no_final_zero",
                 with_hubs({{10, {.paths = UNIT_ACPI + L'\0' + UNIT, .parent = 3}}}), 10,
                 UNIT_UTF8},
        // An empty list is no path: the node is passed for its parent, as one with none.
        TreeCase{"empty_value", with_hubs({{10, {.paths = L"", .parent = 3}}}), 10,
                 "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
        // Parents misreported: a node its own parent, two nodes each the other's.
        TreeCase{"own_parent", {{5, {.parent = 5}}}, 5, std::nullopt},
        TreeCase{"parents_in_a_loop", {{5, {.parent = 6}}, {6, {.parent = 5}}}, 5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// USB location paths from the system's own device setup

// The HID library's paths of interfaces the system does not have, and text that is no such path.
TEST(HidInterfaceLocation, IsNothingForAnInterfaceTheSystemDoesNotHave) {
    for (const std::string& path :
         {std::string("\\\\?\\HID#VID_4B7C&PID_0002&MI_00#7&2a5c1e7&0&0000#"
                      "{4d1e55b2-f16f-11cf-88cb-001111000030}"),
          std::string(""), std::string("/dev/hidraw0"), std::string("1-1.4.2:1.0"),
          std::string(600, 'x')}) {
        EXPECT_EQ(platform::usb_port_path_of_hid(path), std::nullopt) << path;
    }
}

// The device path of the first present HID interface, as the HID library lists it, and the
// device that the interface belongs to, in `list`; no value on a system with none.
std::optional<std::wstring> first_hid_interface(HDEVINFO list, SP_DEVINFO_DATA& device) {
    SP_DEVICE_INTERFACE_DATA found{};
    found.cbSize = sizeof found;
    if (::SetupDiEnumDeviceInterfaces(list, nullptr, &GUID_DEVINTERFACE_HID, 0, &found) == 0) {
        return std::nullopt;
    }
    DWORD size = 0;
    (void)::SetupDiGetDeviceInterfaceDetailW(list, &found, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return std::nullopt;
    }
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);  // aligned as the structure needs
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());  // NOLINT
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    device.cbSize = sizeof device;
    if (::SetupDiGetDeviceInterfaceDetailW(list, &found, detail, size, nullptr, &device) == 0) {
        return std::nullopt;
    }
    return std::wstring(detail->DevicePath);
}

// A HID interface of the system (wine has a virtual keyboard and mouse) whose device is given the
// location paths of a composite device's interface for the test's time: the interface's path, as
// the HID library gives it, leads to that device and its USB device's path.
TEST(HidInterfaceLocation, IsItsDevicesUsbLocation) {
    const platform::win32::UniqueDeviceList list(::SetupDiGetClassDevsW(
        &GUID_DEVINTERFACE_HID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    ASSERT_NE(list.get(), INVALID_HANDLE_VALUE) << platform::win32::error_text(::GetLastError());
    SP_DEVINFO_DATA device{};
    const auto path = first_hid_interface(list.get(), device);
    if (!path) {
        GTEST_SKIP() << "no HID interface on this system";
    }
    const std::wstring paths = string_list({UNIT_ACPI, UNIT + L"#USBMI(0)"});
    if (::SetupDiSetDevicePropertyW(list.get(), &device, &DEVPKEY_Device_LocationPaths,
                                    DEVPROP_TYPE_STRING_LIST,
                                    reinterpret_cast<const BYTE*>(paths.data()),  // NOLINT
                                    static_cast<DWORD>(paths.size() * sizeof(wchar_t)), 0) == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            GTEST_SKIP() << "setting a device's property needs an administrator";
        }
        FAIL() << "SetupDiSetDeviceProperty: " << platform::win32::error_text(error);
    }
    const auto location = platform::usb_port_path_of_hid(platform::wide_to_utf8(*path));
    // An empty value of no type removes the property again.
    EXPECT_NE(::SetupDiSetDevicePropertyW(list.get(), &device, &DEVPKEY_Device_LocationPaths,
                                          DEVPROP_TYPE_EMPTY, nullptr, 0, 0),
              0)
        << platform::win32::error_text(::GetLastError());
    EXPECT_EQ(location, UNIT_UTF8) << platform::wide_to_utf8(*path);
    EXPECT_EQ(platform::usb_port_path_of_hid(platform::wide_to_utf8(*path)), std::nullopt);
}

// A serial port registered as a present device of the Ports class, as a USB serial driver
// registers one, for as long as it lives; with location paths as the USB hub reports them.
class RegisteredPort {
public:
    RegisteredPort(const std::wstring& instance_id, const std::wstring& com,
                   const std::optional<std::wstring>& location_paths)
        : list_(::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr)) {
        device_.cbSize = sizeof device_;
        if (list_.get() == INVALID_HANDLE_VALUE) {
            fail("SetupDiCreateDeviceInfoList");
            return;
        }
        if (::SetupDiCreateDeviceInfoW(list_.get(), instance_id.c_str(), &GUID_DEVCLASS_PORTS,
                                       nullptr, nullptr, 0, &device_) == 0) {
            fail("SetupDiCreateDeviceInfo");
            return;
        }
        const std::wstring hardware_ids =
            string_list({L"USB\\VID_4B7C&PID_1005&REV_0100", L"USB\\VID_4B7C&PID_1005"});
        if (!set_property(SPDRP_HARDWAREID, hardware_ids) ||
            ::SetupDiRegisterDeviceInfo(list_.get(), &device_, 0, nullptr, nullptr, nullptr) == 0) {
            fail("SetupDiRegisterDeviceInfo");
            return;
        }
        registered_ = true;
        HKEY key = ::SetupDiCreateDevRegKeyW(list_.get(), &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                             nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE) {
            fail("SetupDiCreateDevRegKey");
            return;
        }
        const LSTATUS status = ::RegSetValueExW(
            key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),  // NOLINT
            static_cast<DWORD>((com.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            fail("RegSetValueEx", static_cast<DWORD>(status));
            return;
        }
        if (location_paths &&
            ::SetupDiSetDevicePropertyW(
                list_.get(), &device_, &DEVPKEY_Device_LocationPaths, DEVPROP_TYPE_STRING_LIST,
                reinterpret_cast<const BYTE*>(location_paths->data()),  // NOLINT
                static_cast<DWORD>(location_paths->size() * sizeof(wchar_t)), 0) == 0) {
            fail("SetupDiSetDeviceProperty");
        }
    }
    ~RegisteredPort() {
        if (registered_) {
            (void)::SetupDiRemoveDevice(list_.get(), &device_);
        }
    }
    RegisteredPort(const RegisteredPort&) = delete;
    RegisteredPort& operator=(const RegisteredPort&) = delete;

    std::string error;  // the call that failed and the system's reason; empty once registered
    DWORD error_code = ERROR_SUCCESS;

private:
    bool set_property(DWORD property, const std::wstring& value) {
        return ::SetupDiSetDeviceRegistryPropertyW(
                   list_.get(), &device_, property,
                   reinterpret_cast<const BYTE*>(value.data()),  // NOLINT
                   static_cast<DWORD>(value.size() * sizeof(wchar_t))) != 0;
    }
    void fail(const char* call, DWORD code = ::GetLastError()) {
        error_code = code;
        error = std::string(call) + ": " + platform::win32::error_text(code);
    }

    platform::win32::UniqueDeviceList list_;
    SP_DEVINFO_DATA device_{};
    bool registered_ = false;
};

std::optional<std::string> hwid_of(const std::string& name) {
    for (const auto& port : platform::list_serial_ports()) {
        if (port.device == "\\\\.\\" + name) {
            return port.hwid;
        }
    }
    return std::nullopt;
}

// The port's listing carries the location path of its USB device, read through the configuration
// manager from a device node of the listing's own set; a port without one gives no location.
TEST(PortListingLocation, IsTheUsbDevicesLocationPathOrNone) {
    const RegisteredPort with_path(L"USB\\VID_4B7C&PID_1005\\LOC0001", L"COM241",
                                   string_list({UNIT_ACPI, UNIT}));
    const RegisteredPort of_interface(L"USB\\VID_4B7C&PID_1005&MI_00\\7&1B2C3D4&0&0000", L"COM242",
                                      string_list({UNIT + L"#USBMI(0)"}));
    const RegisteredPort without_path(L"USB\\VID_4B7C&PID_1005\\LOC0003", L"COM243", std::nullopt);
    for (const RegisteredPort* port : {&with_path, &of_interface, &without_path}) {
        if (port->error_code == ERROR_ACCESS_DENIED) {
            GTEST_SKIP() << "registering a device needs an administrator: " << port->error;
        }
        ASSERT_EQ(port->error, "");
    }

    EXPECT_EQ(hwid_of("COM241"), "USB VID:PID=4B7C:1005 SER=LOC0001 LOCATION=" + UNIT_UTF8);
    EXPECT_EQ(hwid_of("COM242"), "USB VID:PID=4B7C:1005 LOCATION=" + UNIT_UTF8);
    EXPECT_EQ(hwid_of("COM243"), "USB VID:PID=4B7C:1005 SER=LOC0003");
}

}  // namespace
