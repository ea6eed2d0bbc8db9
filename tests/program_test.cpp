// Updating, prep and reboot from end to end: the commands run against a desk of simulated units,
// and each test checks every line printed, the exit status, and what each unit received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <functional>

#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "program_support.hpp"
#include "update/dispatch.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using inventory::EDeviceType;
using sim::RebootKind;
using sim::UnitCommand;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::DRAVIK_TS;
using testsupport::SOLMERE_FILE;
using testsupport::SOLMERE_TS;

constexpr std::uint32_t OLD_TS = 0x5F001122;  // what the units run before the update

// Counts blocks sent to all units together. Byte 0 of a block is the report ID and byte 1 the
// opcode, so {1, 0xAE, 1, 1} counts for 0xAE. The size test comes first, so a block of one byte or
// none is skipped and data[1] is not read past its end.
std::size_t blocks_with_opcode(const sim::HidSimulator& hid, std::uint8_t opcode) {
    std::size_t count = 0;
    for (const auto& call : hid.calls()) {
        if (call.kind == sim::HidCallKind::Send && call.data.size() > 1 && call.data[1] == opcode) {
            ++count;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// A Dravik over USB, step by step

TEST(UpdateRun, DravikOverUsbFollowsTheExampleRun) {
    // A 100000-byte image makes three chunks of 32768 (98304 together) and a last one of 1696. The
    // percentages follow from the running total: 32768 gives 32.8 and prints 33, 65536 gives 65.5
    // and prints 66, 98304 prints 98, and the short chunk completes 100.
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 100000);
    // The same family and length that were written to the desk, so the image and header the unit
    // received can be compared with the file byte for byte.
    const std::string file = sim::firmware_file("dravik", 100000);
    const std::size_t unit =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));

    // The scan lists the unit, and the update then looks it up again by serial before it sends the
    // reboot. That second lookup is why the serial query shows up twice in the blocks checked
    // below.
    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    // Compared as one string instead of a list of lines, so that the newlines, the tab before the
    // serial and the stray backquote after "SN" are checked too.
    EXPECT_EQ(result.text,
              "FoundType: Dravik USB SN: DRV0001\n"
              "UPDATING DRAVIK USB - SN:\tDRV0001\n"
              "DEBUG: Putting device into BL\n"
              "DEBUG: Looking for device class 0\n"
              "DEBUG: Found DRAVIK matching SN`\n"
              "ERASING\n"
              "PROGRAMMING: KOLU_FW_6512AB34.fw\n"
              "PROGRESS: 33%\n"
              "PROGRESS: 66%\n"
              "PROGRESS: 98%\n"
              "PROGRESS: 100%\n"
              "RESETTING\n"
              "SUCCESS\n");

    // The HID side: the scan's two queries, the lookup's serial query, one reboot command.
    EXPECT_THAT(run.desk.hid.sent_to(run.desk.hid.path_of(unit)),
                ElementsAre(dravik_serial_query(), dravik_values_query(), dravik_serial_query(),
                            reboot_to_bl(1)));
    // The false says the command was for the attached unit itself; for a Dravik reached through a
    // dongle the same field is true.
    EXPECT_THAT(run.desk.hid.commands(),
                ElementsAre(UnitCommand{unit, false, RebootKind::ToBootloader}));
    // One wait of two seconds in total, between the reboot command and the search for the port.
    EXPECT_DOUBLE_EQ(run.clock.slept(), 2.0);
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);

    // The bootloader side, message by message.
    const auto ports =
        run.desk.boot.devices();  // a unit that started its application has left the listing
    // ASSERT rather than EXPECT, because ports[0] is read next and would be out of range with no
    // port.
    ASSERT_EQ(ports.size(), 1U);
    const auto record = run.desk.boot.record(ports[0]);
    // Only one INFO here: the port did not exist during the scan, so the search is the first to
    // ask it. A unit that starts out in its bootloader is asked twice.
    EXPECT_THAT(codes(record), ElementsAre(INFO, BEGIN, DATA, DATA, DATA, DATA, END, RESET));
    // Stops the test before the fixed indices below if a message is missing: 0 is INFO, 1 BEGIN, 2
    // to 5 the four DATA messages, 6 END and 7 RESET.
    ASSERT_EQ(record.requests.size(), 8U);
    EXPECT_EQ(record.requests[1], (Bytes{0x34, 0x12}));
    // Each DATA message opens with its code and then the chunk length, both low byte first: 0x1235
    // goes out as 35 12, and 32768 = 0x8000 as 00 80.
    EXPECT_EQ(Bytes(record.requests[2].begin(), record.requests[2].begin() + 4),
              (Bytes{0x35, 0x12, 0x00, 0x80}));
    // Index 5 is the fourth and last DATA message. Its length is 0x06A0, sent as A0 06, so the
    // short chunk carries its real size and is not padded to 32768.
    EXPECT_EQ(Bytes(record.requests[5].begin(), record.requests[5].begin() + 4),
              (Bytes{0x35, 0x12, 0xA0, 0x06}));  // 1696 bytes
    EXPECT_EQ(record.requests[7], (Bytes{0x37, 0x12}));
    EXPECT_THAT(record.chunk_sizes, ElementsAre(32768U, 32768U, 32768U, 1696U));
    EXPECT_EQ(record.image, image_of(file));
    // The header travels with the END message, apart from the DATA chunks, so it is compared on
    // its own.
    EXPECT_EQ(record.fw_end_header, header_of(file));
    EXPECT_TRUE(record.reset);
    // The program must give up its exclusive hold on the port once the update is over.
    EXPECT_FALSE(run.desk.boot.exclusive(ports[0]));
}

TEST(UpdateRun, PortIsLookedForOnlyAfterTheWait) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    // The unit takes its time: its bootloader port shows up while the program waits.
    std::optional<UnitCommand> pending;
    // Keeps the desk's own handler, the one that moves the unit into its bootloader, before the
    // next line replaces it. Taken after the replacement, it would be the recording lambda and no
    // port would appear.
    auto enter = run.desk.hid.on_command;
    // Only records the command. Had the program searched at once, without waiting first, it would
    // find no port and end with an error, which is what this test is there to catch.
    run.desk.hid.on_command = [&pending](const UnitCommand& command) { pending = command; };
    testsupport::HookedClock clock;
    clock.on_sleep = [&](double /*seconds*/) {
        // Runs the kept handler inside the sleep and then clears the command, so a further sleep
        // would not send the unit into its bootloader a second time.
        if (pending) {
            enter(*pending);
            pending.reset();
        }
    };
    // Installed after the DeskRun, so the program's waits go to this clock. For that reason the
    // slept time below is read from clock and not from run.clock. It is declared after the clock
    // and so goes away before it.
    const platform::ScopedClock use(clock);

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    // programming_lines takes the device class, the file name and the percentages, and gives the
    // lines from the port search to SUCCESS. A thousand bytes fit in one chunk, so 100 is the only
    // percentage.
    EXPECT_EQ(result.lines,
              joined({"FoundType: Dravik USB SN: DRV0001", "UPDATING DRAVIK USB - SN:\tDRV0001",
                      "DEBUG: Putting device into BL"},
                     programming_lines(0, DRAVIK_FILE, {"100"})));
    EXPECT_DOUBLE_EQ(clock.slept(), 2.0);
}

// ---------------------------------------------------------------------------------------------
// Units already in their bootloader: no lookup, no reboot, no wait

struct BootCase {
    const char* name;
    // Chooses the simulated unit, the device class in the search line (0 for a Dravik, 1 for a
    // Solmere) and the file the image is compared with.
    bool dravik;
    const char* serial;
    const char* found_type;
    const char* updating;
    const char* file;
    // Must match the length the test writes for that family, since the expected image is built
    // anew from it.
    std::size_t image_bytes;
    // One entry for each chunk; its size also serves as the expected number of DATA messages.
    std::vector<std::string> progress;
};

// Runs the same checks for a Dravik and a Solmere that the scan already finds on a bootloader
// port.
class BootloaderUnit : public testing::TestWithParam<BootCase> {};

