// The firmware header check and the progress numbers of the programming sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/output.hpp"
#include "update/program.hpp"

namespace {

// Two table-driven suites check the update code through its return values. The progress suite
// replays the chunk loop for an image size, collects the percentage after each chunk as text and
// compares the whole sequence, so a missing or extra step fails as well as a wrong number. The
// header suite passes built byte strings to the validity check and also requires that it prints
// nothing.
std::vector<std::string> progress_of(std::size_t size) {
    std::vector<std::string> shown;
    std::size_t counter = 0;
    for (std::size_t offset = 0; offset < size; offset += update::CHUNK_LEN) {
        // Adds a whole chunk even when the last one is partial, so the counter can pass the size.
        // For 100000 the fourth step counts 131072 and must still show 100.
        counter += update::CHUNK_LEN;
        shown.push_back(std::to_string(update::progress_percent(counter, size)));
    }
    return shown;
}

struct ProgressCase {
    std::size_t size;
    std::vector<std::string> shown;
};

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, FollowsTheTable) {
    EXPECT_EQ(progress_of(GetParam().size), GetParam().shown);
}

// Size 32769 needs a second chunk for one byte, yet 32768 of 32769 already rounds to 100, hence
// 100 twice. Size 0 never enters the loop.
INSTANTIATE_TEST_SUITE_P(
    ImageLengths, Progress,
    testing::Values(ProgressCase{100000, {"33", "66", "98", "100"}},
                    ProgressCase{262144, {"12", "25", "38", "50", "62", "75", "88", "100"}},
                    ProgressCase{65536, {"50", "100"}}, ProgressCase{32769, {"100", "100"}},
                    ProgressCase{32768, {"100"}}, ProgressCase{0, {}}, ProgressCase{1, {"100"}},
                    // 131072 of 1048576 is exactly 12.5: halfway goes to the even number.
                    ProgressCase{1048576,
                                 {"3",  "6",  "9",  "12", "16", "19", "22", "25", "28", "31", "34",
                                  "38", "41", "44", "47", "50", "53", "56", "59", "62", "66", "69",
                                  "72", "75", "78", "81", "84", "88", "91", "94", "97", "100"}}));

// The filler is non-zero, so these headers differ from the all-zero case beyond their first bytes.
// The length must be at least that of `first`, since the copy does not check it.
Bytes header_with(std::initializer_list<std::uint8_t> first, std::size_t length = 32) {
    Bytes header(length, 0x5A);
    std::copy(first.begin(), first.end(), header.begin());
    return header;
}

struct HeaderCase {
    const char* name;
    Bytes header;
    bool accepted;
};

class HeaderCheck : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCheck, AcceptsEitherMagicOnAFullHeader) {
    platform::CapturedOutput out;
    EXPECT_EQ(update::header_is_valid(GetParam().header), GetParam().accepted);
    EXPECT_TRUE(out.lines().empty());  // a check says, its caller prints
}

// The short cases carry an accepted magic, so only their length can fail them.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderCheck,
    testing::Values(HeaderCase{"dravik", header_with({0x67, 0x64, 0xD8, 0xD2}), true},
                    HeaderCase{"solmere", header_with({0x31, 0x56, 0x79, 0x2E}), true},
                    HeaderCase{"big_endian", header_with({0xD2, 0xD8, 0x64, 0x67}), false},
                    HeaderCase{"zeros", Bytes(32, 0), false},
                    HeaderCase{"twelve_bytes", header_with({0x67, 0x64, 0xD8, 0xD2}, 12), false},
                    HeaderCase{"thirty_one", header_with({0x31, 0x56, 0x79, 0x2E}, 31), false},
                    HeaderCase{"empty", Bytes{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
