// The station against a signed firmware set: checked at start, each file checked again when a
// unit first needs it, the signer in each unit's record and events, and --check-files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "minisign_maker.hpp"
#include "platform/files.hpp"
#include "program_support.hpp"
#include "station/record_log.hpp"
#include "station/station.hpp"

namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::maker;
using testsupport::SOLMERE_FILE;

// Lower than the 6512AB34 in the Dravik file's name, so the running unit does not hold the
// configured build and needs an update.
constexpr std::uint32_t OLD_TS = 0x5F001122;
// Shell patterns, left unquoted in the commands so that the shell expands them; the firmware files
// must be laid in the folder before anything is signed or hashed with this.
constexpr const char* SIGNED = "KOLU_FW_*.fw SOLMERE_FW_*.fw";

// Two running units that need the configured builds, and the two files.
void lay_desk(DeskRun& run) {
    // The kind and the size given here must stay equal to those in change_a_byte and in the
    // --check-files tests, which build the same content again with sim::firmware_file.
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    run.firmware(SOLMERE_FILE, "solmere", 1000);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    // This unit starts in its bootloader, so its traffic is in the records of desk.boot, while the
    // Dravik's is counted by desk.hid.
    run.desk.add_bootloader(sim::solmere_bootloader("SOL0002"));
}

// Replaces the whole list of trust folders with this one and leaves every other seam at its
// default.
station::Seams trusting(const std::string& folder) {
    station::Seams seams;
    seams.trust_folders = {folder};
    return seams;
}

// Flips one bit and keeps the length, so only the hash can tell the file from the signed one. Byte
// 600 lies outside what the header check covers: the ChangedByte case of --check-files still reads
// "header valid".
void change_a_byte(DeskRun& run) {
    std::string content = sim::firmware_file("dravik", 1000);
    content[600] = static_cast<char>(content[600] ^ 0x01);
    run.dir.write(DRAVIK_FILE, content);
}

// Zero listings means the run ended before it even looked for units, which is stricter than
// nothing being written. It fits only runs refused at the start and --check-files.
void expect_untouched(const DeskRun& run) {
    EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Enumerate), 0U);
    EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Send), 0U);
    for (const auto& device : run.desk.boot.devices()) {
        EXPECT_THAT(run.desk.boot.record(device).requests, IsEmpty()) << device;
    }
}

// The log's lines after its heading, each by its columns' names (no field here holds a comma).
std::vector<std::map<std::string, std::string>> log_rows(const std::string& path) {
    // The added comma keeps an empty last field, which getline would otherwise drop: "a,b," alone
    // gives a and b, while "a,b,," gives a, b and an empty field.
    const auto cut = [](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream cells(line + ",");
        for (std::string field; std::getline(cells, field, ',');) {
            fields.push_back(field);
        }
        return fields;
    };
    std::vector<std::map<std::string, std::string>> rows;
    // If the log cannot be read the text is empty, so the heading check below fails and no rows
    // come back, instead of an exception ending the test.
    std::istringstream lines(platform::read_whole_file(path).value_or(""));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, station::LOG_HEADER);
    const auto names = cut(line);
    while (std::getline(lines, line)) {
        const auto fields = cut(line);
        EXPECT_EQ(fields.size(), names.size()) << line;
        std::map<std::string, std::string> row;
        // A wrong field count is reported above but does not stop the function, so both bounds are
        // needed to keep a short line from being read past its end.
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            row[names[i]] = fields[i];
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(StationSignedSet, EachUnitsRecordAndEventsNameTheSigner) {
    DeskRun run;
    lay_desk(run);
    maker().sign(SIGNED, "line 4 release");

    // The log path is relative and is read back the same way, so the tests rely on the run's
    // folder being the working directory.
    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"},
                                        trusting(maker().trust_folder()));

    EXPECT_EQ(result.status, 0);
    std::size_t finished = 0;
    for (const auto& line : result.lines) {
        // With --json every line of a successful run must be JSON; a plain line makes parse throw
        // and fails the test.
        const auto event = json::parse(line);
        if (event["event"] == "finished") {
            ++finished;
            EXPECT_EQ(event["signature_key_id"], maker().key_id());
            EXPECT_EQ(event["trusted_comment"], "line 4 release");
        }
    }
    // Without this count the loop would also pass if no "finished" event came; two units were
    // laid, so two are expected.
    EXPECT_EQ(finished, 2U);
    const auto rows = log_rows("units.csv");
    ASSERT_EQ(rows.size(), 2U);
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("result"), "updated");
        EXPECT_EQ(row.at("signature_key_id"), maker().key_id());
        EXPECT_EQ(row.at("trusted_comment"), "line 4 release");
    }
}