TEST_P(BootloaderUnit, IsProgrammedFromItsPortAlone) {
    const auto& c = GetParam();
    DeskRun run;
    // Both files, of different lengths, so that the wrong one would show.
    run.firmware(DRAVIK_FILE, "dravik", 100000);
    // 70000 bytes give three chunks, against four for the Dravik's 100000. Sending the wrong file
    // would change the progress lines, the DATA count and the image.
    run.firmware(SOLMERE_FILE, "solmere", 70000);
    const std::string file = sim::firmware_file(c.dravik ? "dravik" : "solmere", c.image_bytes);
    const std::string device = run.desk.add_bootloader(
        c.dravik ? sim::dravik_bootloader(c.serial) : sim::solmere_bootloader(c.serial));
    // A running unit with the same serial, already up to date: it must not be touched.
    run.desk.add_running(c.dravik ? sim::dravik(sim::PID_DRAVIK_USB, c.serial, 70, DRAVIK_TS)
                                  : sim::dongle(sim::PID_SOLMERE, 2, c.serial, 70, SOLMERE_TS));

    // Both units are listed, but the running one already has the file's timestamp, so only the
    // bootloader unit shows up in the output.
    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines,
              joined({std::string("FoundType: ") + c.found_type + " SN: " + c.serial, c.updating},
                     programming_lines(c.dravik ? 0 : 1, c.file, c.progress)));
    EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Open), 1U);  // the scan's, and no lookup
    // 0x90 is the opcode of the command that sends a unit into its bootloader. The bootloader unit
    // has no need of it, and the running unit with the same serial must not get it.
    EXPECT_EQ(blocks_with_opcode(run.desk.hid, 0x90), 0U);
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    // With no reboot there is nothing to wait for, so the two-second pause is left out as well.
    EXPECT_DOUBLE_EQ(run.clock.slept(), 0.0);
    const auto record = run.desk.boot.record(device);
    // The first argument is the number of INFO requests: one from the scan and one from the search
    // that precedes programming.
    EXPECT_EQ(codes(record), programming_codes(2, c.progress.size()));
    EXPECT_EQ(record.requests.front(), (Bytes{0x33, 0x12}));
    EXPECT_EQ(record.image, image_of(file));
    EXPECT_EQ(record.fw_end_header, header_of(file));
    EXPECT_TRUE(record.reset);
}

// The Solmere percentages come from 70000 bytes: 32768 is 46.8 and prints 47, 65536 is 93.6 and
// prints 94, and the last 4464 bytes bring 100.
INSTANTIATE_TEST_SUITE_P(Types, BootloaderUnit,
                         testing::Values(BootCase{"dravik_bl",
                                                  true,
                                                  "DRV0007",
                                                  "Dravik BL",
                                                  "UPDATING DRAVIK IN BL - SN:\tDRV0007",
                                                  DRAVIK_FILE,
                                                  100000,
                                                  {"33", "66", "98", "100"}},
                                         BootCase{"solmere_bl",
                                                  false,
                                                  "SOL0007",
                                                  "Solmere BL",
                                                  "UPDATING SOLMERE IN BL - SN:\tSOL0007",
                                                  SOLMERE_FILE,
                                                  70000,
                                                  {"47", "94", "100"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Dongles: the reboot goes out with the dongle's own report ID

struct DongleCase {
    const char* name;
    std::uint16_t product_id;
    // Decides which queries the dongle is sent. The cases with 2 expect report 2 with opcodes 0xAE
    // and 0x83; those with 0x0100 expect report 1 with 0xA4 and 0xA6.
    std::uint16_t release_number;
    const char* found;     // the FoundType line
    const char* updating;  // the dispatch line
    // Expected twice per run: once in the scan, and again in the lookup just before the reboot.
    Bytes serial_query;
    Bytes values_query;
    // Carries the same report ID as the dongle's queries. A dongle spoken to on report 2 must get
    // its reboot on report 2 as well.
    Bytes reboot_block;
};

// Covers two products with two release numbers each, four cases in all.
class DongleUnit : public testing::TestWithParam<DongleCase> {};

// Solmere and Wispen dongles share one path after the reboot: device class 1 and the Solmere file.
// Only the printed names and the HID blocks differ between cases.
TEST_P(DongleUnit, IsSentIntoItsBootloaderAndTakesTheSolmereFile) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 100000);
    run.firmware(SOLMERE_FILE, "solmere", 70000);
    const std::size_t unit =
        run.desk.add_running(sim::dongle(c.product_id, c.release_number, "SOL0001", 70, OLD_TS));

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, joined({c.found, c.updating, "DEBUG: Putting device into BL"},
                                   programming_lines(1, SOLMERE_FILE, {"47", "94", "100"})));
    // The order matters: the scan's two queries, then the lookup's serial query, and the reboot
    // only after that. A block to another report or an extra query would fail here.
    EXPECT_THAT(run.desk.hid.sent_to(run.desk.hid.path_of(unit)),
                ElementsAre(c.serial_query, c.values_query, c.serial_query, c.reboot_block));
    ASSERT_EQ(run.desk.hid.commands().size(), 1U);
    // Only the unit's index is compared, since the exact reboot block is already fixed by the list
    // above.
    EXPECT_EQ(run.desk.hid.commands()[0].unit, unit);
    EXPECT_DOUBLE_EQ(run.clock.slept(), 2.0);
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
    const auto ports =
        run.desk.boot.devices();  // a unit that started its application has left the listing
    ASSERT_EQ(ports.size(), 1U);
    const auto record = run.desk.boot.record(ports[0]);
    // One INFO, because the port appears only after the scan, and three DATA messages for 70000
    // bytes.
    EXPECT_EQ(codes(record), programming_codes(1, 3));
    EXPECT_EQ(record.image, image_of(sim::firmware_file("solmere", 70000)));
}

// Each row pairs a release number with the report ID it implies, and that ID appears in all three
// blocks of the row, the reboot included.
INSTANTIATE_TEST_SUITE_P(
    Variants, DongleUnit,
    testing::Values(
        DongleCase{"solmere_v2", sim::PID_SOLMERE, 2, "FoundType: Solmere USB SN: SOL0001",
                   "UPDATING SOLMERE - SN:\tSOL0001", hid_block({2, 0xAE, 1, 1}),
                   hid_block({2, 0x83}), reboot_to_bl(2)},
        DongleCase{"solmere_v1", sim::PID_SOLMERE, 0x0100, "FoundType: Solmere USB SN: SOL0001",
                   "UPDATING SOLMERE - SN:\tSOL0001", hid_block({1, 0xA4, 1, 1}),
                   hid_block({1, 0xA6}), reboot_to_bl(1)},
        DongleCase{"wispen_v2", sim::PID_WISPEN, 2, "FoundType: Wispen USB SN: SOL0001",
                   "UPDATING WISPEN - SN:\tSOL0001", hid_block({2, 0xAE, 1, 1}),
                   hid_block({2, 0x83}), reboot_to_bl(2)},
        DongleCase{"wispen_v1", sim::PID_WISPEN, 0x0100, "FoundType: Wispen USB SN: SOL0001",
                   "UPDATING WISPEN - SN:\tSOL0001", hid_block({1, 0xA4, 1, 1}),
                   hid_block({1, 0xA6}), reboot_to_bl(1)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Progress and chunking over real runs

struct ImageCase {
    // Length of the image alone; the header of the file comes on top and is not counted in chunks
    // or percentages.
    std::size_t image_bytes;
    std::vector<std::string> progress;
    // Expected size of each chunk in sending order. It needs as many entries as progress has,
    // because the program prints one line per chunk.
    std::vector<std::size_t> chunks;
};

// Holds the lengths at which chunking changes: empty, one exact chunk, one byte more, and whole
// multiples.
class ImageLength : public testing::TestWithParam<ImageCase> {};

// Uses a unit already in its bootloader, which keeps the HID side and the wait out of the picture
// and leaves only the image length to vary.
TEST_P(ImageLength, ProgressLinesAndChunksFollowTheImage) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", c.image_bytes);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0007"));

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines,
              joined({"FoundType: Dravik BL SN: DRV0007", "UPDATING DRAVIK IN BL - SN:\tDRV0007"},
                     programming_lines(0, DRAVIK_FILE, c.progress)));
    const auto record = run.desk.boot.record(device);
    // With an empty image this expects no DATA at all, but still BEGIN, END and RESET: the run
    // counts as a success and the unit receives the header.
    EXPECT_EQ(codes(record), programming_codes(2, c.chunks.size()));
    EXPECT_EQ(record.chunk_sizes, c.chunks);
    EXPECT_EQ(record.image, image_of(sim::firmware_file("dravik", c.image_bytes)));
    EXPECT_EQ(record.fw_end_header, header_of(sim::firmware_file("dravik", c.image_bytes)));
    EXPECT_TRUE(record.reset);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ImageLength,
    testing::Values(ImageCase{0, {}, {}}, ImageCase{32768, {"100"}, {32768}},
                    ImageCase{32769, {"100", "100"}, {32768, 1}},
                    ImageCase{65536, {"50", "100"}, {32768, 32768}},
                    ImageCase{262144,
                              {"12", "25", "38", "50", "62", "75", "88", "100"},
                              std::vector<std::size_t>(8, 32768)}),
    [](const auto& info) { return "bytes_" + std::to_string(info.param.image_bytes); });

