// The platform layer where Windows differs from Linux: files that another program holds open,
// and standard output to a console, a pipe and a file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/win32.hpp"
#include "support.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Files held open by another program

// How another program holds the configuration and the firmware file while we run: an editor or
// the program that called us writing them, a sync client that may rename or delete them, or a
// program that locks them outright.
struct HolderCase {
    const char* name;
    DWORD access;
    DWORD share;
    bool readable;
};

void PrintTo(const HolderCase& c, std::ostream* out) {
    *out << c.name;
}

class FileHeldOpen : public testing::TestWithParam<HolderCase> {};

TEST_P(FileHeldOpen, IsReadUnlessLockedOutright) {
    const sim::ScratchFolder dir;
    dir.write("dravik-fwupdate.cfg", testsupport::VALID_CONFIG);
    // A header with the Dravik magic, then bytes that a text-mode read would change.
    const std::string firmware("\x67\x64\xD8\xD2 header of 32 bytes.........\r\n\x1A\0\xFF", 37);
    dir.write("KOLU_FW_6512AB34.fw", firmware);
    const auto hold = [&](const wchar_t* name) {
        platform::win32::UniqueHandle handle(::CreateFileW(name, GetParam().access,
                                                           GetParam().share, nullptr, OPEN_EXISTING,
                                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_TRUE(handle.valid()) << platform::win32::error_text(::GetLastError());
        return handle;
    };
    const auto config_held = hold(L"dravik-fwupdate.cfg");
    const auto firmware_held = hold(L"KOLU_FW_6512AB34.fw");

    // The real program reads its configuration before it looks at the command line.
    const auto run =
        testsupport::run_process(DRAVIK_PROGRAM, "dravik-fwupdate", {"--help"}, dir.path());
    if (GetParam().readable) {
        EXPECT_EQ(run.output.rfind("dravik-fwupdate.exe [--help", 0), 0U) << run.output;
        EXPECT_EQ(run.status, 0);
    } else {
        EXPECT_EQ(run.output, "ERROR: Could not read config file: dravik-fwupdate.cfg\r\n");
        EXPECT_EQ(run.status, 255);
    }
    EXPECT_EQ(platform::read_whole_file("KOLU_FW_6512AB34.fw"),
              GetParam().readable ? std::optional(firmware) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, FileHeldOpen,
    testing::Values(HolderCase{"writer_sharing_reads", GENERIC_WRITE, FILE_SHARE_READ, true},
                    HolderCase{"reader_and_writer_sharing_both", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                    HolderCase{"reader_that_may_rename_or_delete", GENERIC_READ | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
                    HolderCase{"locked_outright", GENERIC_WRITE, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Standard output

const std::string NON_ASCII = "SN\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // SNé€😀
const std::wstring NON_ASCII_WIDE = L"SN\u00E9\u20AC\U0001F600";

// A report-like text of many lines, longer than any buffer on the way.
std::string long_report() {
    std::string text = "{";
    for (int i = 0; i < 60; ++i) {
        text += "\n    \"serial_number\": \"" + NON_ASCII + std::string(80, 'x') + "\",";
    }
    return text + "\n}";
}

std::string with_crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out + "\r\n";
}

// Puts `handle` in place of standard output for as long as it lives.
class ScopedStandardOutput {
public:
    explicit ScopedStandardOutput(HANDLE handle) : previous_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
        ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
    }
    ~ScopedStandardOutput() { ::SetStdHandle(STD_OUTPUT_HANDLE, previous_); }
    ScopedStandardOutput(const ScopedStandardOutput&) = delete;
    ScopedStandardOutput& operator=(const ScopedStandardOutput&) = delete;

private:
    HANDLE previous_;
};

// The console's output code page, set for as long as it lives.
class ScopedConsoleCodePage {
public:
    explicit ScopedConsoleCodePage(UINT code_page) : previous_(::GetConsoleOutputCP()) {
        set = ::SetConsoleOutputCP(code_page) != 0;
    }
    ~ScopedConsoleCodePage() { (void)::SetConsoleOutputCP(previous_); }
    ScopedConsoleCodePage(const ScopedConsoleCodePage&) = delete;
    ScopedConsoleCodePage& operator=(const ScopedConsoleCodePage&) = delete;
    bool set = false;

private:
    UINT previous_;
};

// Row `y` of a screen buffer, without the blanks after its text.
std::wstring screen_row(HANDLE screen, SHORT y) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(screen, &info) == 0) {
        return L"(no screen buffer)";
    }
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L'\0');
    DWORD got = 0;
    if (::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()),
                                      COORD{0, y}, &got) == 0) {
        return L"(unreadable)";
    }
    row.resize(got);
    row.erase(row.find_last_not_of(L' ') + 1);
    return row;
}

// A console shows bytes in its code page, here 437 as on many a Windows PC, where the UTF-8 of
// "é" would show as "├⌐": the characters themselves must reach it. Wine hosts a console only for a
// program started on a terminal; scripts/test-windows runs this test so, and says so through
// DRAVIK_TEST_NEEDS_CONSOLE.
TEST(StandardOutput, ToAConsoleIsTheCharactersWhateverItsCodePage) {
    const platform::win32::UniqueHandle screen(::CreateConsoleScreenBuffer(
        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        CONSOLE_TEXTMODE_BUFFER, nullptr));
    DWORD mode = 0;
    if (!screen.valid() || ::GetConsoleMode(screen.get(), &mode) == 0) {
        if (std::getenv("DRAVIK_TEST_NEEDS_CONSOLE") != nullptr) {
            FAIL() << "no console to write to";
        }
        GTEST_SKIP() << "no console to write to: run on a terminal";
    }
    const ScopedConsoleCodePage code_page(437);
    ASSERT_TRUE(code_page.set);
    {
        const ScopedStandardOutput redirected(screen.get());
        platform::print_line(NON_ASCII);
        platform::print_line("{\n    \"serial_number\": \"" + NON_ASCII + "\"\n}");
    }
    EXPECT_EQ(screen_row(screen.get(), 0), NON_ASCII_WIDE);
    EXPECT_EQ(screen_row(screen.get(), 1), L"{");
    EXPECT_EQ(screen_row(screen.get(), 2), L"    \"serial_number\": \"" + NON_ASCII_WIDE + L"\"");
    EXPECT_EQ(screen_row(screen.get(), 3), L"}");
    EXPECT_EQ(screen_row(screen.get(), 4), L"");
}

// A program that reads our output from a pipe receives the UTF-8 bytes with CR LF line ends, each
// line whole in one write: a message-mode pipe keeps every write as one message.
TEST(StandardOutput, ToAPipeIsUtf8WithEachLineInOneWrite) {
    const std::wstring name =
        L"\\\\.\\pipe\\dravik-output-test-" + std::to_wstring(::GetCurrentProcessId());
    const platform::win32::UniqueHandle reader(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
        1 << 16, 1 << 16, 0, nullptr));
    ASSERT_TRUE(reader.valid()) << platform::win32::error_text(::GetLastError());
    platform::win32::UniqueHandle writer(::CreateFileW(
        name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.valid()) << platform::win32::error_text(::GetLastError());
    const std::string report = long_report();
    {
        const ScopedStandardOutput redirected(writer.get());
        platform::print_line(NON_ASCII);
        platform::print_line(report);
        platform::print_line("SUCCESS");
    }
    writer.reset();

    std::vector<std::string> messages;
    std::string message;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        DWORD got = 0;
        const BOOL whole = ::ReadFile(reader.get(), buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &got, nullptr);
        message.append(buffer.data(), got);
        if (whole != 0) {
            messages.push_back(std::exchange(message, {}));
        } else if (::GetLastError() != ERROR_MORE_DATA) {
            break;  // the writing end is closed
        }
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{with_crlf(NON_ASCII), with_crlf(report), "SUCCESS\r\n"}));
}

TEST(StandardOutput, ToAFileIsUtf8WithCrLf) {
    const sim::ScratchFolder dir;
    {
        const platform::win32::UniqueHandle file(::CreateFileW(L"out.txt", GENERIC_WRITE,
                                                               FILE_SHARE_READ, nullptr, CREATE_NEW,
                                                               FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file.valid()) << platform::win32::error_text(::GetLastError());
        const ScopedStandardOutput redirected(file.get());
        platform::print_line(NON_ASCII);
        platform::print_line("{\n}");
    }
    EXPECT_EQ(platform::read_whole_file("out.txt"), with_crlf(NON_ASCII) + "{\r\n}\r\n");
}

}  // namespace
