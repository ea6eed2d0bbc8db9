// The host-wide run lock: a second run waits for the first, is told who holds it where the host
// can tell, and goes on the moment the first lets go; the lock's file is open to every user and is
// never a link or anything but a plain file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#endif

#include "platform/run_lock.hpp"
#include "scratch_folder.hpp"
#include "support.hpp"

namespace {

std::string place_in(const sim::ScratchFolder& dir) {
#ifdef _WIN32
    (void)dir;
    // A name of this process's own, so that no other test and no real run meets it.
    return "Local\\dravik-fwupdate-test-" + std::to_string(::GetCurrentProcessId());
#else
    return (dir.path() / "run.lock").string();
#endif
}

TEST(RunLock, ASecondRunWaitsForTheFirstAndGoesOnWhenItLetsGo) {
    const sim::ScratchFolder dir(sim::ScratchFolder::Enter::no);
    const std::string place = place_in(dir);
    std::string reason;
    auto first = platform::RunLock::take(place, {}, reason);
    ASSERT_TRUE(first) << reason;

    std::promise<std::optional<long>> told;
    std::promise<bool> taken;
    std::thread second([&] {
        std::string why;
        const auto lock = platform::RunLock::take(
            place, [&](std::optional<long> holder) { told.set_value(holder); }, why);
        taken.set_value(lock.has_value());
    });
    auto taken_future = taken.get_future();
    // The second run says that it waits, and does wait: the first still holds the lock.
    const std::optional<long> holder = told.get_future().get();
#ifdef _WIN32
    EXPECT_FALSE(holder);  // a mutex does not tell who holds it
#else
    EXPECT_EQ(holder, std::optional<long>(::getpid()));
#endif
    EXPECT_EQ(taken_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    first.reset();
    EXPECT_TRUE(taken_future.get());
    second.join();
}

TEST(RunLock, ARunThatFindsItFreeTakesItWithoutAWord) {
    const sim::ScratchFolder dir(sim::ScratchFolder::Enter::no);
    const std::string place = place_in(dir);
    std::string reason;
    bool waited = false;
    for (int run = 0; run < 2; ++run) {  // the second after the first has let go
        const auto lock = platform::RunLock::take(
            place, [&](std::optional<long> /*holder*/) { waited = true; }, reason);
        EXPECT_TRUE(lock) << reason;
    }
    EXPECT_FALSE(waited);
}

#ifndef _WIN32

TEST(RunLock, TheFileIsOpenToEveryUserWhateverTheCreatorsUmask) {
    const sim::ScratchFolder dir(sim::ScratchFolder::Enter::no);
    const std::string place = place_in(dir);
    const mode_t previous = ::umask(077);
    std::string reason;
    const auto lock = platform::RunLock::take(place, {}, reason);
    ::umask(previous);
    ASSERT_TRUE(lock) << reason;
    struct stat status {};
    ASSERT_EQ(::stat(place.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777U, 0666U);
}

struct RefusedCase {
    const char* name;
    // Puts something that is no plain file at `place`.
    void (*lay)(const std::string& place, const std::string& dir);
    const char* reason;
};

class RefusedPlace : public testing::TestWithParam<RefusedCase> {};

// In a folder that every user may write to, another user may have put these in the lock's place:
// a link would have root write its process id into the file the link leads to.
TEST_P(RefusedPlace, IsNeverOpenedAsTheLock) {
    const sim::ScratchFolder dir(sim::ScratchFolder::Enter::no);
    const std::string place = place_in(dir);
    GetParam().lay(place, dir.path().string());
    std::string reason;
    const auto lock = platform::RunLock::take(place, {}, reason);
    EXPECT_FALSE(lock);
    EXPECT_EQ(reason, place + ": " + GetParam().reason);
    // What a link leads to is left as it was.
    std::ifstream target(dir.path() / "precious");
    const std::string content((std::istreambuf_iterator<char>(target)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::filesystem::exists(dir.path() / "precious") ? "keep\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Places, RefusedPlace,
    testing::Values(RefusedCase{"link_to_a_file",
                                [](const std::string& place, const std::string& dir) {
                                    std::ofstream(dir + "/precious") << "keep\n";
                                    ASSERT_EQ(::symlink((dir + "/precious").c_str(), place.c_str()),
                                              0);
                                },
                                "Too many levels of symbolic links"},
                    RefusedCase{"link_to_nothing",
                                [](const std::string& place, const std::string& dir) {
                                    ASSERT_EQ(::symlink((dir + "/absent").c_str(), place.c_str()),
                                              0);
                                },
                                "Too many levels of symbolic links"},
                    RefusedCase{"pipe",
                                [](const std::string& place, const std::string& /*dir*/) {
                                    ASSERT_EQ(::mkfifo(place.c_str(), 0666), 0);
                                },
                                "not a regular file"},
                    RefusedCase{"folder",
                                [](const std::string& place, const std::string& /*dir*/) {
                                    ASSERT_EQ(::mkdir(place.c_str(), 0777), 0);
                                },
                                "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program itself, started as a person or another program starts it, while another run holds
// the host's lock: it says so once on standard error, prints nothing until the lock is let go,
// then prints what it would print alone.
TEST(RunLock, TheProgramWaitsForTheHostsLockAndSaysWhoHoldsIt) {
    struct Busy {};
    std::string reason;
    std::optional<platform::RunLock> held;
    try {
        held = platform::RunLock::take(
            platform::host_run_lock_place(), [](std::optional<long> /*holder*/) { throw Busy{}; },
            reason);
    } catch (const Busy&) {
        GTEST_SKIP() << "a run on this host holds its lock";
    }
    ASSERT_TRUE(held) << reason;
    const sim::ScratchFolder dir;
    dir.write("dravik-fwupdate.cfg", testsupport::VALID_CONFIG);
    testsupport::StartedProcess program(DRAVIK_PROGRAM, "dravik-fwupdate", {"--check-for-updates"},
                                        dir.path());

    EXPECT_EQ(program.error_line(), "dravik-fwupdate: waiting for another run (process " +
                                        std::to_string(::getpid()) + ") to end");
    EXPECT_FALSE(program.output_pending());
    held.reset();
    const auto result = program.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.output,
                testing::StartsWith("{\n    \"version\": \"1.3\",\n    \"updates_available\": ["));
}

#endif

}  // namespace
