// The Windows recorder under wine, on the desk: it prints what the program prints, and the
// capture it writes replays on Linux, port names and all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/format.hpp"
#include "replay.hpp"
#include "wine_support.hpp"

namespace {

using namespace winesupport;  // NOLINT(google-build-using-namespace)

TEST(WindowsRecorder, ItsCaptureOfARunOnTheDeskReplaysOnLinux) {
    // A unit in its bootloader: the run has no wait of its own, and the recorder keeps real time.
    const sim::Scenario scenario = load_scenario("unit-in-bootloader.json");
    const Outcome on_linux = run_linux(scenario, {{"--update-all"}}, {});

    sim::WineDesk wine(scenario);
    const sim::WineResult recorded = wine.run((DESK_DIR / "dravik-fwupdate-record.exe").string(),
                                              {"capture.jsonl", "--update-all"});
    ASSERT_FALSE(recorded.killed) << "the recorder hung";
    EXPECT_EQ(recorded.status, on_linux.status);
    EXPECT_EQ(recorded.output, with_crlf(on_linux.output));

    const fs::path capture_path = wine.folder() / "capture.jsonl";
    const auto text = platform::read_whole_file(capture_path.string());
    ASSERT_TRUE(text) << capture_path;
    const capture::Capture capture = capture::parse_capture(*text, capture_path.string());
    EXPECT_EQ(capture.header.host, "windows");
    EXPECT_EQ(capture.header.program, "dravik-fwupdate.exe");
    const auto listing =
        std::find_if(capture.events.begin(), capture.events.end(),
                     [](const auto& event) { return event.call == "serial_list"; });
    ASSERT_NE(listing, capture.events.end());
    EXPECT_THAT(listing->result.at("ports").dump(), testing::HasSubstr(R"(\\\\.\\COM)"));

    // The firmware files are in the desk's folder, beside the capture.
    const sim::ReplayReport replayed = sim::replay_file(capture_path, std::nullopt);
    EXPECT_EQ(replayed.status, sim::REPLAY_MATCHED);
    EXPECT_THAT(replayed.lines, testing::ElementsAre(testing::HasSubstr(": match: ")));
}

}  // namespace
