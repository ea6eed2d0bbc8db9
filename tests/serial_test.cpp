// Serial ports: the sysfs listing, and raw I/O on real pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): posix_openpt
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot_sim.hpp"
#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "platform/clock.hpp"
#include "platform/serial.hpp"
#include "platform/serial_linux.hpp"
#include "platform/unique_fd.hpp"
#include "support.hpp"

using platform::SerialPort;
using platform::UniqueFd;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

std::string row(const platform::PortInfo& port) {
    return port.device + " | " + port.description + " | " + port.hwid;
}

std::vector<std::string> listed_rows() {
    std::vector<std::string> rows;
    for (const auto& port : platform::list_serial_ports()) {
        rows.push_back(row(port));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST(SerialListing, DescribesUsbAndOtherTtysSortedByDevice) {
    sim::BootSimulator bench;
    // Added out of order: the listing sorts.
    bench.add_platform_tty();
    bench.add_usb_tty({.vendor_id = 0x0403,
                       .product_id = 0x6001,
                       .serial = "A1B2C3",
                       .product = "USB Serial",
                       .converter = true});
    bench.add_bootloader(sim::dravik_bootloader("U1"));
    bench.add_usb_tty(
        {.vendor_id = 0x1a86, .product_id = 0xabcd, .serial = std::nullopt, .product = ""});
    bench.add_virtual_tty("console");
    // The highest ids there are still have their USB details.
    bench.add_usb_tty(
        {.vendor_id = 0xffff, .product_id = 0xffff, .serial = "Z9", .product = "Top Ids"});
    const platform::ScopedSerialRoots roots(bench.roots());
    const std::string dev = bench.roots().dev;

    EXPECT_THAT(listed_rows(),
                ElementsAre(dev + "/ttyACM0 | Dravik Bootloader | USB VID:PID=4B7C:1005 "
                                  "SER=BL0001 LOCATION=1-2:1.0",
                            // Lower-case sysfs ids come out upper case; no serial, no SER part;
                            // no product, the tty's name.
                            dev + "/ttyACM1 | ttyACM1 | USB VID:PID=1A86:ABCD LOCATION=1-3:1.0",
                            dev + "/ttyACM2 | Top Ids | USB VID:PID=FFFF:FFFF SER=Z9 "
                                  "LOCATION=1-4:1.0",
                            dev + "/ttyS0 | ttyS0 | n/a",
                            // A usb-serial adapter's tty sits one level below the interface.
                            dev + "/ttyUSB0 | USB Serial | USB VID:PID=0403:6001 SER=A1B2C3 "
                                  "LOCATION=1-1:1.0"));
}

TEST(SerialListing, UnpluggedPortLeavesTheListing) {
    sim::BootSimulator bench;
    const std::string first = bench.add_bootloader(sim::dravik_bootloader("U1"));
    const std::string second = bench.add_bootloader(sim::solmere_bootloader("U2"));
    const platform::ScopedSerialRoots roots(bench.roots());
    ASSERT_EQ(platform::list_serial_ports().size(), 2U);

    bench.unplug(first);
    const auto ports = platform::list_serial_ports();
    ASSERT_EQ(ports.size(), 1U);
    EXPECT_EQ(ports[0].device, second);
    EXPECT_TRUE(bootlink::is_bl_port(ports[0], 0x4B7C, 0x1007));
}

TEST(SerialListing, MissingTreeGivesNoPorts) {
    const sim::ScratchFolder dir;
    const platform::ScopedSerialRoots roots({(dir.path() / "nothing").string(), "/dev"});
    EXPECT_TRUE(platform::list_serial_ports().empty());
}

TEST(SerialListing, HostTreeIsReadWithoutFailing) {
    const auto ports = platform::list_serial_ports();
    for (const auto& port : ports) {
        EXPECT_EQ(port.device.rfind("/dev/", 0), 0U) << row(port);
        EXPECT_FALSE(port.hwid.empty()) << row(port);
        EXPECT_FALSE(port.description.empty()) << row(port);
    }
}

// ---------------------------------------------------------------------------------------------
// I/O on a pseudo-terminal. The test holds the master side and keeps one slave descriptor of its
// own, so closing the port under test never hangs up the pair.

// How long a read waits for bytes that are on their way: it ends as soon as they are there, and
// a busy machine delivers them long before. Only reads that must wait out their time are short.
constexpr double ARRIVAL_WAIT = 30.0;

class PtyPair {
public:
    PtyPair() {
        master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
            throw std::runtime_error("posix_openpt");
        }
        char name[128];
        if (::ptsname_r(master_.get(), name, sizeof name) != 0) {
            throw std::runtime_error("ptsname_r");
        }
        slave_path_ = name;
        keeper_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!keeper_.valid()) {
            throw std::runtime_error("open slave");
        }
    }

    [[nodiscard]] const std::string& slave_path() const { return slave_path_; }

    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Up to `count` bytes that the port wrote, waiting at most ARRIVAL_WAIT.
    [[nodiscard]] Bytes receive(std::size_t count) const {
        Bytes got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(ARRIVAL_WAIT);
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{master_.get(), POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t buffer[512];
            const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            }
        }
        return got;
    }

    // What the port wrote, taken `piece` bytes at a time `gap` apart, as a slow port takes it,
    // until `count` bytes have come or `stop` is set.
    [[nodiscard]] Bytes drain_slowly(std::size_t count, std::size_t piece,
                                     std::chrono::milliseconds gap,
                                     const std::atomic<bool>& stop) const {
        Bytes got;
        Bytes buffer(piece);
        while (got.size() < count && !stop) {
            std::this_thread::sleep_for(gap);
            const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
            if (n > 0) {
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
        }
        return got;
    }

    [[nodiscard]] bool exclusive() const {
        int flag = 0;
        return ::ioctl(keeper_.get(), TIOCGEXCL, &flag) == 0 && flag != 0;
    }

    [[nodiscard]] termios settings() const {
        termios now{};
        EXPECT_EQ(::tcgetattr(keeper_.get(), &now), 0);
        return now;
    }

    void hang_up() { master_.reset(); }

private:
    UniqueFd master_;
    UniqueFd keeper_;
    std::string slave_path_;
};

