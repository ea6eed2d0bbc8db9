// The program's commands that write firmware against a signed firmware set: Debian's minisign
// signs the set in each test's folder, the key stands in a trust folder of the test's own, and
// each case checks the lines, the status and that a refused set leaves every unit untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desk_support.hpp"
#include "minisign_maker.hpp"
#include "program_support.hpp"

namespace {

using testsupport::DRAVIK_FILE;
using testsupport::Maker;
using testsupport::maker;
using testsupport::SOLMERE_FILE;

constexpr std::uint32_t OLD_TS = 0x5F001122;

// A desk of a running Dravik that needs the configured build and a Solmere in its bootloader.
struct SignedDesk {
    SignedDesk() {
        run.firmware(DRAVIK_FILE, "dravik", 1000);
        run.firmware(SOLMERE_FILE, "solmere", 1000);
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
        run.desk.add_bootloader(sim::solmere_bootloader("SOL0002"));
    }
    testsupport::RunResult update(const std::vector<std::string>& args,
                                  const frontend::TrustFolders& trust,
                                  const frontend::RunLockTaker& take_run_lock = {}) {
        std::vector<std::string> argv{"dravik-fwupdate"};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::CapturedOutput out;
        const int status = frontend::run_main(
            argv, [] { return sim::HidSimulator::library(); }, frontend::real_actions,
            take_run_lock, trust);
        run.desk.boot.settle();
        return {status, out.lines(), out.text(), out.details()};
    }
    // Nothing reached a unit: no listing, no HID open or report, no bootloader message.
    void expect_untouched() const {
        EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Enumerate), 0U);
        EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Open), 0U);
        EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Send), 0U);
        EXPECT_THAT(run.desk.hid.commands(), testing::IsEmpty());
        for (const auto& device : run.desk.boot.devices()) {
            EXPECT_THAT(run.desk.boot.record(device).requests, testing::IsEmpty()) << device;
        }
    }
    testsupport::DeskRun run;
};

TEST(SignedSetUpdate, TheSetUnchangedUpdatesAsBefore) {
    SignedDesk desk;
    maker().sign("KOLU_FW_*.fw SOLMERE_FW_*.fw");
    const auto signed_run = desk.update({"--update-all"}, {maker().trust_folder()});

    SignedDesk plain;  // the same desk with no set and no key
    const auto plain_run = plain.update({"--update-all"}, {});

    EXPECT_EQ(signed_run.status, 0);
    EXPECT_EQ(signed_run.lines, plain_run.lines);
    EXPECT_EQ(signed_run.lines.back(), "SUCCESS");
    EXPECT_EQ(desk.run.desk.hid.commands().size(), 1U);
}

struct RefusedCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(testsupport::DeskRun&)> change;  // after signing
    std::string line;
};

class RefusedSet : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSet, EndsWithOneErrorLineAndTouchesNoUnit) {
    SignedDesk desk;
    maker().sign("KOLU_FW_*.fw SOLMERE_FW_*.fw");
    GetParam().change(desk.run);

    const auto result = desk.update(GetParam().args, {maker().trust_folder()});

    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(result.lines, testing::ElementsAre(GetParam().line));
    desk.expect_untouched();
}

void change_a_byte(testsupport::DeskRun& run) {
    std::string content = sim::firmware_file("dravik", 1000);
    content[500] = static_cast<char>(content[500] ^ 0x40);
    run.dir.write(DRAVIK_FILE, content);
}

