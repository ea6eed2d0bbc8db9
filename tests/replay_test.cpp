// Replay: every capture in the tree replays to a byte-identical match, and a capture that the
// program no longer matches is reported at the first event where they part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/format.hpp"
#include "capture/writer.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "record/recorder.hpp"
#include "replay.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using capture::Json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Built from the source directory, so the captures are found whatever the current directory is
// when the tests run.
const fs::path CAPTURES = fs::path(DRAVIK_SOURCE_DIR) / "tests" / "captures";

// Runs while gtest registers the tests, before the first one starts, so a missing captures folder
// throws there and stops the whole binary rather than failing a test. Paths are returned relative
// to CAPTURES, subfolder included, because the test joins them to CAPTURES again.
std::vector<std::string> capture_files() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(CAPTURES)) {
        if (entry.path().extension() == ".jsonl") {
            files.push_back(fs::relative(entry.path(), CAPTURES).string());
        }
    }
    // Directory iteration has no specified order; sorting keeps the test order the same on every
    // machine.
    std::sort(files.begin(), files.end());
    return files;
}

class TreeCapture : public testing::TestWithParam<std::string> {};

// ElementsAre with one matcher also requires the report to be exactly one line long, so a match
// followed by further output fails.
TEST_P(TreeCapture, ReplaysToAByteIdenticalMatch) {
    const sim::ReplayReport report = sim::replay_file(CAPTURES / GetParam(), std::nullopt);
    EXPECT_EQ(report.status, sim::REPLAY_MATCHED);
    EXPECT_THAT(report.lines, ElementsAre(HasSubstr(": match: ")));
}

INSTANTIATE_TEST_SUITE_P(Captures, TreeCapture, testing::ValuesIn(capture_files()),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, and names must be unique. The stem of
                             // full-desk-update-all/full-desk-update-all.jsonl becomes
                             // full_desk_update_all. Since the folder is dropped, two captures
                             // with the same file name in different folders would clash and stop
                             // the test program.
                             std::string name = fs::path(info.param).stem().string();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(TreeCaptures, TheFolderHoldsCaptures) {
    // Guards the listing above: an empty list would instantiate nothing and pass.
    EXPECT_THAT(capture_files(),
                testing::Contains("full-desk-update-all/full-desk-update-all.jsonl"));
}

// ---------------------------------------------------------------------------------------------
// A capture changed by hand

// The lines of a capture in the tree; line 0 is the header, line k is event k.
struct CaptureLines {
    // A capture lies in a folder of its own name. The folder is kept because replay() has to pass
    // it on along with the text.
    explicit CaptureLines(const std::string& name) : folder(CAPTURES / name) {
        std::istringstream text(
            platform::read_whole_file((folder / (name + ".jsonl")).string()).value());
        // getline drops the line ends; replay() puts one back after every line.
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
    }
    // The number of the first event whose line holds `part`.
    [[nodiscard]] std::size_t find(const std::string& part, std::size_t from = 1) const {
        // A plain text search for the first match, so `part` must be spelled as the file has it,
        // with no blank after the colon. Starting at 1 skips the header. Quotes inside printed
        // text are escaped in JSON, so such text cannot pass for a key such as "call".
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(part) != std::string::npos) {
                return i;
            }
        }
        // ADD_FAILURE marks the test as failed but does not leave it, and unlike FAIL it can be
        // used in a function that returns a value. The caller carries on with 0, the header's
        // index, so later failures in the same test may just follow from this one.
        ADD_FAILURE() << "no event holds " << part;
        return 0;
    }
    // The change is made on a parsed copy and the line is then written anew from it. An event
    // number past the end throws from at() before anything is changed.
    void edit(std::size_t event, const std::function<void(Json&)>& change) {
        Json line = Json::parse(lines.at(event));
        change(line);
        lines.at(event) = line.dump();
    }
    // Every line gets its line end here, the last one too, so a capture cut off inside a line
    // cannot be made this way; that test builds its text itself. The name edited.jsonl is what
    // at_event() expects in the report.
    [[nodiscard]] sim::ReplayReport replay() const {
        std::string text;
        for (const auto& line : lines) {
            text += line + "\n";
        }
        return sim::replay_capture(text, "edited.jsonl", folder);
    }

    fs::path folder;
    std::vector<std::string> lines;
};

std::string at_event(std::size_t event) {
    return "replay: edited.jsonl: diverged at event " + std::to_string(event) + " (line " +
           std::to_string(event + 1) + ")";
}

