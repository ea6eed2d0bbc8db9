// The bench: scenarios load, and the bench program runs the real command lines against them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desk_support.hpp"
#include "platform/files.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const std::filesystem::path EXAMPLES = std::filesystem::path(DRAVIK_SOURCE_DIR) / "examples/bench";

TEST(Scenario, EveryExampleLoadsAndPopulatesADesk) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES)) {
        if (entry.path().extension() != ".json") {
            continue;  // a desk's slot file
        }
        const auto text = platform::read_whole_file(entry.path());
        ASSERT_TRUE(text) << entry.path();
        const sim::Scenario scenario = sim::parse_scenario(*text);
        sim::Desk desk;
        EXPECT_NO_THROW(sim::populate(desk, scenario)) << entry.path();
        EXPECT_TRUE(scenario.files.count("dravik-fwupdate.cfg")) << entry.path();
        ++seen;
    }
    EXPECT_GE(seen, 4);
}

TEST(Scenario, RefusesWhatIsNoScenario) {
    EXPECT_THROW(sim::parse_scenario("{"), sim::ScenarioError);
    sim::Desk desk;
    EXPECT_THROW(sim::populate(desk, sim::parse_scenario(R"({"hid":[{"kind":"toaster"}]})")),
                 sim::ScenarioError);
    EXPECT_THROW(sim::populate(desk, sim::parse_scenario(
                                         R"({"bootloaders":[{"kind":"dravik","hw_id":"zz"}]})")),
                 sim::ScenarioError);
}

// Every reply of the fault table is one a scenario can name; `raw` needs bytes, which a
// scenario cannot give.
TEST(Scenario, NamesEveryBootloaderReplyOfTheTable) {
    const auto scenario_with = [](std::string_view reply) {
        return sim::parse_scenario(
            R"({"bootloaders":[{"kind":"dravik","faults":[{"message":"FW_BEGIN","reply":")" +
            std::string(reply) + R"("}]}]})");
    };
    for (const sim::ReplyKind& kind : sim::REPLY_KINDS) {
        sim::Desk desk;
        EXPECT_NO_THROW(sim::populate(desk, scenario_with(kind.name))) << kind.name;
    }
    for (const char* name : {"raw", "hangup", "Refuse", ""}) {
        sim::Desk desk;
        EXPECT_THROW(sim::populate(desk, scenario_with(name)), sim::ScenarioError) << name;
    }
}

// The scenario table of docs/bench.md names the bootloader replies that the fault table holds, in
// its order: `"reply": "refuse"\|"garbage"\|...` in the row of `bootloaders`.
TEST(Scenario, DocumentationListsTheBootloaderRepliesOfTheTable) {
    const auto readme = platform::read_whole_file(
        (std::filesystem::path(DRAVIK_SOURCE_DIR) / "docs" / "bench.md").string());
    ASSERT_TRUE(readme);
    const std::size_t row = readme->find("\n| `bootloaders` |");
    ASSERT_NE(row, std::string::npos);
    const std::string line = readme->substr(row + 1, readme->find('\n', row + 1) - row - 1);
    const std::string key = R"("reply": )";
    const std::size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    std::vector<std::string> listed;
    std::size_t next = at + key.size();
    for (;;) {
        ASSERT_EQ(line.at(next), '"') << line.substr(next);
        const std::size_t end = line.find('"', next + 1);
        ASSERT_NE(end, std::string::npos);
        listed.push_back(line.substr(next + 1, end - next - 1));
        if (line.compare(end + 1, 2, "\\|") != 0) {
            break;
        }
        next = end + 3;
    }
    std::vector<std::string> table;
    for (const sim::ReplyKind& kind : sim::REPLY_KINDS) {
        table.emplace_back(kind.name);
    }
    EXPECT_EQ(listed, table);
}

// Every bootloader reply of the fault table has its capture in the tree: a scenario under
// tests/captures/scenarios/ that asks a bootloader for that reply, and the capture recorded from
// it, in a folder of the scenario's name.
TEST(Scenario, EveryBootloaderReplyHasItsCaptureInTheTree) {
    const std::filesystem::path captures =
        std::filesystem::path(DRAVIK_SOURCE_DIR) / "tests" / "captures";
    std::set<std::string> captured;
    for (const auto& entry : std::filesystem::directory_iterator(captures / "scenarios")) {
        const auto text = platform::read_whole_file(entry.path());
        ASSERT_TRUE(text) << entry.path();
        const std::string stem = entry.path().stem().string();
        if (!std::filesystem::exists(captures / stem / (stem + ".jsonl"))) {
            continue;
        }
        const auto document = nlohmann::json::parse(*text);
        for (const auto& bootloader : document.value("bootloaders", nlohmann::json::array())) {
            for (const auto& fault : bootloader.value("faults", nlohmann::json::array())) {
                captured.insert(fault.value("reply", std::string("refuse")));
            }
        }
    }
    for (const sim::ReplyKind& kind : sim::REPLY_KINDS) {
        EXPECT_TRUE(captured.count(std::string(kind.name)))
            << "no capture in tests/captures/ of a bootloader that answers " << kind.name;
    }
}

