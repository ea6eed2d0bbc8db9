// The platform layer where Windows differs from Linux: files that another program holds open.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "platform/files.hpp"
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
    const testsupport::ScratchDir dir;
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

}  // namespace