// The largest image a unit takes is written whole, in order, with a line for every chunk.
TEST(ImageLength, SixtyFourMebibyteImage) {
    // 64 << 20 is 67108864 bytes, or exactly 2048 chunks of 32768, with no short chunk at the end.
    constexpr std::size_t IMAGE = std::size_t{64} << 20;
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", IMAGE);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0007"));

    // Goes through the by-serial command, so the large image also covers that way into the update.
    const auto result = run.run({"--update-by-serial", "DRV0007"});

    ASSERT_EQ(result.status, 0);
    std::vector<std::string> progress;
    for (const auto& line : result.lines) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test that does not search the rest.
        if (line.rfind("PROGRESS: ", 0) == 0) {
            progress.push_back(line);
        }
    }
    // Checked first and fatal, so that a wrong number of lines gives one failure and not a long
    // series of shifted percentages.
    ASSERT_EQ(progress.size(), IMAGE / 32768);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // i+1 chunks of 2048 is an exact binary fraction; halfway cases go to the even number.
        const double percentage = static_cast<double>(i + 1) * 100.0 / 2048.0;
        EXPECT_EQ(
            progress[i],
            "PROGRESS: " + std::to_string(static_cast<long>(std::nearbyint(percentage))) + "%");
    }
    EXPECT_EQ(result.lines.back(), "SUCCESS");
    const auto record = run.desk.boot.record(device);
    EXPECT_EQ(record.chunk_sizes, std::vector<std::size_t>(IMAGE / 32768, 32768));
    // The comparison sits inside EXPECT_TRUE so that a mismatch reports a plain false and does not
    // try to print two 64 MiB images.
    EXPECT_TRUE(record.image == image_of(sim::firmware_file("dravik", IMAGE)));
    EXPECT_TRUE(record.reset);
}

// ---------------------------------------------------------------------------------------------
// Finding the bootloader port

// What the desk does when the running unit is told to enter its bootloader.
enum class Entry { nothing, port_with_other_case, port_of_other_class };

struct MissingPortCase {
    const char* name;
    // Read by the test's on_command handler, which stands in for the desk's own.
    Entry entry;
    // Empty where the port must not be asked at all, and also where no port appears.
    std::vector<std::uint16_t> asked;  // what the port that did appear was sent
};

// Three ways for the search to come up empty after the reboot command has gone out.
class PortNeverFound : public testing::TestWithParam<MissingPortCase> {};

// The command cannot be taken back, so the run must end with an error that names the serial, leave
// no handle open and send no programming message to whatever port did appear.
TEST_P(PortNeverFound, EndsTheRunWithTheUnitLeftInItsBootloader) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    const std::size_t unit =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    // Replaces the desk's handler, so the unit's own bootloader port does not appear. For
    // Entry::nothing neither branch is taken and the desk stays without ports.
    run.desk.hid.on_command = [&run, &c](const UnitCommand&) {
        if (c.entry == Entry::port_with_other_case) {
            run.desk.boot.add_bootloader(sim::dravik_bootloader("drv0001"));
        } else if (c.entry == Entry::port_of_other_class) {
            run.desk.boot.add_bootloader(sim::solmere_bootloader("DRV0001"));
        }
    };

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(
        result.lines,
        ElementsAre("FoundType: Dravik USB SN: DRV0001", "UPDATING DRAVIK USB - SN:\tDRV0001",
                    "DEBUG: Putting device into BL", "DEBUG: Looking for device class 0",
                    "ERROR: No device with serial number: DRV0001 found in BL"));
    EXPECT_THAT(run.desk.hid.commands(),
                ElementsAre(UnitCommand{unit, false, RebootKind::ToBootloader}));
    // The wait has run in full before the search gives up: the missing port is reported after the
    // pause, not instead of it.
    EXPECT_DOUBLE_EQ(run.clock.slept(), 2.0);
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
    // Checks whichever port the handler added; with no port the loop has nothing to look at.
    for (const auto& device : run.desk.boot.devices()) {
        EXPECT_EQ(codes(run.desk.boot.record(device)), c.asked) << device;
        EXPECT_FALSE(run.desk.boot.exclusive(device)) << device;
    }
}

// "drv0001" is asked for its record and turned down, so serials are compared with regard to case.
// The Solmere port carries the very serial wanted but is not even asked, so the class is sorted
// out before the serial.
INSTANTIATE_TEST_SUITE_P(
    Entries, PortNeverFound,
    testing::Values(MissingPortCase{"no_port_appears", Entry::nothing, {}},
                    MissingPortCase{"serial_differs_in_case", Entry::port_with_other_case, {INFO}},
                    MissingPortCase{"port_of_the_other_class", Entry::port_of_other_class, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three bootloader ports, with the wanted one in the middle: the search has to pass a Dravik with
// another serial and leave the Solmere alone.
TEST(UpdateRun, OnlyTheBootloaderWithTheSerialIsProgrammed) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    const std::string other = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    const std::string target = run.desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
    const std::string solmere = run.desk.add_bootloader(sim::solmere_bootloader("SOL0001"));

    const auto result = run.run({"--update-by-serial", "DRV0002"});

    EXPECT_EQ(result.status, 0);
    // The by-serial command writes "Found Type:" with a space where --update-all writes
    // "FoundType:". The expected lines keep the two apart on purpose.
    EXPECT_EQ(result.lines,
              joined({"Found Type: Dravik BL SN: DRV0002", "UPDATING DRAVIK IN BL - SN:\tDRV0002"},
                     programming_lines(0, DRAVIK_FILE, {"100"})));
    // The scan asked each port once; the search asked the Dravik ports again, in listing order.
    EXPECT_THAT(codes(run.desk.boot.record(other)), ElementsAre(INFO, INFO));
    // Two INFO requests, the scan's and the search's, then the programming of a single chunk.
    EXPECT_EQ(codes(run.desk.boot.record(target)), programming_codes(2, 1));
    EXPECT_THAT(codes(run.desk.boot.record(solmere)), ElementsAre(INFO));
}

TEST(UpdateRun, PortWithABadProvisioningRecordIsPassedOver) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    sim::BootUnit bad = sim::dravik_bootloader("BAD1");
    bad.magic = 0x29A432AC;  // the right value in the wrong byte order
    const std::string bad_device = run.desk.add_bootloader(bad);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));

    const auto result = run.run({"--update-all"});

    // The error line shows the record as text: bytes without a printable form appear as \x and two
    // digits, the others as themselves. The raw string keeps the backslash, so each round adds
    // four characters that stand for one zero byte, 116 of them after the serial.
    std::string zeros;
    for (int i = 0; i < 12 + 16 + 88; ++i) {
        zeros += R"(\x00)";
    }
    // The 36 zero bytes that come before the magic in the record.
    std::string head;
    for (int i = 0; i < 36; ++i) {
        head += R"(\x00)";
    }
    // The magic 0x29A432AC is stored low byte first as AC 32 A4 29. Of these 0x32 is the character
    // 2 and 0x29 a closing parenthesis, which gives \xac2\xa4) in the text. The unit's serial BAD1
    // can be read further on.
    const std::string bad_line =
        "ERROR: BAD PROVISIONING MAGIC: b'" + head + R"(\xac2\xa4)F\x00\x00\x00BAD1)" + zeros + "'";
    EXPECT_EQ(result.status, 0);
    // The scan prints the line and lists nothing for the port; the search prints it again and
    // goes on to the next port.
    std::vector<std::string> programming = programming_lines(0, DRAVIK_FILE, {"100"});
    // Position 1 is just after "DEBUG: Looking for device class 0": the search announces itself,
    // meets the bad port first, and only then finds the right one.
    programming.insert(programming.begin() + 1, bad_line);
    EXPECT_EQ(result.lines,
              joined({bad_line, "FoundType: Dravik USB SN: DRV0001",
                      "UPDATING DRAVIK USB - SN:\tDRV0001", "DEBUG: Putting device into BL"},
                     programming));
    // Asked once by the scan and once by the search, and sent nothing else.
    EXPECT_THAT(codes(run.desk.boot.record(bad_device)), ElementsAre(INFO, INFO));
    const auto ports =
        run.desk.boot.devices();  // a unit that started its application has left the listing
    ASSERT_EQ(ports.size(), 2U);
    // The bad port was added first and holds place 0, so the rebooted unit's port is at 1. It was
    // not there during the scan and shows a single INFO.
    EXPECT_EQ(codes(run.desk.boot.record(ports[1])), programming_codes(1, 1));
}