// A file changed after the check (here while the run lock is taken, before the scan) is refused
// when a unit needs it: the running Dravik is never sent into its bootloader.
TEST(SignedSetUpdate, AFileChangedAfterTheCheckIsNeverWritten) {
    SignedDesk desk;
    maker().sign("KOLU_FW_*.fw SOLMERE_FW_*.fw");
    bool changed = false;
    const auto result = desk.update({"--update-all"}, {maker().trust_folder()},
                                    [&]() -> std::optional<platform::RunLock> {
                                        change_a_byte(desk.run);
                                        changed = true;
                                        return std::nullopt;
                                    });

    ASSERT_TRUE(changed);
    EXPECT_EQ(result.status, 255);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(),
              "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: " +
                  std::string(DRAVIK_FILE));
    EXPECT_THAT(result.details, testing::Contains(testing::HasSubstr("DRV0001")));
    EXPECT_THAT(desk.run.desk.hid.commands(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSet,
    testing::Values(
        RefusedCase{
            "ChangedByteUpdateAll",
            {"--update-all"},
            change_a_byte,
            "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: KOLU_FW_6512AB34.fw"},
        RefusedCase{
            "ChangedByteUpdateBySerial",
            {"--update-by-serial", "DRV0001"},
            change_a_byte,
            "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: KOLU_FW_6512AB34.fw"},
        RefusedCase{"ManifestChangedAfterSigning",
                    {"--update-all"},
                    [](testsupport::DeskRun& run) {
                        const auto sums = platform::read_whole_file("SHA256SUMS");
                        run.dir.write("SHA256SUMS", sums->substr(0, sums->find('\n') + 1));
                    },
                    "ERROR: SHA256SUMS.minisig is not valid: the signature does not match "
                    "SHA256SUMS"},
        RefusedCase{"NoManifest",
                    {"--update-all"},
                    [](testsupport::DeskRun& run) {
                        std::filesystem::remove(run.dir.path() / "SHA256SUMS");
                    },
                    "ERROR: SHA256SUMS is missing: a trusted key is installed, so the firmware "
                    "set must be signed"},
        RefusedCase{"NoSignature",
                    {"--update-by-serial", "DRV0001"},
                    [](testsupport::DeskRun& run) {
                        std::filesystem::remove(run.dir.path() / "SHA256SUMS.minisig");
                    },
                    "ERROR: SHA256SUMS.minisig is missing: a trusted key is installed, so the "
                    "firmware set must be signed"}),
    [](const auto& info) { return info.param.name; });

// The commands that write nothing never look at the set.
TEST(SignedSetUpdate, CommandsThatWriteNothingIgnoreTheSet) {
    SignedDesk desk;
    maker().sign("KOLU_FW_*.fw SOLMERE_FW_*.fw");
    change_a_byte(desk.run);
    const auto result = desk.update({"--check-for-updates"}, {maker().trust_folder()});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.lines, testing::Contains(testing::HasSubstr("DRV0001")));
}

// Without a key, a manifest is checked for its hashes: a changed byte is refused all the same.
TEST(UnsignedSetUpdate, HashesAreCheckedWithoutAKey) {
    SignedDesk desk;
    Maker::run("sha256sum KOLU_FW_*.fw SOLMERE_FW_*.fw >SHA256SUMS");
    change_a_byte(desk.run);
    const auto result = desk.update({"--update-all"}, {});
    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(
        result.lines,
        testing::ElementsAre(
            "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: KOLU_FW_6512AB34.fw"));
    desk.expect_untouched();
}

// Without a key, an unchanged set with a manifest updates, and standard error says it is unsigned.
TEST(UnsignedSetUpdate, AnUnsignedSetSaysSoOnStandardError) {
    SignedDesk desk;
    Maker::run("sha256sum KOLU_FW_*.fw SOLMERE_FW_*.fw >SHA256SUMS");
    const auto result = desk.update({"--update-all"}, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.details,
                testing::ElementsAre("WARNING: The firmware set is unsigned: no trusted key is "
                                     "installed, so SHA256SUMS is checked for its hashes only"));
}

// A trust folder holding a key that cannot be read refuses the run: the key was meant to count.
TEST(SignedSetUpdate, ABadKeyInTheTrustFolderRefusesTheRun) {
    SignedDesk desk;
    maker().sign("KOLU_FW_*.fw SOLMERE_FW_*.fw");
    std::filesystem::create_directory(desk.run.dir.path() / "keys");
    desk.run.dir.write("keys/broken.pub", "untrusted comment: minisign public key\nRWQ!!!!\n");
    const auto result = desk.update({"--update-all"}, {"keys"});
    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(result.lines,
                testing::ElementsAre("ERROR: Trusted key is not a minisign public key: "
                                     "keys/broken.pub: its key line is not base64"));
    desk.expect_untouched();
}

}  // namespace