// The only trust folder named here does not exist, so the signature can be accepted only through
// the key file given with --trust. It also shows that an absent folder does not refuse the run.
TEST(StationSignedSet, AKeyGivenForTheRunIsTrustedBesideTheInstalledOnes) {
    DeskRun run;
    lay_desk(run);
    maker().sign(SIGNED);
    const std::string key = maker().trust_folder() + "/maker.pub";

    const auto result = run.run_station({"--once", "--log", "units.csv", "--trust", key},
                                        trusting("no-such-folder"));

    EXPECT_EQ(result.status, 0);
    const auto rows = log_rows("units.csv");
    // Fatal, because the next line indexes the first row.
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].at("signature_key_id"), maker().key_id());
}

// The manifest is made by sha256sum alone and has no signature, so the update goes through and the
// key column holds the word "unsigned" with an empty comment beside it.
TEST(StationSignedSet, AnUnsignedSetIsRecordedSo) {
    DeskRun run;
    lay_desk(run);
    testsupport::Maker::run(std::string("sha256sum ") + SIGNED + " >SHA256SUMS");

    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"});

    EXPECT_EQ(result.status, 0);
    for (const auto& row : log_rows("units.csv")) {
        EXPECT_EQ(row.at("signature_key_id"), "unsigned");
        EXPECT_EQ(row.at("trusted_comment"), "");
    }
    // The last line is not a unit's event, so this takes the one before it: of five lines, index
    // 3.
    const auto last_unit_event = json::parse(result.lines[result.lines.size() - 2]);
    EXPECT_EQ(last_unit_event["signature_key_id"], "unsigned");
}

// The unnamed namespace keeps this type apart from the differently shaped RefusedCase of the
// program's tests. The change runs after signing, and the line is the whole expected output.
struct RefusedCase {
    std::string name;
    std::function<void(DeskRun&)> change;
    std::string line;
};

// Adds nothing to its base; it only ties the test body to the cases instantiated for it below.
class StationRefusedSet : public testing::TestWithParam<RefusedCase> {};

TEST_P(StationRefusedSet, EndsAtStartWithOneErrorLine) {
    DeskRun run;
    lay_desk(run);
    maker().sign(SIGNED);
    GetParam().change(run);

    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"},
                                        trusting(maker().trust_folder()));

    EXPECT_EQ(result.status, 255);
    // Exactly one line, in plain text even though --json is given: no event comes before the
    // refusal.
    EXPECT_THAT(result.lines, ElementsAre(GetParam().line));
    expect_untouched(run);
    // The log must not be created either, so the set has to be checked before the log is opened.
    EXPECT_FALSE(std::filesystem::exists("units.csv"));
}

// Each case's name becomes the end of its test's name, so it must be unique here and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationRefusedSet,
    testing::Values(
        RefusedCase{
            "ChangedByte", change_a_byte,
            "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: KOLU_FW_6512AB34.fw"},
        RefusedCase{
            "NoSignature",
            [](DeskRun& run) { std::filesystem::remove(run.dir.path() / "SHA256SUMS.minisig"); },
            "ERROR: SHA256SUMS.minisig is missing: a trusted key is installed, so the "
            "firmware set must be signed"}),
    [](const auto& info) { return info.param.name; });

// A file changed after the start is refused when a unit first needs it: that unit fails before
// it is sent anything, and the run ends with the status of a refused file. The file is changed
// while the run lock is taken, after the check and before the first look at the desk.
TEST(StationSignedSet, AFileChangedAfterTheStartIsNeverWritten) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    // SIGNED covers both files, so this one is laid although no Solmere unit stands on the desk.
    run.firmware(SOLMERE_FILE, "solmere", 1000);
    // The index is kept to look up the unit's HID path once the run is over.
    const std::size_t unit =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    maker().sign(SIGNED);
    bool changed = false;
    // After the set is checked and before the desk is looked at: the run lock is taken between.
    auto seams = trusting(maker().trust_folder());
    // Returning no lock does not stop the run. The lambda holds run and changed by reference, so
    // both must outlive the call to run_station.
    seams.take_run_lock = [&]() -> std::optional<platform::RunLock> {
        change_a_byte(run);
        changed = true;
        return std::nullopt;
    };

    const auto result = run.run_station({"--once", "--json", "--log", "units.csv"}, seams);

    EXPECT_EQ(result.status, 255);
    // Proves that the seam was called; otherwise the file would have stayed unchanged and the
    // checks below would say nothing about a late change.
    ASSERT_TRUE(changed);
    bool failed = false;
    for (const auto& line : result.lines) {
        const auto event = json::parse(line);
        if (event["event"] == "failed") {
            failed = true;
            EXPECT_EQ(event["reason"],
                      "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: "
                      "KOLU_FW_6512AB34.fw");
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    // The desk has been looked at by now, so some HID traffic is allowed and expect_untouched
    // would not fit; what must be absent is the report that sends the unit into its bootloader.
    EXPECT_THAT(run.desk.hid.sent_to(run.desk.hid.path_of(unit)),
                testing::Not(testing::Contains(progsupport::reboot_to_bl(1))));
}

// ---------------------------------------------------------------------------------------------
// --check-files

std::string sha256_of_file(const std::string& name) {
    // Gets the digest from the sha256sum tool, so the expected value does not come from the
    // program under test. The tool prints 64 hex digits before the file name, cut keeps those, and
    // substr drops the newline that follows. The name goes into a shell command unquoted, so it
    // must hold no spaces.
    testsupport::Maker::run("sha256sum " + name + " | cut -c1-64 >digest.txt");
    const auto text = platform::read_whole_file("digest.txt");
    return text ? text->substr(0, 64) : "";
}

TEST(CheckFiles, DescribesEachFileAndTouchesNoUnit) {
    DeskRun run;
    lay_desk(run);
    maker().sign(SIGNED, "shift 3");
    const std::string signer = "signed by key " + maker().key_id() + " (trusted comment: shift 3)";
    // Measured from the built content, since the 1000 passed in need not be the length of the
    // whole file.
    const std::string dravik_size = std::to_string(sim::firmware_file("dravik", 1000).size());
    const std::string solmere_size = std::to_string(sim::firmware_file("solmere", 1000).size());

    const auto result = run.run_station({"--check-files"}, trusting(maker().trust_folder()));

    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.lines, ElementsAre("KOLU_FW_6512AB34.fw: " + dravik_size +
                                              " bytes, SHA-256 " + sha256_of_file(DRAVIK_FILE) +
                                              ", header valid, matches SHA256SUMS, " + signer,
                                          "SOLMERE_FW_650F0C11.fw: " + solmere_size +
                                              " bytes, SHA-256 " + sha256_of_file(SOLMERE_FILE) +
                                              ", header valid, matches SHA256SUMS, " + signer,
                                          "OK: every firmware file would be written"));
    expect_untouched(run);
}