TEST(FirmwareFile, HeaderMagicThenImage) {
    const std::string file = sim::firmware_file("solmere", 5);
    ASSERT_EQ(file.size(), 37U);
    EXPECT_EQ(file.substr(0, 4), std::string("\x31\x56\x79\x2E"));
    EXPECT_EQ(sim::firmware_file("dravik", 0).substr(0, 4), std::string("\x67\x64\xD8\xD2"));
}

TEST(BenchProgram, UpdatesTheFullDeskThenListsItRefreshed) {
    const sim::ScratchFolder dir;
    const std::string bench =
        std::filesystem::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const auto result = testsupport::run_process(
        bench, "dravik-fwupdate-bench",
        {(EXAMPLES / "full-desk.json").string(), "--update-all", "+", "--check-for-updates"},
        dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output, HasSubstr("UPDATING DRAVIK IN BL - SN:\tDRV0007\n"));
    EXPECT_THAT(result.output, HasSubstr("UPDATING WISPEN - SN:\tWSP0001\n"));
    // After the update only the Dravik on the dongle's radio link still differs.
    const std::size_t report = result.output.find("{\n");
    ASSERT_NE(report, std::string::npos);
    EXPECT_THAT(result.output.substr(report), HasSubstr("\"Name\": \"Dravik ESB\""));
    EXPECT_THAT(result.output.substr(report), testing::Not(HasSubstr("\"Dravik USB\"")));
}

// The station's desk: eight units, two of them faulty in different ways, in one run.
TEST(BenchProgram, TheStationUpdatesItsDeskBesideTwoFaultyUnits) {
    const sim::ScratchFolder dir;
    const std::string bench =
        std::filesystem::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const auto result = testsupport::run_process(
        bench, "dravik-fwupdate-bench",
        {"--station", (EXAMPLES / "station-desk.json").string(), "--once"}, dir.path());
    EXPECT_EQ(result.status, 1);
    // Into a pipe, the events without being asked for, each line as the schema in docs/ says.
    std::vector<std::string> all;
    std::vector<nlohmann::json> summaries;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "summary") {
            event.erase("time");
            summaries.push_back(event);
        }
    }
    testsupport::DeskRun::expect_valid_events(all);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(nlohmann::json::parse(all.front())["event"], "start");
    EXPECT_THAT(summaries, ElementsAre(nlohmann::json::parse(
                               R"({"event":"summary","updated":6,"current":0,"failed":2})")));
    EXPECT_THAT(result.output, HasSubstr(R"("reason":"ERROR: unable to open device")"));
    EXPECT_THAT(result.output,
                HasSubstr(R"("reason":"ERROR: Bootloader port failure: Input/output error")"));
}

TEST(BenchProgram, ExitStatusIsTheProgramsOwn) {
    const sim::ScratchFolder dir;
    const std::string bench =
        std::filesystem::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const auto result = testsupport::run_process(
        bench, "b", {(EXAMPLES / "empty-desk.json").string(), "--prep-by-serial", "X"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"X\"\n");
}

// --record writes a capture with the scenario's firmware beside it, which --replay then matches;
// an edited capture makes --replay exit 3, and a call without a capture 2.
TEST(BenchProgram, RecordsARunAndReplaysIt) {
    const sim::ScratchFolder dir;
    const std::string bench =
        std::filesystem::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const auto recorded = testsupport::run_process(
        bench, "b",
        {"--record", "run.jsonl", (EXAMPLES / "unit-in-bootloader.json").string(), "--update-all"},
        dir.path());
    EXPECT_EQ(recorded.status, 0);
    EXPECT_THAT(recorded.output, HasSubstr("SUCCESS\n"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "KOLU_FW_6512AB34.fw"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "dravik-fwupdate.cfg"));

    const auto replayed =
        testsupport::run_process(bench, "b", {"--replay", "run.jsonl"}, dir.path());
    EXPECT_EQ(replayed.status, 0);
    EXPECT_EQ(replayed.output, "replay: run.jsonl: match: 60 events, 16 lines, exit status 0\n");

    std::string text = platform::read_whole_file((dir.path() / "run.jsonl").string()).value();
    const std::string success = R"("text":"SUCCESS")";
    const std::size_t at = text.find(success);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, success.size(), R"("text":"FAILURE")");
    dir.write("edited.jsonl", text);
    const auto edited =
        testsupport::run_process(bench, "b", {"--replay", "edited.jsonl"}, dir.path());
    EXPECT_EQ(edited.status, 3);
    EXPECT_THAT(edited.output,
                HasSubstr(R"(  program: {"call":"line","args":{"text":"SUCCESS"}})"));

    EXPECT_EQ(testsupport::run_process(bench, "b", {"--replay"}, dir.path()).status, 2);
}