Bytes every_byte_value() {
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// No echo, no line-end or flow-control handling, no signal characters, all 8 bits.
TEST(SerialPortIo, RawModePassesEveryByteBothWays) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    const Bytes all = every_byte_value();  // ends with 0xFF

    pty.send(all);
    EXPECT_EQ(port.read_until(0xFF, ARRIVAL_WAIT), all);

    port.write_all(all);
    EXPECT_EQ(pty.receive(all.size()), all);
}

Bytes varied_bytes(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

TEST(SerialPortIo, LargeWriteGoesOutWhole) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    const Bytes big = varied_bytes(100000);
    std::thread reader([&] { EXPECT_EQ(pty.receive(big.size()), big); });
    port.write_all(big);
    reader.join();
}

// A write gives up only when the port has taken nothing for a whole read time-out, however long
// the write lasts. The port takes a small piece at a time, each gap far below the time-out; the
// pseudo-terminal holds far less than the write, so the whole write lasts several time-outs
// however fast the machine, and only a machine that stalls the reader for a whole time-out could
// fail it.
TEST(SerialPortIo, AWriteThatKeepsMovingIsNotCutOff) {
    constexpr double TIMEOUT = 0.4;
    const platform::ScopedReadTimeout timeout(TIMEOUT);
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    const Bytes big = varied_bytes(320 * 1024);
    std::atomic<bool> stop = false;
    Bytes got;
    std::thread reader(
        [&] { got = pty.drain_slowly(big.size(), 2048, std::chrono::milliseconds(10), stop); });
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    try {
        port.write_all(big);
    } catch (const platform::SerialIoError& error) {
        failure = error.what();
        stop = true;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    reader.join();
    ASSERT_EQ(failure, "") << "the write was cut off after " << took.count() << " s";
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the port received other bytes than were written";
    // Holds on any machine, the reader's gaps adding up to this at the least: the write outlasted
    // the time-out, so that a deadline counted from its start would have cut it off.
    EXPECT_GT(took.count(), 2 * TIMEOUT) << "the write did not outlast the time-out";
}

// A port whose other end stops reading: the write ends with the time-out's error once the port
// has taken nothing for a read time-out. The write runs in a thread of its own; should it never
// end, the watchdog, far beyond anything a busy machine adds to the time-out, hangs the port up,
// which ends any write, and the test fails.
TEST(SerialPortIo, AWriteToAPortThatTakesNothingEndsAtTheTimeOut) {
    const platform::ScopedReadTimeout timeout(0.3);
    PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    std::promise<std::string> outcome;
    std::future<std::string> ended = outcome.get_future();
    std::thread writer([&] {
        try {
            port.write_all(varied_bytes(1024 * 1024));
            outcome.set_value("the write returned");
        } catch (const platform::SerialIoError& error) {
            outcome.set_value(error.what());
        }
    });
    constexpr auto WATCHDOG = std::chrono::seconds(30);
    const bool in_time = ended.wait_for(WATCHDOG) == std::future_status::ready;
    if (!in_time) {
        pty.hang_up();
    }
    writer.join();
    ASSERT_TRUE(in_time) << "the write was still going " << WATCHDOG.count()
                         << " s after the port stopped taking bytes";
    EXPECT_EQ(ended.get(), "Connection timed out");
}

TEST(SerialPortIo, BytesAfterTheEndStayForTheNextRead) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    pty.send({'a', 'b', 0xAE, 'c', 0xAE, 'd', 'e'});

    EXPECT_EQ(port.read_until(0xAE, ARRIVAL_WAIT), (Bytes{'a', 'b', 0xAE}));
    EXPECT_EQ(port.read_until(0xAE, ARRIVAL_WAIT), (Bytes{'c', 0xAE}));
    // Without an end, the read gives what came once its time is up.
    EXPECT_EQ(port.read_until(0xAE, 0.2), (Bytes{'d', 'e'}));
}