// ---------------------------------------------------------------------------------------------
// The firmware file

struct MagicCase {
    const char* name;
    // Picks the unit and the file name the program looks for; the family below picks the content,
    // and the two may disagree.
    bool dravik_unit;
    const char* family;  // the magic the file begins with
};

// All four pairings of unit class and header magic.
class HeaderMagic : public testing::TestWithParam<MagicCase> {};

// The program accepts both known magics whatever the unit's class, and hands the header over as it
// is in the file. Changing that to a strict match would fail the two mixed cases.
TEST_P(HeaderMagic, EitherMagicIsTakenForEitherClass) {
    const auto& c = GetParam();
    DeskRun run;
    const char* file_name = c.dravik_unit ? DRAVIK_FILE : SOLMERE_FILE;
    run.firmware(file_name, c.family, 40000);
    const std::string device = run.desk.add_bootloader(
        c.dravik_unit ? sim::dravik_bootloader("U1") : sim::solmere_bootloader("U1"));

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines.back(), "SUCCESS");
    const auto record = run.desk.boot.record(device);
    // Built from the family and not from the unit's class, so in a mixed case the unit must hold
    // the other family's header and image.
    EXPECT_EQ(record.fw_end_header, header_of(sim::firmware_file(c.family, 40000)));
    EXPECT_EQ(record.image, image_of(sim::firmware_file(c.family, 40000)));
}

INSTANTIATE_TEST_SUITE_P(Pairs, HeaderMagic,
                         testing::Values(MagicCase{"dravik_unit_dravik_file", true, "dravik"},
                                         MagicCase{"dravik_unit_solmere_file", true, "solmere"},
                                         MagicCase{"solmere_unit_dravik_file", false, "dravik"},
                                         MagicCase{"solmere_unit_solmere_file", false, "solmere"}),
                         [](const auto& info) { return std::string(info.param.name); });

// missing leaves no entry of that name, directory puts a directory in its place, and content
// writes the case's bytes.
enum class FileState { missing, directory, content };

struct BadFileCase {
    const char* name;
    FileState state;
    // Used only when the state is content, and may be empty there: an empty file can be read, and
    // is refused for its header.
    std::string content;
    // Selects the expected message, and with it how far the run gets for a unit in its bootloader:
    // an unreadable file stops it before the port search, a refused header after it.
    bool unreadable;  // else the header is refused
};

// A firmware file with an empty image is its header and nothing more, so cutting it to the given
// length yields a header that is valid as far as it goes but too short.
std::string dravik_header_bytes(std::size_t length) {
    return sim::firmware_file("dravik", 0).substr(0, length);
}

// A function-local static is built on first use. The parameter lists further down are filled while
// the program starts, and this way they do not depend on the order in which globals are set up.
const std::vector<BadFileCase>& bad_files() {
    static const std::vector<BadFileCase> cases{
        {"missing", FileState::missing, "", true},
        {"directory", FileState::directory, "", true},
        {"empty", FileState::content, "", false},
        {"twelve_bytes", FileState::content, dravik_header_bytes(12), false},
        {"thirty_one_bytes", FileState::content, dravik_header_bytes(31), false},
        {"wrong_byte_order", FileState::content,
         std::string("\xD2\xD8\x64\x67", 4) + sim::firmware_file("dravik", 5000).substr(4), false},
    };
    return cases;
}

struct BadFileRun {
    bool running;  // a running Dravik over USB, else one in its bootloader
    BadFileCase file;
};

// Pairs each bad file with a running unit and with one in its bootloader, as the two reach the
// file checks at different points.
class BadFirmwareFile : public testing::TestWithParam<BadFileRun> {};

// Whatever is wrong with the file, no BEGIN may go out, for that is where a unit's old firmware
// would be given up. How far the run comes before it stops depends on the file and on the unit's
// state, and the expected lines are put together from both.
TEST_P(BadFirmwareFile, EndsTheRunBeforeAnyProgrammingMessage) {
    const auto& c = GetParam();
    DeskRun run;
    if (c.file.state == FileState::directory) {
        // A directory under the firmware's name exists but cannot be read as a file, so it must
        // give the same message as a missing one.
        std::filesystem::create_directory(run.dir.path() / DRAVIK_FILE);
    } else if (c.file.state == FileState::content) {
        run.dir.write(DRAVIK_FILE, c.file.content);
    }
    // Only one of unit and device is filled, depending on c.running, and the checks at the end
    // read only the one that was.
    std::optional<std::size_t> unit;
    std::string device;
    if (c.running) {
        unit = run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    } else {
        device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    }

    const auto result = run.run({"--update-all"});

    std::vector<std::string> expected{
        c.running ? "FoundType: Dravik USB SN: DRV0001" : "FoundType: Dravik BL SN: DRV0001",
        c.running ? "UPDATING DRAVIK USB - SN:\tDRV0001" : "UPDATING DRAVIK IN BL - SN:\tDRV0001"};
    if (c.file.unreadable) {
        // Read before anything reaches a unit: no lookup, no reboot, no bootloader request.
        expected.emplace_back("ERROR: Could not read firmware file: KOLU_FW_6512AB34.fw");
    } else if (c.running) {
        // Checked before the unit is sent into its bootloader: it keeps running.
        expected.emplace_back("ERROR: INVALID FIRMWARE FILE");
    } else {
        // Refused once the port was found and opened, before anything was sent on it.
        expected.emplace_back("DEBUG: Looking for device class 0");
        expected.emplace_back("DEBUG: Found DRAVIK matching SN`");
        expected.emplace_back("ERROR: INVALID FIRMWARE FILE");
    }
    // The exit status is the same for all cases; the lines tell an unreadable file from a refused
    // one.
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.lines, expected);
    // One detail line on standard error, naming the unit and the file.
    ASSERT_EQ(result.details.size(), 1U);
    EXPECT_THAT(result.details[0], testing::HasSubstr("unit DRV0001, file KOLU_FW_6512AB34.fw"));
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
    if (c.running) {
        // Only the scan's queries: no lookup, no reboot command, no bootloader port.
        EXPECT_EQ(run.desk.hid.sent_to(run.desk.hid.path_of(*unit)),
                  (std::vector<Bytes>{dravik_serial_query(), dravik_values_query()}));
        EXPECT_THAT(port_devices(), IsEmpty());
    } else {
        // This is the vector constructor that takes a count and a value: one INFO when the file
        // could not be read (the scan's), two when the header was refused (the scan's and the
        // search's).
        const std::vector<std::uint16_t> asked(c.file.unreadable ? 1 : 2, INFO);
        EXPECT_EQ(codes(run.desk.boot.record(device)), asked);
        EXPECT_FALSE(run.desk.boot.exclusive(device));
    }
}