// The capture may go to another folder than the current one, named from the current one or in
// full: it is written there with the firmware beside it, nothing lands in the current folder,
// and --replay matches it from anywhere.
TEST(BenchProgram, RecordsIntoAnotherFolder) {
    namespace fs = std::filesystem;
    const sim::ScratchFolder dir;
    const sim::ScratchFolder elsewhere(sim::ScratchFolder::Enter::no);
    const std::string bench = fs::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    fs::create_directory(dir.path() / "captures");
    for (const fs::path& capture :
         {fs::path("captures") / "run.jsonl", elsewhere.path() / "run.jsonl"}) {
        SCOPED_TRACE(capture.string());
        const fs::path folder = (dir.path() / capture).parent_path();  // a full path stays whole
        const auto recorded = testsupport::run_process(
            bench, "b",
            {"--record", capture.string(), (EXAMPLES / "unit-in-bootloader.json").string(),
             "--update-all"},
            dir.path());
        EXPECT_EQ(recorded.status, 0);
        EXPECT_THAT(recorded.output, HasSubstr("SUCCESS\n"));
        EXPECT_TRUE(fs::exists(folder / "run.jsonl"));
        EXPECT_TRUE(fs::exists(folder / "KOLU_FW_6512AB34.fw"));
        EXPECT_FALSE(fs::exists(dir.path() / "run.jsonl"));
        EXPECT_FALSE(fs::exists(dir.path() / "KOLU_FW_6512AB34.fw"));

        for (const auto& [from, name] :
             {std::pair{dir.path(), capture}, std::pair{folder, fs::path("run.jsonl")}}) {
            const auto replayed =
                testsupport::run_process(bench, "b", {"--replay", name.string()}, from);
            EXPECT_EQ(replayed.status, 0) << from;
            EXPECT_EQ(replayed.output,
                      "replay: " + name.string() + ": match: 60 events, 16 lines, exit status 0\n");
        }
    }
}

// The bench, standard error joined to standard output.
testsupport::ProcessResult run_bench_with_errors(const std::vector<std::string>& args,
                                                 const std::filesystem::path& dir) {
    const std::string bench =
        std::filesystem::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    return testsupport::run_process(bench, "dravik-fwupdate-bench", args, dir,
                                    testsupport::Errors::joined);
}

// A firmware file of the scenario's name may already stand where the capture goes, such as the
// real image in a customer's folder: --record leaves it as it is and runs nothing. The same bytes
// are no loss, and the run goes on.
TEST(BenchProgram, RecordNeverReplacesAFileOfOtherBytes) {
    const sim::ScratchFolder dir;
    const std::string customers_image = "a customer's own image";
    dir.write("KOLU_FW_6512AB34.fw", customers_image);
    const std::vector<std::string> args{
        "--record", "run.jsonl", (EXAMPLES / "unit-in-bootloader.json").string(), "--update-all"};
    const auto refused = run_bench_with_errors(args, dir.path());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output,
              "dravik-fwupdate-bench: " + (dir.path() / "KOLU_FW_6512AB34.fw").string() +
                  " already exists with other bytes than the scenario's firmware "
                  "file; it is left as it is and nothing is run\n");
    EXPECT_EQ(platform::read_whole_file((dir.path() / "KOLU_FW_6512AB34.fw").string()),
              customers_image);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run.jsonl"));

    // The scenario's own file, as an earlier --record wrote it.
    const sim::Scenario scenario = sim::parse_scenario(
        platform::read_whole_file((EXAMPLES / "unit-in-bootloader.json").string()).value());
    const std::string generated = scenario.files.at("KOLU_FW_6512AB34.fw");
    dir.write("KOLU_FW_6512AB34.fw", generated);
    const auto recorded = run_bench_with_errors(args, dir.path());
    EXPECT_EQ(recorded.status, 0);
    EXPECT_THAT(recorded.output, HasSubstr("SUCCESS\n"));
    EXPECT_EQ(platform::read_whole_file((dir.path() / "KOLU_FW_6512AB34.fw").string()), generated);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "run.jsonl"));
}

TEST(BenchProgram, HelpTellsEveryWayToCallIt) {
    const sim::ScratchFolder dir;
    for (const char* option : {"--help", "-h"}) {
        const auto help = run_bench_with_errors({option}, dir.path());
        EXPECT_EQ(help.status, 0) << option;
        EXPECT_THAT(help.output,
                    testing::StartsWith("usage: dravik-fwupdate-bench SCENARIO.json [ARGS...]"));
        EXPECT_THAT(help.output, HasSubstr("dravik-fwupdate-bench --record CAPTURE SCENARIO.json"));
        EXPECT_THAT(help.output,
                    HasSubstr("dravik-fwupdate-bench --replay CAPTURE [--firmware DIR]"));
    }
    // Without arguments it is a mistake: the usage, exit status 2.
    const auto none = run_bench_with_errors({}, dir.path());
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.output, testing::StartsWith("usage: dravik-fwupdate-bench"));
}

}  // namespace
