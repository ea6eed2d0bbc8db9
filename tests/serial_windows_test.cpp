// The Windows serial layer where it needs no port at the other end: failures carry the system's
// own text. Ports with a unit behind them are tested under wine from the Linux side.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/serial.hpp"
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

}  // namespace