// Crosses the two unit states with the six files, twelve runs in all.
std::vector<BadFileRun> bad_file_runs() {
    std::vector<BadFileRun> runs;
    for (const bool running : {true, false}) {
        for (const auto& file : bad_files()) {
            runs.push_back({running, file});
        }
    }
    return runs;
}

// The prefix keeps the names apart, since each file occurs once per state: running_empty and
// in_bl_empty. GoogleTest requires parameter names to be unique within a suite.
INSTANTIATE_TEST_SUITE_P(Files, BadFirmwareFile, testing::ValuesIn(bad_file_runs()),
                         [](const auto& info) {
                             return std::string(info.param.running ? "running_" : "in_bl_") +
                                    info.param.file.name;
                         });

// An image larger than the memory the process may have: the allocation for it fails, and the run
// ends with one line, hid_exit done, before anything reaches a unit. The run happens in a child
// process whose address space is capped, so the failure is real and the test process is safe.
// AddressSanitizer's allocator ends the process on a failed allocation instead of throwing, so
// this is a test of the plain build only.
class OutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(OutOfMemory, FirmwareTooLargeToReadEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not throw std::bad_alloc";
#else
    const bool running = GetParam();
    // Holds the whole scenario, desk included, because it runs in the child: nothing it sets up or
    // measures can be seen by the parent, which gets only the exit status and the standard error
    // text.
    const auto child = [running] {
        DeskRun run;
        run.dir.write(DRAVIK_FILE, "");
        // Growing an empty file to 1 GiB sets its length without writing that much data, so the
        // case is quick to set up.
        std::filesystem::resize_file(run.dir.path() / DRAVIK_FILE, std::uintmax_t{1} << 30U);
        std::optional<std::size_t> unit;
        std::string device;
        if (running) {
            unit = run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
        } else {
            device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
        }
        // The cap is set only after the desk has been built, so the set-up is not what runs out of
        // memory. The current limits are read first because only the soft one is changed.
        rlimit cap{};
        getrlimit(RLIMIT_AS, &cap);
        // 768 MiB is less than the 1 GiB file, so a buffer for the whole file cannot be had, while
        // the rest of the run has room to work and to report.
        cap.rlim_cur = std::uintmax_t{768} << 20U;
        setrlimit(RLIMIT_AS, &cap);

        const auto result = run.run({"--update-all"});

        const std::vector<std::string> expected{
            running ? "FoundType: Dravik USB SN: DRV0001" : "FoundType: Dravik BL SN: DRV0001",
            running ? "UPDATING DRAVIK USB - SN:\tDRV0001" : "UPDATING DRAVIK IN BL - SN:\tDRV0001",
            "ERROR: Out of memory"};
        // Plain booleans take the place of EXPECT macros, since a failed expectation in the child
        // would not reach the parent's result; the verdict travels in the exit status.
        bool ok = result.status == 255 && result.lines == expected &&
                  run.desk.hid.count(sim::HidCallKind::Exit) == 1 &&
                  run.desk.hid.open_handles() == 0U;
        // A running unit must have had the scan's two queries and nothing else, with no bootloader
        // port on the desk; one in its bootloader must have had only the scan's INFO.
        if (running) {
            ok = ok &&
                 run.desk.hid.sent_to(run.desk.hid.path_of(*unit)) ==
                     std::vector<Bytes>{dravik_serial_query(), dravik_values_query()} &&
                 port_devices().empty();
        } else {
            ok = ok && codes(run.desk.boot.record(device)) == std::vector<std::uint16_t>{INFO};
        }
        // The output goes to standard error, which the death test captures and shows if the child
        // does not end as expected.
        for (const auto& line : result.lines) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fprintf(stderr, "status %d\n", result.status);
        // Ends the child on the spot with the verdict as its status, 0 for a run that went as
        // expected.
        std::_Exit(ok ? 0 : 1);
    };
    // The empty pattern matches whatever the child writes, so only the exit code decides.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Units, OutOfMemory, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "running" : "in_bootloader");
});

// ---------------------------------------------------------------------------------------------
// Records that share a serial, and serials with no value

TEST(UpdateBySerial, HandlesEveryRecordWithTheSerialInListOrder) {
    // Two different units answer to DUP1. Each must be handled by its own type: the Solmere from
    // its port with class 1, then the running Dravik through a reboot with class 0.
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    run.firmware(SOLMERE_FILE, "solmere", 40000);
    const std::string solmere = run.desk.add_bootloader(sim::solmere_bootloader("DUP1"));
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DUP1", 70, OLD_TS));

    const auto result = run.run({"--update-by-serial", "DUP1"});

    EXPECT_EQ(result.status, 0);
    // 40000 bytes make two chunks, and 32768 of them are 81.9 percent, hence 82 and 100. After the
    // first SUCCESS the loop goes on to the next record and does not stop at the first match.
    EXPECT_EQ(
        result.lines,
        joined(joined({"Found Type: Solmere BL SN: DUP1", "UPDATING SOLMERE IN BL - SN:\tDUP1"},
                      programming_lines(1, SOLMERE_FILE, {"82", "100"})),
               joined({"Found Type: Dravik USB SN: DUP1", "UPDATING DRAVIK USB - SN:\tDUP1",
                       "DEBUG: Putting device into BL"},
                      programming_lines(0, DRAVIK_FILE, {"100"}))));
    const auto ports =
        run.desk.boot.devices();  // a unit that started its application has left the listing
    // The Solmere's port was there from the start and comes first; the second appeared when the
    // Dravik was rebooted.
    ASSERT_EQ(ports.size(), 2U);
    ASSERT_EQ(ports[0], solmere);
    EXPECT_EQ(run.desk.boot.record(solmere).image, image_of(sim::firmware_file("solmere", 40000)));
    EXPECT_EQ(run.desk.boot.record(ports[1]).image, image_of(sim::firmware_file("dravik", 1000)));
}

// Programming the first record takes the unit off the HID side, so the lookup for the second
// record finds no one. The run ends with an error although the unit itself was updated, and the
// test fixes this outcome.
TEST(UpdateAll, AUnitListedTwiceIsNoLongerRunningForItsSecondRecord) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    // Two vendor-defined interfaces: the scan lists the unit once for each.
    sim::HidUnit unit = sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS);
    unit.usage_pages = {0xFF00, 0xFF01};
    run.desk.add_running(unit);

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // The second round stops before any port search: after "Putting device into BL" comes the
    // failed lookup, and no reboot goes out.
    EXPECT_EQ(result.lines,
              joined(joined({"FoundType: Dravik USB SN: DRV0001",
                             "UPDATING DRAVIK USB - SN:\tDRV0001", "DEBUG: Putting device into BL"},
                            programming_lines(0, DRAVIK_FILE, {"100"})),
                     {"FoundType: Dravik USB SN: DRV0001", "UPDATING DRAVIK USB - SN:\tDRV0001",
                      "DEBUG: Putting device into BL",
                      "ERROR: Entering BL - No device with serial number: DRV0001"}));
    EXPECT_EQ(run.desk.hid.commands().size(), 1U);
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
    const auto ports =
        run.desk.boot.devices();  // a unit that started its application has left the listing
    ASSERT_EQ(ports.size(), 1U);
    // The unit was programmed exactly once; the second record left no further request on its port.
    EXPECT_EQ(codes(run.desk.boot.record(ports[0])), programming_codes(1, 1));
}

