// The window from a unit's erase until its reset is answered: a signal that would end the run is
// held until the window closes, and then ends the run with one line; one the run was started to
// ignore stays ignored; a line that standard output cannot take because its reader has gone is
// dropped inside the window and ends the run after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/write_window.hpp"
#include "program_support.hpp"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The run's status when `close` ends it, or no value when it goes on.
std::optional<int> status_of_close(platform::WriteWindow& window) {
    try {
        window.close();
        return std::nullopt;
    } catch (const platform::ExitRequest& request) {
        return request.status;
    }
}

void (*handler_of(int number))(int) {
    struct sigaction now {};
    ::sigaction(number, nullptr, &now);
    return now.sa_handler;
}

struct HeldCase {
    int number;
    const char* line;
};

class HeldSignal : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldSignal, EndsTheRunOnlyOnceTheWindowCloses) {
    const platform::CapturedOutput out;
    {
        platform::WriteWindow window;
        ASSERT_EQ(::raise(GetParam().number), 0);  // would end the process outside the window
        EXPECT_THAT(out.lines(), IsEmpty());
        EXPECT_EQ(status_of_close(window), platform::FAILURE_STATUS);
    }
    EXPECT_THAT(out.lines(), ElementsAre(GetParam().line));
    EXPECT_EQ(handler_of(GetParam().number), SIG_DFL);  // the host's own action is back
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldSignal,
                         testing::Values(HeldCase{SIGINT, "ERROR: Interrupted by SIGINT"},
                                         HeldCase{SIGTERM, "ERROR: Interrupted by SIGTERM"},
                                         HeldCase{SIGHUP, "ERROR: Interrupted by SIGHUP"}),
                         [](const auto& info) { return std::to_string(info.param.number); });

TEST(WriteWindow, WithNothingHeldTheRunGoesOnAsBefore) {
    const platform::CapturedOutput out;
    platform::WriteWindow window;
    EXPECT_EQ(status_of_close(window), std::nullopt);
    EXPECT_THAT(out.lines(), IsEmpty());
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
}

// Started under nohup, or as a background job: the signal would have been ignored anyway.
TEST(WriteWindow, ASignalTheRunWasStartedToIgnoreStaysIgnored) {
    const platform::CapturedOutput out;
    ::signal(SIGHUP, SIG_IGN);
    {
        platform::WriteWindow window;
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(status_of_close(window), std::nullopt);
    }
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    ::signal(SIGHUP, SIG_DFL);
    EXPECT_THAT(out.lines(), IsEmpty());
}

// The link failed inside the window: the run ends on the link's own line, and the window adds
// none.
TEST(WriteWindow, AWindowLeftOnTheLinksFailureSaysNothing) {
    const platform::CapturedOutput out;
    {
        const platform::WriteWindow window;
        ASSERT_EQ(::raise(SIGTERM), 0);
    }
    EXPECT_THAT(out.lines(), IsEmpty());
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
}

TEST(WriteWindow, ALineNobodyReadsIsDroppedInsideAndEndsTheRunAfter) {
    std::optional<int> status;
    {
        progsupport::StdoutPipe pipe;
        pipe.close_reader();
        platform::WriteWindow window;
        platform::write_to_standard_output("PROGRESS: 50%\n");  // no SIGPIPE: dropped
        EXPECT_EQ(status_of_close(window), std::nullopt);
        try {
            platform::write_to_standard_output("SUCCESS\n");
        } catch (const platform::ExitRequest& request) {
            status = request.status;
        }
    }
    EXPECT_EQ(status, platform::FAILURE_STATUS);
}

}  // namespace

namespace {

// Runs one after another in one process: a run begins with no line dropped, so that a line
// nobody reads outside any window is left to the host, as in a run of its own process.
TEST(WriteWindow, ARunBeginsWithNoLineDropped) {
    progsupport::StdoutPipe pipe;
    pipe.close_reader();
    {
        platform::WriteWindow window;
        platform::write_to_standard_output("PROGRESS: 50%\n");
        EXPECT_EQ(status_of_close(window), std::nullopt);
    }
    platform::forget_dropped_lines();
    ::signal(SIGPIPE, SIG_IGN);  // the caller's choice: a lost line is not the run's end
    EXPECT_NO_THROW(platform::write_to_standard_output("SUCCESS\n"));
}

}  // namespace
