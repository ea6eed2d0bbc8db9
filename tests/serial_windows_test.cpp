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
    EXPECT_EQ(text.rfind("system error", 0), std::string::npos);
    // A number the system has no text for is shown as a number.
    EXPECT_EQ(platform::win32::error_text(0x2000FFFFU), "system error 536936447");
}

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