TEST(UpdateAll, SerialWithNoValueIsNeverLookedUp) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    // Two units whose serial query gives no value: a lookup by "no value" could take either.
    std::vector<std::size_t> units;
    for (int i = 0; i < 2; ++i) {
        sim::HidUnit unit = sim::dravik(sim::PID_DRAVIK_USB, std::nullopt, 70, OLD_TS);
        // Makes the unit answer the serial query on report 1, opcode 0xAE, with an empty payload.
        // That gives a serial without a value, printed as None, which is not the same as one that
        // was not provisioned.
        unit.scripted_replies[{1, 0xAE}] = sim::reply_bytes(1, 0xAE, {});
        units.push_back(run.desk.add_running(unit));
    }

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // The first record ends the run, so the second unit's lines do not appear. "Putting device
    // into BL" is missing too: the serial is turned down before that step is announced.
    EXPECT_THAT(result.lines,
                ElementsAre("FoundType: Dravik USB SN: None", "UPDATING DRAVIK USB - SN:\tNone",
                            "ERROR: Entering BL - No device with serial number: None"));
    // Both units saw the scan's two queries and nothing after them.
    for (const std::size_t unit : units) {
        EXPECT_THAT(run.desk.hid.sent_to(run.desk.hid.path_of(unit)),
                    ElementsAre(dravik_serial_query(), dravik_values_query()));
    }
    EXPECT_EQ(run.desk.hid.count(sim::HidCallKind::Open), 2U);  // the scan's only
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    EXPECT_THAT(port_devices(), IsEmpty());
    EXPECT_DOUBLE_EQ(run.clock.slept(), 0.0);
}

// A Dravik that was never given a serial would come up in its bootloader with none, where no
// search finds it: it is never sent there. (Found by the soak: a desk of one such Dravik and an
// --update-all left it in its bootloader for good.)
TEST(UpdateAll, UnprovisionedSerialIsNeverSentIntoItsBootloader) {
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    // No serial and no scripted reply: here the simulated unit answers in its own way, and the
    // scan shows the serial as "Not Provisioned" instead of None.
    const auto unit =
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, std::nullopt, 70, OLD_TS));

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(result.lines,
                ElementsAre("FoundType: Dravik USB SN: Not Provisioned",
                            "UPDATING DRAVIK USB - SN:\tNot Provisioned",
                            "ERROR: Entering BL - No device with serial number: Not Provisioned"));
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    // Still on the HID side, which together with the empty port list shows that it kept running
    // its application.
    EXPECT_TRUE(run.desk.hid.attached(unit));
    EXPECT_THAT(port_devices(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Prep and reboot

struct ActionCase {
    const char* name;
    // Chooses between the prep and the reboot option, and with it the expected action line.
    bool prep;
    // When it has a linked Dravik, the command is addressed to that Dravik's serial and not to the
    // dongle's.
    sim::HidUnit unit;
    const char* found;                 // the Found Type line
    Bytes block;                       // the command as it goes out
    std::optional<UnitCommand> acted;  // what reached a unit's firmware, when the desk tells
};

// A dongle SOL0001 with the Dravik DRV0009 on its radio link. The two serials differ, so a test
// can tell which of them was addressed.
sim::HidUnit linked_dongle(std::uint16_t product_id, std::uint16_t release_number) {
    sim::HidUnit unit = sim::dongle(product_id, release_number, "SOL0001", 70, OLD_TS);
    unit.linked = sim::DravikIdentity{"DRV0009", 70, OLD_TS};
    return unit;
}

// Covers the Dravik over USB, over Bluetooth LE and behind a dongle, each with both commands.
class PrepAndReboot : public testing::TestWithParam<ActionCase> {};

TEST_P(PrepAndReboot, SendsOneCommandThroughTheInterfaceThatAnswered) {
    const auto& c = GetParam();
    DeskRun run;
    const std::size_t unit = run.desk.add_running(c.unit);
    // The linked Dravik has DRV0009, while the directly attached ones in the table all use
    // DRV0001.
    const std::string serial = c.unit.linked ? "DRV0009" : "DRV0001";

    const auto result = run.run({c.prep ? "--prep-by-serial" : "--reboot-by-serial", serial});

    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(
        result.lines,
        ElementsAre(std::string(c.found) + serial,
                    (c.prep ? "PREPPING DRAVIK - SN:\t" : "REBOOTING DRAVIK - SN:\t") + serial,
                    "SUCCESS"));
    const auto sent = run.desk.hid.sent_to(run.desk.hid.path_of(unit));
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), c.block);
    // The two counts are added, so exactly one command went out, whichever of prep (0x90) and
    // reboot (0x95) it was.
    EXPECT_EQ(blocks_with_opcode(run.desk.hid, 0x90) + blocks_with_opcode(run.desk.hid, 0x95), 1U);
    ASSERT_EQ(run.desk.hid.commands().size(), 1U);
    EXPECT_EQ(run.desk.hid.commands()[0].unit, unit);
    // Without a value in the table only the index of the unit is checked, not the kind of command
    // that was recorded.
    if (c.acted) {
        EXPECT_EQ(run.desk.hid.commands()[0], *c.acted);
    }
    EXPECT_DOUBLE_EQ(run.clock.slept(), 0.0);  // nothing waits for the unit
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
}

// The unit index is 0 in each row because the desk holds a single unit. The second field is true
// in the dongle rows, where the command is meant for the Dravik behind the dongle.
INSTANTIATE_TEST_SUITE_P(
    Routes, PrepAndReboot,
    testing::Values(
        ActionCase{"prep_usb", true, sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS),
                   "Found Type: Dravik USB SN: ", reboot_to_bl(1),
                   UnitCommand{0, false, RebootKind::ToBootloader}},
        ActionCase{"reboot_usb", false, sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS),
                   "Found Type: Dravik USB SN: ", reboot_block(),
                   UnitCommand{0, false, RebootKind::Restart}},
        ActionCase{"prep_ble", true, sim::dravik(sim::PID_DRAVIK_BLE, "DRV0001", 70, OLD_TS),
                   "Found Type: Dravik BLE SN: ", reboot_to_bl(1),
                   UnitCommand{0, false, RebootKind::ToBootloader}},
        ActionCase{"reboot_ble", false, sim::dravik(sim::PID_DRAVIK_BLE, "DRV0001", 70, OLD_TS),
                   "Found Type: Dravik BLE SN: ", reboot_block(),
                   UnitCommand{0, false, RebootKind::Restart}},
        // Through a dongle the Dravik's command goes out on report 1 whatever the dongle speaks.
        ActionCase{"prep_through_solmere_v2", true, linked_dongle(sim::PID_SOLMERE, 2),
                   "Found Type: Dravik ESB SN: ", reboot_to_bl(1),
                   UnitCommand{0, true, RebootKind::ToBootloader}},
        ActionCase{"reboot_through_solmere_v2", false, linked_dongle(sim::PID_SOLMERE, 2),
                   "Found Type: Dravik ESB SN: ", reboot_block(),
                   UnitCommand{0, true, RebootKind::Restart}},
        ActionCase{"prep_through_wispen_v1", true, linked_dongle(sim::PID_WISPEN, 0x0100),
                   "Found Type: Dravik ESB SN: ", reboot_to_bl(1), std::nullopt},
        ActionCase{"reboot_through_wispen_v1", false, linked_dongle(sim::PID_WISPEN, 0x0100),
                   "Found Type: Dravik ESB SN: ", reboot_block(),
                   UnitCommand{0, true, RebootKind::Restart}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs once for reboot (false) and once for prep (true).
class IgnoredCommand : public testing::TestWithParam<bool> {};

// SUCCESS means that the command was sent, not that a unit obeyed it: nothing comes back to tell
// the program otherwise, so the status is 0 here too.
TEST_P(IgnoredCommand, StillEndsWithSuccess) {
    const bool prep = GetParam();
    DeskRun run;
    // A dongle that answers the Dravik queries, but whose radio link drops the command.
    sim::HidUnit unit = sim::dongle(sim::PID_SOLMERE, 2, "SOL0001", 70, OLD_TS);
    // Scripted answers to the Dravik's two queries make the scan list DRV0009 behind the dongle,
    // while unit.linked stays unset and so there is no Dravik for the command to reach.
    unit.scripted_replies[{1, 0xAE}] = sim::str_attribute_reply(1, 0xAE, 1, "DRV0009");
    unit.scripted_replies[{1, 0x83}] = sim::attribute_values_reply(1, 0x83, {{9, 70}, {4, OLD_TS}});
    const std::size_t index = run.desk.add_running(unit);

    const auto result = run.run({prep ? "--prep-by-serial" : "--reboot-by-serial", "DRV0009"});

    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.lines, ElementsAre("Found Type: Dravik ESB SN: DRV0009",
                                          prep ? "PREPPING DRAVIK - SN:\tDRV0009"
                                               : "REBOOTING DRAVIK - SN:\tDRV0009",
                                          "SUCCESS"));
    // The block did go out to the dongle, and the empty list of commands shows that no firmware
    // acted on it.
    EXPECT_EQ(run.desk.hid.sent_to(run.desk.hid.path_of(index)).back(),
              prep ? reboot_to_bl(1) : reboot_block());
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Commands, IgnoredCommand, testing::Bool(),
                         [](const auto& info) { return info.param ? "prep" : "reboot"; });