// An edited answer is not itself reported. The replay hands it to the program, and the two part
// later, at the first thing the program does differently, which here is the next line it prints.
TEST(EditedCapture, AChangedAnswerShowsTheProgramsOtherOutput) {
    CaptureLines capture("full-desk-update-all");
    // The bootloader now refuses the request to begin programming (status 0x01).
    const std::size_t begin = capture.find(R"("data":"ad3412ae")");
    // Relies on the read following directly after the write that was found. The middle byte of the
    // new frame, 01, is what the expected error line prints.
    capture.edit(begin + 1, [](Json& read) { read["result"]["data"] = "ad01ae"; });
    // Searched from the request onwards, as earlier printed lines still match. In the expected
    // text below, the backslash is doubled because the report shows the line as JSON.
    const std::size_t next_line = capture.find(R"("call":"line")", begin);

    const auto report = capture.replay();
    EXPECT_EQ(report.status, sim::REPLAY_DIVERGED);
    EXPECT_THAT(
        report.lines,
        ElementsAre(
            at_event(next_line),
            R"(  capture: {"call":"line","args":{"text":"PROGRAMMING: KOLU_FW_6512AB34.fw"}})",
            R"(  program: {"call":"line","args":{"text":"ERROR: Invalid response b'\\x01'"}})"));
}

// `name` becomes the test's suffix, so it must keep to letters, digits and underscores. `event`
// picks the first line that holds it, and `change` receives that whole event, with its call, args
// and result.
struct EditCase {
    const char* name;
    const char* event;  // a part of the line of the event to change
    std::function<void(Json&)> change;
    bool bytes_differ = false;  // the replay points at the first byte that differs
};

class EditedRequest : public testing::TestWithParam<EditCase> {};