TEST(SerialPortIo, PartialAnswerIsCompletedByLaterBytes) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    pty.send({0xAD, 0x00});
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.send({0x01, 0xAE, 0x02});
    });
    EXPECT_EQ(port.read_until(0xAE, ARRIVAL_WAIT), (Bytes{0xAD, 0x00, 0x01, 0xAE}));
    late.join();
    EXPECT_EQ(port.read_until(0xAE, 0.1), (Bytes{0x02}));
}

TEST(SerialPortIo, DiscardDropsKeptAndWaitingBytes) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    pty.send({'x', 0xAE, 'k', 'e', 'p', 't', 0xAE});
    ASSERT_EQ(port.read_until(0xAE, ARRIVAL_WAIT), (Bytes{'x', 0xAE}));
    pty.send({'w', 'a', 'i', 't', 0xAE});

    port.discard_input();
    pty.send({'n', 'e', 'w', 0xAE});
    EXPECT_EQ(port.read_until(0xAE, ARRIVAL_WAIT), (Bytes{'n', 'e', 'w', 0xAE}));
}

TEST(SerialPortIo, SilenceEndsAtTheDeadline) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.read_until(0xAE, 0.2).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

// Sends `pieces` one after another, a moment apart, so that the port meets them as separate
// arrivals; then, unless the read has ended within `grace`, `last`.
class PieceSender {
public:
    PieceSender(const PtyPair& pty, std::vector<Bytes> pieces, Bytes last = {},
                std::chrono::milliseconds grace = std::chrono::milliseconds(0))
        : thread_([this, &pty, pieces = std::move(pieces), last = std::move(last), grace] {
              for (const Bytes& piece : pieces) {
                  if (read_ended()) {
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  pty.send(piece);
              }
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, grace, [this] { return read_has_ended_; })) {
                  sent_last_ = !last.empty();
                  lock.unlock();
                  if (!last.empty()) {
                      pty.send(last);
                  }
              }
          }) {}
    ~PieceSender() { finish(); }
    PieceSender(const PieceSender&) = delete;
    PieceSender& operator=(const PieceSender&) = delete;

    // The read has returned: the sender stops, and this waits for it.
    void finish() {
        {
            const std::scoped_lock lock(mutex_);
            read_has_ended_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    [[nodiscard]] bool sent_last() {
        const std::scoped_lock lock(mutex_);
        return sent_last_;
    }

private:
    bool read_ended() {
        const std::scoped_lock lock(mutex_);
        return read_has_ended_;
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    bool read_has_ended_ = false;
    bool sent_last_ = false;
    std::thread thread_;
};

// The time-out is one deadline for the whole read: a bootloader that trickles bytes without ever
// sending the end byte does not keep the read going. The trickle would last twenty time-outs; the
// read ends long before it has run out.
TEST(SerialPortIo, ATrickleOfBytesEndsAtTheOneDeadline) {
    const PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    constexpr double TIMEOUT = 0.3;
    const std::vector<Bytes> trickle(static_cast<std::size_t>(TIMEOUT * 20 / 0.02), Bytes{'x'});
    PieceSender sender(pty, trickle);
    const Bytes got = port.read_until(0xAE, TIMEOUT);
    sender.finish();
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), trickle.size()) << "the read lasted as long as the trickle";
}