// Both tests below run once for reboot and once for prep.
class ActionNotFound : public testing::TestWithParam<bool> {};

TEST_P(ActionNotFound, UnitGoneSinceTheScanEndsTheLoop) {
    const bool prep = GetParam();
    DeskRun run;
    // One Dravik seen over USB and over Bluetooth LE: the scan lists it twice. Whatever the
    // command does to it, both of its links drop.
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "DRV0001", 70, OLD_TS));
    // Units 0 and 1 are the USB and the Bluetooth LE side, in the order they were added. Both go
    // when the first command arrives, so the second record's lookup has nothing left to find.
    run.desk.hid.on_command = [&run](const UnitCommand&) {
        run.desk.hid.unplug(0);
        run.desk.hid.unplug(1);
    };
    const std::string action =
        prep ? "PREPPING DRAVIK - SN:\tDRV0001" : "REBOOTING DRAVIK - SN:\tDRV0001";

    const auto result = run.run({prep ? "--prep-by-serial" : "--reboot-by-serial", "DRV0001"});

    EXPECT_EQ(result.status, 255);
    // The first record ends in SUCCESS and the loop goes on; the second prints its action line
    // before the lookup fails, so the error follows that line and not the first unit's.
    EXPECT_THAT(result.lines, ElementsAre("Found Type: Dravik USB SN: DRV0001", action, "SUCCESS",
                                          "Found Type: Dravik BLE SN: DRV0001", action,
                                          "ERROR: No device with serial number: DRV0001"));
    // One command in spite of two records: the failed lookup sent none.
    EXPECT_EQ(blocks_with_opcode(run.desk.hid, prep ? 0x90 : 0x95), 1U);
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
}

// Calls the action directly and not through the command line, because a scan would find no record
// for DRV0002 and the action's own lookup would not be reached.
TEST_P(ActionNotFound, NoInterfaceWithTheSerialSendsNoCommand) {
    const bool prep = GetParam();
    DeskRun run;
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    run.desk.add_running(linked_dongle(sim::PID_SOLMERE, 2));
    // Without run.run() nothing collects the printed lines, so the test captures them itself.
    platform::CapturedOutput out;

    // Stays empty if the call returns normally, so a missing exit request fails the status check
    // below.
    std::optional<int> status;
    try {
        if (prep) {
            update::prep_by_serial("DRV0002");
        } else {
            update::reboot_by_serial("DRV0002");
        }
    } catch (const platform::ExitRequest& request) {
        status = request.status;
    }

    EXPECT_EQ(status, 255);
    EXPECT_THAT(out.lines(), ElementsAre(prep ? "PREPPING DRAVIK - SN:\tDRV0002"
                                              : "REBOOTING DRAVIK - SN:\tDRV0002",
                                         "ERROR: No device with serial number: DRV0002"));
    // The lookup may ask each interface for its serial, the dongle included, but all it sends must
    // be that one query.
    for (const auto& call : run.desk.hid.calls()) {
        if (call.kind == sim::HidCallKind::Send) {
            EXPECT_EQ(call.data, dravik_serial_query());  // the lookup's queries, no command
        }
    }
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Commands, ActionNotFound, testing::Bool(),
                         [](const auto& info) { return info.param ? "prep" : "reboot"; });

// ---------------------------------------------------------------------------------------------
// The dispatch

struct UnknownTypeCase {
    const char* name;
    // An int, so that a value outside the enumeration can be put in the table; it is cast when the
    // dispatch is called.
    int type;
    // May be empty; the dispatch then prints None in its place.
    inventory::SerialNumber serial;
    const char* line;
};

// Types that can be listed or passed in but have no way to be programmed.
class UnknownType : public testing::TestWithParam<UnknownTypeCase> {};

// The desk holds units with the serials used in the table, so a dispatch that went ahead anyway
// would find something to talk to and leave a trace.
TEST_P(UnknownType, PrintsTheSerialAndSendsNothing) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    run.firmware(SOLMERE_FILE, "solmere", 1000);
    run.desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, "DRV0001", 70, OLD_TS));
    run.desk.add_running(linked_dongle(sim::PID_SOLMERE, 2));
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    platform::CapturedOutput out;

    std::optional<int> status;
    try {
        // Called directly, so the type can be chosen freely; no scan runs first, which is why the
        // desk can be expected to have seen no calls at all.
        update::program_by_type_sn(static_cast<EDeviceType>(c.type), c.serial,
                                   update::FirmwareFiles{DRAVIK_FILE, SOLMERE_FILE});
    } catch (const platform::ExitRequest& request) {
        status = request.status;
    }

    EXPECT_EQ(status, 255);
    EXPECT_THAT(out.lines(), ElementsAre(c.line));
    // Stricter than checking for sent blocks: no HID call of any kind may have been made before
    // the type is refused.
    EXPECT_THAT(run.desk.hid.calls(), IsEmpty());
    EXPECT_THAT(run.desk.boot.record(device).requests, IsEmpty());
}

