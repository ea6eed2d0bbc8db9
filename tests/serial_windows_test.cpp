// The Windows serial layer where it needs no port at the other end: failures carry the system's
// own text, and drivers that no port at hand behaves like are played behind the layer's table of
// Win32 calls. Ports with a unit behind them are tested under wine from the Linux side.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.hpp"
#include "platform/serial_windows.hpp"
#include "platform/win32.hpp"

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

}  // namespace