// The bound on a read's length, with the bytes arriving in pieces: a read that holds exactly the
// bound goes on for the end byte; one byte past it, the read ends at once with what it holds.
TEST(SerialPortIo, TheBoundOnLengthHoldsExactlyWithBytesInPieces) {
    constexpr std::size_t BOUND = 16;
    {
        const PtyPair pty;
        SerialPort port = SerialPort::open(pty.slave_path());
        PieceSender sender(pty, {Bytes(5, 'a'), Bytes(5, 'b'), Bytes(6, 'c'), Bytes{0xAE}});
        const Bytes got = port.read_until(0xAE, ARRIVAL_WAIT, BOUND);
        sender.finish();
        ASSERT_EQ(got.size(), BOUND + 1);
        EXPECT_EQ(got.back(), 0xAE);
    }
    {
        const PtyPair pty;
        SerialPort port = SerialPort::open(pty.slave_path());
        // The end byte follows only if the read is still going two seconds after the bound.
        PieceSender sender(pty, {Bytes(5, 'a'), Bytes(5, 'b'), Bytes(7, 'c')}, Bytes{0xAE},
                           std::chrono::seconds(2));
        const Bytes got = port.read_until(0xAE, ARRIVAL_WAIT, BOUND);
        sender.finish();
        EXPECT_EQ(got.size(), BOUND + 1);
        EXPECT_FALSE(sender.sent_last()) << "the read went on past its bound";
    }
}

TEST(SerialPortIo, HangUpFailsReadsAndWritesWithTheSystemReason) {
    PtyPair pty;
    SerialPort port = SerialPort::open(pty.slave_path());
    pty.hang_up();
    try {
        (void)port.read_until(0xAE, ARRIVAL_WAIT);
        ADD_FAILURE() << "read after hang-up returned";
    } catch (const platform::SerialIoError& error) {
        EXPECT_STREQ(error.what(), "Input/output error");
    }
    try {
        port.write_all(Bytes{0xAD, 0xAE});
        ADD_FAILURE() << "write after hang-up returned";
    } catch (const platform::SerialIoError& error) {
        EXPECT_STREQ(error.what(), "Input/output error");
    }
}

TEST(SerialPortIo, HeldExclusivelyWhileOpen) {
    const PtyPair pty;
    {
        SerialPort port = SerialPort::open(pty.slave_path());
        EXPECT_TRUE(pty.exclusive());
        const SerialPort moved = std::move(port);
        EXPECT_TRUE(pty.exclusive());
    }
    EXPECT_FALSE(pty.exclusive());
}

// Another program that honours advisory locks, or another run of ours as root (whom TIOCEXCL
// does not hold back), holds the port: it cannot be opened until it is let go.
TEST(SerialPortIo, APortLockedByAnotherProgramCannotBeOpened) {
    const PtyPair pty;
    const UniqueFd other(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    try {
        (void)SerialPort::open(pty.slave_path());
        ADD_FAILURE() << "a locked port opened";
    } catch (const platform::SerialOpenError& error) {
        EXPECT_EQ(error.what(), pty.slave_path() + ": locked by another program");
    }
    ASSERT_EQ(::flock(other.get(), LOCK_UN), 0);
    EXPECT_NO_THROW((void)SerialPort::open(pty.slave_path()));
}

TEST(SerialPortIo, LineSettingsAreRaw8N1At115200) {
    const PtyPair pty;
    const SerialPort port = SerialPort::open(pty.slave_path());
    const termios settings = pty.settings();
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);
    EXPECT_NE(settings.c_cflag & CLOCAL, 0U);
    EXPECT_NE(settings.c_cflag & CREAD, 0U);
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetispeed(&settings), static_cast<speed_t>(B115200));
}

struct OpenFailureCase {
    const char* name;
    const char* expected_reason;
};

class SerialOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(SerialOpenFailure, ReportsTheSystemReason) {
    const sim::ScratchFolder dir;
    dir.write("plain-file", "not a tty");
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    const std::string device = (dir.path() / GetParam().name).string();
    try {
        (void)SerialPort::open(device);
        ADD_FAILURE() << "opened " << device;
    } catch (const platform::SerialOpenError& error) {
        EXPECT_THAT(error.what(), HasSubstr(GetParam().expected_reason));
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, SerialOpenFailure,
                         testing::Values(OpenFailureCase{"absent", "No such file or directory"},
                                         OpenFailureCase{"dangling", "No such file or directory"},
                                         // Opens, but cannot take terminal settings.
                                         OpenFailureCase{"plain-file",
                                                         "Inappropriate ioctl for device"}));

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// What the simulated bootloaders see of a run

// Two Draviks in their bootloader, listed for the program, and the request they answer at once.
struct TwoBootloaders {
    sim::BootSimulator bench;
    std::string first = bench.add_bootloader(sim::dravik_bootloader("DRV0001"));
    std::string second = bench.add_bootloader(sim::dravik_bootloader("DRV0002"));
    platform::ScopedSerialRoots roots{bench.roots()};
    Bytes info = bootlink::encode_msg(bootlink::message_code(bootlink::MESSAGE_INFO));
};

// Requests written one after another, none of them waited for, as a run's last RESET is: every
// one is in the unit's record once the simulator has settled, without a wait on the clock.
TEST(BootSimSettle, EveryRequestWrittenIsInTheRecordAtOnce) {
    TwoBootloaders desk;
    // Kept back, the answers never fill the port's input while nobody reads them.
    desk.bench.withhold_answers(desk.first, bootlink::MESSAGE_INFO, 1);
    constexpr std::size_t REQUESTS = 200;
    {
        SerialPort port = SerialPort::open(desk.first);
        for (std::size_t i = 0; i < REQUESTS; ++i) {
            port.write_all(desk.info);
        }
    }
    desk.bench.settle();
    EXPECT_EQ(desk.bench.requests(desk.first).size(), REQUESTS);
}

// A unit told to keep back its answer to one message holds the program there, however long, and
// answers in order once released.
TEST(BootSimWithhold, AnAnswerKeptBackGoesOutOnRelease) {
    TwoBootloaders desk;
    desk.bench.withhold_answers(desk.first, bootlink::MESSAGE_INFO, 2);
    SerialPort port = SerialPort::open(desk.first);
    port.write_all(desk.info);
    const Bytes first = port.read_until(0xAE, 30.0);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), 0xAE);

    port.write_all(desk.info);
    port.write_all(desk.info);
    ASSERT_TRUE(desk.bench.wait_withholding(desk.first));
    desk.bench.settle();
    EXPECT_EQ(desk.bench.requests(desk.first).size(), 3U);
    EXPECT_TRUE(port.read_until(0xAE, 0.0).empty());

    desk.bench.release_answers(desk.first);
    EXPECT_EQ(port.read_until(0xAE, 30.0), first);
    EXPECT_EQ(port.read_until(0xAE, 30.0), first);
}

// Each attempt to open a port while it is open counts, the one the port's lock turns away too;
// an opening after the last one was closed does not. Every attempt and every listing counts
// towards the totals.
TEST(PortOpenings, CountsEachOpeningOfAPortStillOpen) {
    TwoBootloaders desk;
    sim::PortOpenings openings;
    {
        const SerialPort held = SerialPort::open(desk.first);
        const SerialPort other = SerialPort::open(desk.second);
        EXPECT_TRUE(openings.reopened().empty());
        EXPECT_EQ(openings.open_now(),
                  (std::map<std::string, int>{{desk.first, 1}, {desk.second, 1}}));
        EXPECT_THROW((void)SerialPort::open(desk.first), platform::SerialOpenError);
        EXPECT_EQ(openings.reopened(), (std::map<std::string, int>{{desk.first, 1}}));
    }
    EXPECT_TRUE(openings.open_now().empty());
    EXPECT_EQ(openings.openings(), 3);
    EXPECT_EQ(openings.listings(), 0);
    (void)platform::list_serial_ports();
    EXPECT_EQ(openings.listings(), 1);
    openings.clear();
    { const SerialPort again = SerialPort::open(desk.first); }
    EXPECT_TRUE(openings.reopened().empty());
    EXPECT_EQ(openings.openings(), 1);
    EXPECT_EQ(openings.listings(), 0);
}

}  // namespace