// Only the end of the Dravik line is compared, so a case need not know the file's size or digest.
struct CheckFilesCase {
    std::string name;
    std::function<void(DeskRun&)> change;
    int status;
    std::string dravik_line_end;  // the end of the first file's line
    std::string last_line;
};

class CheckFilesVerdict : public testing::TestWithParam<CheckFilesCase> {};

TEST_P(CheckFilesVerdict, EndsWithTheVerdict) {
    DeskRun run;
    lay_desk(run);
    maker().sign(SIGNED, "shift 3");
    GetParam().change(run);
    const auto result = run.run_station({"--check-files"}, trusting(maker().trust_folder()));

    EXPECT_EQ(result.status, GetParam().status);
    // One line for each of the two files and then the verdict; fatal because the lines are indexed
    // next.
    ASSERT_EQ(result.lines.size(), 3U);
    EXPECT_THAT(result.lines[0], testing::EndsWith(GetParam().dravik_line_end));
    EXPECT_EQ(result.lines[2], GetParam().last_line);
    expect_untouched(run);
}

// These values, maker().key_id() among them, are computed when the tests are registered, before
// any body runs, so maker() must keep one key for the whole process.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFilesVerdict,
    testing::Values(
        CheckFilesCase{
            "ChangedByte", change_a_byte, 255,
            "header valid, its SHA-256 differs from the one in SHA256SUMS, signed by "
            "key " +
                maker().key_id() + " (trusted comment: shift 3)",
            "ERROR: Firmware file does not match its SHA-256 in SHA256SUMS: KOLU_FW_6512AB34.fw"},
        CheckFilesCase{"Missing",
                       [](DeskRun& run) { std::filesystem::remove(run.dir.path() / DRAVIK_FILE); },
                       255, "KOLU_FW_6512AB34.fw: missing",
                       "ERROR: Could not read firmware file: KOLU_FW_6512AB34.fw"},
        CheckFilesCase{"BadSignature",
                       [](DeskRun& run) {
                           // An extra newline changes the signed bytes but no hash line, so the
                           // file still matches the manifest while the signature is refused.
                           const auto sums = platform::read_whole_file("SHA256SUMS");
                           run.dir.write("SHA256SUMS", *sums + "\n");
                       },
                       255, "header valid, matches SHA256SUMS, signature refused",
                       "ERROR: SHA256SUMS.minisig is not valid: the signature does not match "
                       "SHA256SUMS"},
        CheckFilesCase{"BadHeader",
                       [](DeskRun& /*run*/) {
                           // Signing again after the edit puts the altered file's hash in the
                           // manifest, which leaves the header as the only thing wrong. The
                           // temporary stream closes at the end of its statement, so the content
                           // is on disk before sign reads it.
                           std::string content = sim::firmware_file("dravik", 1000);
                           content[0] = 'X';
                           std::ofstream(DRAVIK_FILE, std::ios::binary) << content;
                           maker().sign(SIGNED, "shift 3");
                       },
                       255,
                       "header NOT valid, matches SHA256SUMS, signed by key " + maker().key_id() +
                           " (trusted comment: shift 3)",
                       "ERROR: Firmware file header is not valid: KOLU_FW_6512AB34.fw"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