// The counterpart of an edited answer: here what the program is said to have done is changed. The
// run up to that point is untouched, so the program still does what was recorded and the two part
// at the edited event itself.
TEST_P(EditedRequest, IsReportedAtThatEvent) {
    CaptureLines capture("full-desk-update-all");
    const std::size_t event = capture.find(GetParam().event);
    // Copied before the edit, which overwrites the line.
    const std::string recorded = capture.lines[event];
    capture.edit(event, GetParam().change);

    const auto report = capture.replay();
    EXPECT_EQ(report.status, sim::REPLAY_DIVERGED);
    // Three lines are the place, the capture's event and the program's event; a difference in
    // bytes adds three more. This must be an ASSERT, as the indexing below would otherwise run
    // past a shorter report.
    ASSERT_EQ(report.lines.size(), GetParam().bytes_differ ? 6U : 3U);
    EXPECT_EQ(report.lines[0], at_event(event));
    // What the program did is what had been recorded there.
    const Json original = Json::parse(recorded);
    // Put together from call and args alone, since the report leaves out the event's time and
    // result.
    EXPECT_EQ(report.lines[2], "  program: {\"call\":" + original.at("call").dump() +
                                   ",\"args\":" + original.at("args").dump() + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, EditedRequest,
    testing::Values(
        EditCase{"feature_report_byte", R"("call":"hid_send_feature_report")",
                 [](Json& e) {
                     // The data is hex, two digits to a byte, so index 3 is the low digit of byte
                     // 1. Choosing the new digit by the old one ensures a real change: a report
                     // starting 01ae becomes 01a0.
                     std::string data = e["args"]["data"];
                     data[3] = data[3] == '0' ? '1' : '0';
                     e["args"]["data"] = data;
                 },
                 true},
        EditCase{"short_frame", R"("call":"serial_write")",
                 [](Json& e) { e["args"]["data"] = "ad3313ae"; }, true},
        EditCase{"long_frame_digest", R"("length":)",
                 [](Json& e) {
                     // A long frame is compared here by its digest, so there are no bytes to point
                     // at and the case leaves bytes_differ false. The first digit is swapped for
                     // one that surely differs.
                     std::string digest = e["args"]["sha256"];
                     digest[0] = digest[0] == 'a' ? 'b' : 'a';
                     e["args"]["sha256"] = digest;
                 }},
        EditCase{"sleep", R"("call":"sleep")", [](Json& e) { e["args"]["seconds"] = 1.0; }},
        EditCase{"read_time_out", R"("call":"serial_read")",
                 [](Json& e) { e["args"]["timeout"] = 30.0; }},
        EditCase{"printed_line", R"("text":"ERASING")",
                 [](Json& e) { e["args"]["text"] = "ERASING NOW"; }},
        EditCase{"exit_status", R"("call":"end")", [](Json& e) { e["args"]["status"] = 1; }}),
    [](const auto& info) { return info.param.name; });

// Each of these differs from the event after it; leaving out one of two like events would be
// seen only where the run parts from the rest.
TEST(EditedCapture, AnEventLeftOutIsReportedAtItsNumber) {
    // The program still makes the call that was left out, while the capture offers the event after
    // it.
    for (const char* call : {R"("call":"hid_open_path")", R"("call":"serial_discard")",
                             R"("call":"serial_list")", R"("call":"hid_close")"}) {
        CaptureLines capture("full-desk-update-all");
        const std::size_t event = capture.find(call);
        const Json left_out = Json::parse(capture.lines[event]);
        // The following events move up by one: with event 7 gone, the old event 8 is now number 7.
        // That is why the report is expected at the same number as the event removed.
        capture.lines.erase(capture.lines.begin() + static_cast<std::ptrdiff_t>(event));

        const auto report = capture.replay();
        EXPECT_EQ(report.status, sim::REPLAY_DIVERGED) << call;
        ASSERT_EQ(report.lines.size(), 3U) << call;
        EXPECT_EQ(report.lines[0], at_event(event)) << call;
        EXPECT_EQ(report.lines[2], "  program: {\"call\":" + left_out.at("call").dump() +
                                       ",\"args\":" + left_out.at("args").dump() + "}");
    }
}

TEST(EditedCapture, AnEventTooManyIsReportedWhereTheProgramEnded) {
    CaptureLines capture("hid-send-fails");
    // The number of the end record before the insertion. The extra sleep goes in just ahead of it
    // and takes over this number: in a capture of 10 lines the sleep becomes event 9 and the end
    // record event 10.
    const std::size_t end = capture.lines.size() - 1;
    capture.lines.insert(capture.lines.end() - 1,
                         R"({"t":0.5,"call":"sleep","args":{"seconds":2.0},"result":{}})");
    const auto report = capture.replay();
    EXPECT_EQ(report.status, sim::REPLAY_DIVERGED);
    EXPECT_THAT(report.lines,
                ElementsAre(at_event(end), R"(  capture: {"call":"sleep","args":{"seconds":2.0}})",
                            R"(  program: {"call":"end","args":{"status":255}})"));
}

// A byte that differs is named by its offset and shown among its neighbours on both sides.
TEST(EditedCapture, TheFirstByteThatDiffersIsPointedAt) {
    // `detail` holds the last three of the six report lines, the ones that follow the place and
    // the two events.
    struct Case {
        std::string data;  // the capture's, in place of a 64-byte report of zeros past its head
        std::vector<std::string> detail;
    };
    CaptureLines recorded("full-desk-update-all");
    // This copy only supplies the event number and the bytes sent. Each case below loads its own
    // capture, so no edit carries over to the next.
    const std::size_t event = recorded.find(R"("call":"hid_send_feature_report")");
    const std::string sent = Json::parse(recorded.lines[event])["args"]["data"];
    // The expected texts rest on this shape: 8 hex digits of head and 120 zeros make 128 digits,
    // or 64 bytes. If the recorded report changes, the test stops here instead of failing in each
    // case.
    ASSERT_EQ(sent.substr(0, 8) + std::string(120, '0'), sent);
    // Works on a copy of `sent`. Byte 17 is digits 34 and 35, hence the doubling.
    const auto with = [&](std::size_t offset, const std::string& byte) {
        return std::string(sent).replace(offset * 2, 2, byte);
    };
    // The cases are a byte in the middle, the first, the last, and data that ends early. Up to
    // four neighbours are shown on each side, with dots only where more bytes follow or precede.
    // In the last case 120 digits are 60 bytes that all agree, so the difference lies at offset
    // 60, where the capture has [end] and the program has four bytes left.
    const std::vector<Case> cases = {
        {with(17, "40"),
         {R"(  first difference: "data" at byte offset 17 of 64)",
          "    capture: ...00 00 00 00 [40] 00 00 00 00...",
          "    program: ...00 00 00 00 [00] 00 00 00 00..."}},
        {with(0, "02"),
         {R"(  first difference: "data" at byte offset 0 of 64)",
          "    capture: [02] ae 01 01 00...", "    program: [01] ae 01 01 00..."}},
        {with(63, "ff"),
         {R"(  first difference: "data" at byte offset 63 of 64)",
          "    capture: ...00 00 00 00 [ff]", "    program: ...00 00 00 00 [00]"}},
        {sent.substr(0, 120),
         {R"(  first difference: "data" at byte offset 60: the capture has 60 bytes, the program 64)",
          "    capture: ...00 00 00 00 [end]", "    program: ...00 00 00 00 [00] 00 00 00"}},
    };
    for (const Case& c : cases) {
        CaptureLines capture("full-desk-update-all");
        capture.edit(event, [&](Json& e) { e["args"]["data"] = c.data; });
        const auto report = capture.replay();
        EXPECT_EQ(report.status, sim::REPLAY_DIVERGED);
        ASSERT_EQ(report.lines.size(), 6U) << c.data;
        // Skips the three lines common to every divergence; the size check above makes the + 3
        // valid.
        EXPECT_EQ(std::vector<std::string>(report.lines.begin() + 3, report.lines.end()), c.detail);
    }
}

// The number of printed lines among the events before `end` of the capture's lines.
std::size_t printed_before(const CaptureLines& capture, std::size_t end) {
    // Starts after the header. `end` is exclusive, so callers pass last + 1 to have event `last`
    // counted.
    return static_cast<std::size_t>(std::count_if(
        capture.lines.begin() + 1, capture.lines.begin() + static_cast<std::ptrdiff_t>(end),
        [](const std::string& line) {
            return line.find(R"("call":"line")") != std::string::npos;
        }));
}

TEST(CutCapture, IsReplayedUpToItsLastEvent) {
    CaptureLines capture("full-desk-update-all");
    // The event just before the printed RESETTING is the last one kept.
    const std::size_t last = capture.find(R"("text":"RESETTING")") - 1;
    capture.lines.resize(last + 1);
    const auto report = capture.replay();
    EXPECT_EQ(report.status, sim::REPLAY_MATCHED);
    EXPECT_THAT(
        report.lines,
        ElementsAre("replay: edited.jsonl: match: " + std::to_string(last) + " events, " +
                    std::to_string(printed_before(capture, last + 1)) + " lines, cut after event " +
                    std::to_string(last) + " (line " + std::to_string(last + 1) +
                    "): no end record, as a run cut off there leaves it"));
}

// A run killed while it wrote a line leaves that line unfinished, with no line end.
TEST(CutCapture, ALastLineCutOffInTheMiddleEndsItThere) {
    CaptureLines capture("full-desk-update-all");
    const std::size_t last = capture.find(R"("text":"RESETTING")") - 1;
    std::string text;
    for (std::size_t i = 0; i <= last; ++i) {
        text += capture.lines[i] + "\n";
    }
    // The first 30 characters of the next event, without a line end. Event `last` is on line last
    // + 1, so this piece is line last + 2, and it is not counted among the events.
    text += capture.lines[last + 1].substr(0, 30);
    const auto report = sim::replay_capture(text, "cut.jsonl", capture.folder);
    EXPECT_EQ(report.status, sim::REPLAY_MATCHED);
    EXPECT_THAT(report.lines,
                ElementsAre("replay: cut.jsonl: match: " + std::to_string(last) + " events, " +
                            std::to_string(printed_before(capture, last + 1)) +
                            " lines, cut after event " + std::to_string(last) + " (line " +
                            std::to_string(last + 1) + "): line " + std::to_string(last + 2) +
                            " was cut off in the middle, as a run killed while writing it "
                            "leaves it"));

    // An unfinished line with more after it is no cut, but a broken capture.
    text += "\n" + capture.lines[last + 1] + "\n";
    // The same piece now has a line end and a full event after it, so it is reported by its line
    // number and nothing counts as matched.
    const auto broken = sim::replay_capture(text, "cut.jsonl", capture.folder);
    EXPECT_EQ(broken.status, sim::REPLAY_BAD_INPUT);
    EXPECT_THAT(broken.lines,
                ElementsAre("replay: cut.jsonl:" + std::to_string(last + 2) + ": not JSON"));
}

// A run on a machine without the HID library: the capture says the library did not load, and the
// replay's library does not load either.
TEST(RecordedRun, WithoutTheHidLibraryReplaysToAMatch) {
    // The capture is created and read back under a bare relative name, so this must come first and
    // live to the end of the test.
    const sim::ScratchFolder dir;
    dir.write("dravik-fwupdate.cfg", testsupport::VALID_CONFIG);
    std::string reason;
    auto writer = capture::CaptureWriter::create("c.jsonl", reason);
    ASSERT_TRUE(writer) << reason;
    {
        const platform::CapturedOutput out;
        // The last argument stands in for loading the library; an empty optional means that it did
        // not load. The run then ends with status 255, which the replay has to reach as well.
        EXPECT_EQ(record::run_recorded(*writer, {"dravik-fwupdate", "--show-all-devices"},
                                       [] { return std::optional<hidlink::HidLibrary>(); }),
                  255);
    }
    // The writer still exists at this point, so the test also depends on the lines being in the
    // file once the run returns.
    const std::string text = platform::read_whole_file("c.jsonl").value();
    EXPECT_THAT(text, HasSubstr(R"("call":"hid_load","args":{},"result":{"loaded":false})"));
    // The three events are the failed hid_load, one printed line and the end record.
    const auto report = sim::replay_capture(text, "c.jsonl", dir.path());
    EXPECT_EQ(report.status, sim::REPLAY_MATCHED);
    EXPECT_THAT(report.lines,
                ElementsAre("replay: c.jsonl: match: 3 events, 1 line, exit status 255"));
}

// ---------------------------------------------------------------------------------------------
// What the replay refuses to start with

TEST(ReplayInput, ABadCaptureIsOneLineNamingTheFileAndLine) {
    // bad.jsonl is written through `dir` but opened by its bare name, so the test relies on the
    // scratch folder being the current directory.
    const sim::ScratchFolder dir;
    dir.write("bad.jsonl", "{\"capture\":\"dravik-fwupdate\",\"format\":7}\n");
    const auto report = sim::replay_file("bad.jsonl", std::nullopt);
    EXPECT_EQ(report.status, sim::REPLAY_BAD_INPUT);
    EXPECT_THAT(report.lines, ElementsAre("replay: bad.jsonl:1: unknown format version 7"));

    // A file that cannot be read gives the same status but no line number, as there is no line to
    // name.
    const auto missing = sim::replay_file("none.jsonl", std::nullopt);
    EXPECT_EQ(missing.status, sim::REPLAY_BAD_INPUT);
    EXPECT_THAT(missing.lines, ElementsAre("replay: cannot read none.jsonl"));
}

// `reason` is the text right after the file name in the message. It may be just the beginning:
// "missing in " stops before the folder, whose path differs from run to run.
struct FirmwareCase {
    const char* name;
    std::function<void(const fs::path&)> change;  // done to the copied firmware file
    const char* reason;
};

class FirmwareFolder : public testing::TestWithParam<FirmwareCase> {};

// The capture is read from the tree, while the firmware is looked up in the scratch folder given
// as the second argument. Changing a copy leaves the tree's file intact for the other tests.
TEST_P(FirmwareFolder, AFileUnlikeTheCapturesStopsTheReplayBeforeItRuns) {
    const sim::ScratchFolder dir;
    const fs::path source = CAPTURES / "bootloader-refuses-erase";
    fs::copy(source / "KOLU_FW_6512AB34.fw", dir.path() / "KOLU_FW_6512AB34.fw");
    GetParam().change(dir.path() / "KOLU_FW_6512AB34.fw");
    const auto report = sim::replay_file(source / "bootloader-refuses-erase.jsonl", dir.path());
    EXPECT_EQ(report.status, sim::REPLAY_BAD_INPUT);
    // A single line shows that the replay reported the file and no event.
    ASSERT_EQ(report.lines.size(), 1U);
    EXPECT_THAT(report.lines[0], StartsWith("replay: "));
    EXPECT_THAT(report.lines[0],
                HasSubstr(std::string("firmware file KOLU_FW_6512AB34.fw: ") + GetParam().reason));
}

// The sizes belong to the firmware file in the tree, 40032 bytes, less one for the shortened copy;
// replacing that file means changing them here.
INSTANTIATE_TEST_SUITE_P(
    Replay, FirmwareFolder,
    testing::Values(
        FirmwareCase{"missing", [](const fs::path& file) { fs::remove(file); }, "missing in "},
        FirmwareCase{"shorter",
                     [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 1); },
                     "40031 bytes, the capture's has 40032"},
        FirmwareCase{"one_byte_changed",
                     [](const fs::path& file) {
                         // Opening for both reading and writing keeps the contents; writing alone
                         // would empty the file and the length would be reported instead. One byte
                         // is overwritten in place, so the size still agrees and only the digest
                         // can tell. The byte at offset 100 must not already be 0x5A. The stream
                         // closes on return, which puts the byte in the file before the replay
                         // reads it.
                         std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
                         stream.seekp(100);
                         stream.put('\x5A');
                     },
                     "SHA-256 differs from the capture's"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