// 3 and 4 are the Dravik over Bluetooth LE and behind a dongle, and k_EDeviceType_Count lies one
// past the types in use. All of them end in the same line.
INSTANTIATE_TEST_SUITE_P(
    Types, UnknownType,
    testing::Values(UnknownTypeCase{"dravik_ble", 3, "DRV0001", "ERROR: UNKNOWN TYPE:\tDRV0001"},
                    UnknownTypeCase{"dravik_esb", 4, "DRV0009", "ERROR: UNKNOWN TYPE:\tDRV0009"},
                    UnknownTypeCase{"dravik_esb_without_serial", 4, std::nullopt,
                                    "ERROR: UNKNOWN TYPE:\tNone"},
                    UnknownTypeCase{"beyond_the_types", inventory::k_EDeviceType_Count, "DRV0001",
                                    "ERROR: UNKNOWN TYPE:\tDRV0001"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// From the erase until the reset is answered, nothing but the link stops the write

// Two units wait in their bootloader; the run is told to end, or loses its reader, while it
// writes the first one's image.
struct CutShortRun {
    DeskRun run;
    std::string first;
    std::string second;
    // Must have the same family and length as the file the constructor writes, since the received
    // image is compared with it.
    std::string file = sim::firmware_file("dravik", 65536);

    // 65536 bytes are exactly two chunks, so the run prints 50% with half of the image still to
    // come. DRV0001 is added first and is therefore the one being written when the run is cut
    // short.
    CutShortRun() {
        run.firmware(DRAVIK_FILE, "dravik", 65536);
        first = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
        second = run.desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
    }

    // The first unit holds its whole new image and was reset; the second got nothing after the
    // scan's query.
    void expect_first_whole_and_nothing_more() const {
        const auto record = run.desk.boot.record(first);
        EXPECT_EQ(codes(record), programming_codes(2, 2));  // the scan's query, then the search's
        EXPECT_EQ(record.image, image_of(file));
        EXPECT_TRUE(record.reset);
        EXPECT_EQ(codes(run.desk.boot.record(second)), std::vector<std::uint16_t>{INFO});
    }

    // The lines of the first unit's update, up to its reset.
    static std::vector<std::string> lines_to_reset() {
        auto lines =
            joined({"FoundType: Dravik BL SN: DRV0001", "UPDATING DRAVIK IN BL - SN:\tDRV0001"},
                   programming_lines(0, DRAVIK_FILE, {"50", "100"}));
        lines.pop_back();  // SUCCESS
        return lines;
    }
};

struct SignalCase {
    // Serves as the test's name and as the text expected after "Interrupted by".
    const char* name;
    int number;
};

class SignalMidImage : public testing::TestWithParam<SignalCase> {};

// Stopping halfway would leave the unit with half an image. The signal is therefore only noted
// while the write is under way, and acted on once the reset has been answered, before the second
// unit is started.
TEST_P(SignalMidImage, IsHeldUntilTheUnitIsResetThenEndsTheRun) {
    CutShortRun cut;
    // The hook sees each line as it is printed. raise() does not return before the signal's
    // handler has run, so the signal falls exactly between the first chunk's progress line and the
    // second chunk.
    cut.run.on_line = [&](const std::string& line) {
        if (line == "PROGRESS: 50%") {
            ASSERT_EQ(::raise(GetParam().number), 0);
        }
    };
    const auto result = cut.run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // The error takes the place of SUCCESS, although the first unit is complete.
    EXPECT_EQ(result.lines, joined(CutShortRun::lines_to_reset(),
                                   {std::string("ERROR: Interrupted by ") + GetParam().name}));
    cut.expect_first_whole_and_nothing_more();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidImage,
                         testing::Values(SignalCase{"SIGINT", SIGINT},
                                         SignalCase{"SIGTERM", SIGTERM},
                                         SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// `dravik-fwupdate --update-all | head -5`: the caller has its five lines and is gone before the
// sixth, which the run writes after the erase began.
TEST(CallerGoneMidImage, TheUnitIsFinishedAndTheRunEndsAtItsNextLine) {
    // Needs the same desk as the signal test: the second unit shows that the run ends and does not
    // move on.
    CutShortRun cut;
    StdoutPipe pipe;
    std::size_t given = 0;
    cut.run.on_line = [&](const std::string& line) {
        // Lines one to five are the found type, the update, the two search lines and ERASING; the
        // sixth is PROGRAMMING. The reader is closed before that line is passed on, so its write
        // is the first one to fail.
        if (++given == 6) {
            pipe.close_reader();
        }
        // Sends the captured line on to the real standard output, which is the pipe here, so the
        // program meets the broken pipe just as it would in a shell.
        platform::write_to_standard_output(line + "\n");
    };
    const auto result = cut.run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // Every line was printed; those after the fifth reached nobody, and the first of them that
    // came after the write ended the run.
    EXPECT_EQ(result.lines, joined(CutShortRun::lines_to_reset(), {"SUCCESS"}));
    cut.expect_first_whole_and_nothing_more();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The detail of a failure, on standard error

namespace {

// The host's ports, but opening one of them fails with a chosen error once it has been opened
// `opened_first` times: how a port without permission, one that another program holds, or one
// unplugged in between answers.
class RefusingOpens final : public platform::SerialLayer {
public:
    // The order of the members matters: inner_ has to take the layer in use before scope_ puts
    // this object in its place, or open() would call itself. scope_ comes last and is also the
    // first to be destroyed. Create the object after the DeskRun, so that it wraps the desk's
    // ports.
    RefusingOpens(std::string device, int error, int opened_first)
        : inner_(platform::serial_layer()),
          device_(std::move(device)),
          error_(error),
          left_(opened_first),
          scope_(*this) {}
    // Passed through unchanged: the port stays in the listing, and only opening it fails.
    std::vector<platform::PortInfo> list_ports() override { return inner_.list_ports(); }
    std::unique_ptr<platform::SerialChannel> open(const std::string& device) override {
        // The count goes down only for the chosen device, as && stops at any other name. With
        // opened_first = 2 the first two opens see 2 and 1 and succeed, and the third sees 0 and
        // throws; with 0 the first open throws already.
        if (device == device_ && left_-- <= 0) {
            // Carries the system's text for the reader and a cause worked out from the error
            // number, so that the advice can depend on the kind of failure.
            throw platform::SerialOpenError(device + ": " + std::strerror(error_),
                                            platform::open_cause_of_errno(error_));
        }
        return inner_.open(device);
    }

private:
    platform::SerialLayer& inner_;
    std::string device_;
    int error_;
    // Opens that may still succeed. It drops below zero once opens are refused, and they go on
    // being refused.
    int left_;
    platform::ScopedSerialLayer scope_;
};

struct OpenFailureCase {
    const char* name;
    // An errno value, used both to raise the failure and to build the expected reason with
    // strerror.
    int error;
    const char* next_step;  // what the detail tells the user to do
};

// Each cause is tried at two moments: during the scan and when the unit is about to be written.
class OpenFailureDetail : public testing::TestWithParam<OpenFailureCase> {};

}  // namespace

// The scan's query cannot open the port: the run ends before any unit, and the detail names the
// port and the system's reason.
TEST_P(OpenFailureDetail, TheScanNamesThePortAndTheReason) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    // Zero opens allowed, so it is already the scan's query that fails.
    const RefusingOpens refusing(device, c.error, 0);

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // No FoundType line: the scan failed before any record was listed.
    EXPECT_THAT(result.lines, ElementsAre("ERROR: Couldn't open BL comport"));
    // The detail names the port but no unit, because at this point no unit has been identified.
    EXPECT_THAT(result.details, ElementsAre("dravik-fwupdate: port " + device + ": " +
                                            std::strerror(c.error) + "; " + c.next_step));
}

// The unit's own port cannot be opened for its write: the detail names the unit too, and the
// lines on standard output are the specified ones.
TEST_P(OpenFailureDetail, TheWriteNamesTheUnitThePortAndTheReason) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    const std::string device = run.desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    const RefusingOpens refusing(device, c.error, 2);  // the scan's query and the search's

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // The search found the unit, so the failure comes after its "Found DRAVIK" line and before
    // ERASING: nothing has been erased.
    EXPECT_THAT(
        result.lines,
        ElementsAre("FoundType: Dravik BL SN: DRV0001", "UPDATING DRAVIK IN BL - SN:\tDRV0001",
                    "DEBUG: Looking for device class 0", "DEBUG: Found DRAVIK matching SN`",
                    "ERROR: Couldn't open BL comport"));
    EXPECT_THAT(result.details, ElementsAre("dravik-fwupdate: unit DRV0001, port " + device + ": " +
                                            std::strerror(c.error) + "; " + c.next_step));
}

// The three error numbers share one line on standard output and differ only in the advice that
// ends the detail line.
INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailureDetail,
    testing::Values(
        OpenFailureCase{"no_permission", EACCES,
                        "no permission: add the user to the dialout group and log in again"},
        OpenFailureCase{"held_by_another_program", EBUSY,
                        "another program holds the port: close it and run again"},
        OpenFailureCase{"unplugged", ENOENT,
                        "the device is gone: it was unplugged; plug it in and run again"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every "ERROR: " line that ends a run is followed by one detail line, and only by one.
TEST(FailureDetail, AHidInterfaceThatCannotBeOpenedIsNamedByItsPath) {
    DeskRun run;
    auto unit = sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, 1);
    // The interface is still listed, but opening it fails, so the scan cannot ask it for its
    // serial.
    unit.faults.refuse_open = true;
    const auto index = run.desk.add_running(unit);

    const auto result = run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(result.lines, ElementsAre("ERROR: unable to open device"));
    // With no serial known yet, the interface's path is all the detail can use to say which device
    // is meant.
    EXPECT_THAT(result.details,
                ElementsAre("dravik-fwupdate: HID interface " + run.desk.hid.path_of(index) +
                            ": unable to open device"));
}
