// The remote desk: the simulated units served over a loopback connection, as the simulated
// hidapi.dll of the Windows build reaches them under wine, and the desk's serial ports presented
// as COM ports with links into a wine prefix. Tested here with a plain socket client, no wine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/files.hpp"
#include "program_support.hpp"
#include "remote_desk.hpp"
#include "station/record_log.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using sim::wire::Op;
using sim::wire::PortEntry;
using testing::ElementsAre;
using testing::IsEmpty;

// A client of the desk: one request, one reply.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address),  // NOLINT
                            sizeof address),
                  0);
    }

    void send_raw(const Bytes& bytes) const {
        ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The reply's body; empty when the desk closed the connection instead.
    [[nodiscard]] Bytes reply() const {
        std::uint8_t head[4];
        if (!receive(head)) {
            return {};
        }
        Bytes body(sim::wire::message_length(head));
        EXPECT_TRUE(receive(body));
        return body;
    }

    Bytes call(const sim::wire::Writer& request) const {
        send_raw(request.message());
        return reply();
    }

    void close() { fd_.reset(); }

    // A reply that has not come within `seconds` counts as none: a desk that serves one client
    // at a time would otherwise hang the test instead of failing it.
    void wait_at_most(int seconds) const {
        const timeval limit{seconds, 0};
        EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    }

private:
    bool receive(std::span<std::uint8_t> buffer) const {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::recv(fd_.get(), buffer.data() + done, buffer.size() - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    UniqueFd fd_;
};

sim::wire::Writer request(Op op) {
    sim::wire::Writer writer;
    writer.u8(static_cast<std::uint8_t>(op));
    return writer;
}

// The results of a reply, read by `read`, and the ports that follow them.
template <typename Read>
auto results_and_ports(const Bytes& body, Read read) {
    sim::wire::Reader reader(body);
    auto results = read(reader);
    auto ports = reader.ports();
    reader.finish();
    return std::pair{results, ports};
}

std::vector<PortEntry> ports_of(const Bytes& body) {
    return results_and_ports(body, [](sim::wire::Reader& r) { return r.i32(); }).second;
}

class RemoteDeskTest : public testing::Test {
protected:
    RemoteDeskTest() { fs::create_directories(dosdevices()); }
    [[nodiscard]] fs::path dosdevices() const { return dir.path() / "dosdevices"; }
    [[nodiscard]] fs::path link(const char* name) const { return dosdevices() / name; }

    sim::ScratchFolder dir;
    sim::Desk desk;
};

TEST_F(RemoteDeskTest, ListsTheUnitsInterfacesAsTheLibraryDoes) {
    desk.add_running(sim::dravik(0x1302, "DRV0001", 70, 1));
    sim::HidUnit dongle = sim::dongle(0x1305, 0x0100, "WSP0001", 67, 1);
    dongle.usage_pages = {1, 0xFF00};
    desk.add_running(dongle);
    sim::RemoteDesk remote(desk, dosdevices());
    Client client(remote.port());

    sim::wire::Writer writer = request(Op::enumerate);
    writer.u16(0x4B7C);
    writer.u16(0x1305);
    const auto [infos, ports] = results_and_ports(client.call(writer), [](sim::wire::Reader& r) {
        std::vector<sim::wire::DeviceInfo> out(r.u32());
        for (auto& info : out) {
            info = r.device();
        }
        return out;
    });

    ASSERT_EQ(infos.size(), 2U);
    EXPECT_EQ(infos[0].path, desk.hid.path_of(1, 0));
    EXPECT_EQ(infos[1].path, desk.hid.path_of(1, 1));
    EXPECT_EQ(infos[1].vendor_id, 0x4B7C);
    EXPECT_EQ(infos[1].product_id, 0x1305);
    EXPECT_EQ(infos[1].release_number, 0x0100);
    EXPECT_EQ(infos[0].usage_page, 1);
    EXPECT_EQ(infos[1].usage_page, 0xFF00);
    EXPECT_EQ(infos[1].interface_number, 1);
    EXPECT_EQ(infos[1].bus_type, HID_API_BUS_USB);
    EXPECT_FALSE(infos[1].serial_number);
    EXPECT_THAT(ports, IsEmpty());
    client.close();
    remote.wait_idle();
    EXPECT_THAT(desk.hid.enumerated_product_ids(), ElementsAre(0x1305));
    // The desk's copy of the listing is freed at once; the client frees its own.
    EXPECT_EQ(desk.hid.unfreed_enumerations(), 0U);
}

TEST_F(RemoteDeskTest, FeatureReportsAndErrorsTravelBothWays) {
    desk.add_running(sim::dravik(0x1302, "DRV0001", 70, 0x64F00001));
    const sim::RemoteDesk remote(desk, dosdevices());
    const Client client(remote.port());

    sim::wire::Writer open = request(Op::open_path);
    open.text(desk.hid.path_of(0));
    const std::uint32_t handle =
        results_and_ports(client.call(open), [](sim::wire::Reader& r) { return r.u32(); }).first;
    ASSERT_NE(handle, 0U);

    const Bytes query = testsupport::hid_block({1, 0xAE, 1, 1});
    sim::wire::Writer send = request(Op::send_feature_report);
    send.u32(handle);
    send.bytes(query);
    EXPECT_EQ(
        results_and_ports(client.call(send), [](sim::wire::Reader& r) { return r.i32(); }).first,
        64);

    Bytes buffer(65, 0);
    buffer[0] = 1;
    sim::wire::Writer get = request(Op::get_feature_report);
    get.u32(handle);
    get.bytes(buffer);
    const auto [got, reply] = results_and_ports(client.call(get), [](sim::wire::Reader& r) {
                                  const int result = r.i32();
                                  return std::pair{result, r.bytes()};
                              }).first;
    EXPECT_EQ(got, 65);
    EXPECT_EQ(reply, sim::str_attribute_reply(1, 0xAE, 1, "DRV0001"));

    // A handle the desk never gave: the units see a call on no handle of theirs.
    sim::wire::Writer stray = request(Op::send_feature_report);
    stray.u32(handle + 100);
    stray.bytes(query);
    EXPECT_EQ(
        results_and_ports(client.call(stray), [](sim::wire::Reader& r) { return r.i32(); }).first,
        -1);

    sim::wire::Writer open_missing = request(Op::open_path);
    open_missing.text("sim-hid/99/0");
    EXPECT_EQ(
        results_and_ports(client.call(open_missing), [](sim::wire::Reader& r) { return r.u32(); })
            .first,
        0U);
    sim::wire::Writer error = request(Op::error);
    error.u32(0);
    EXPECT_EQ(results_and_ports(client.call(error),
                                [](sim::wire::Reader& r) { return r.optional_text(); })
                  .first,
              "hid_open_path: device not found or access denied");

    sim::wire::Writer close = request(Op::close);
    close.u32(handle);
    (void)client.call(close);
    EXPECT_EQ(results_and_ports(client.call(request(Op::exit)),
                                [](sim::wire::Reader& r) { return r.i32(); })
                  .first,
              0);
}

TEST_F(RemoteDeskTest, CallsAreTheUnitsOwnOnceTheClientHasGone) {
    desk.add_running(sim::dravik(0x1302, "DRV0001", 70, 1));
    sim::RemoteDesk remote(desk, dosdevices());
    {
        Client client(remote.port());
        (void)client.call(request(Op::init));
        sim::wire::Writer stray = request(Op::close);
        stray.u32(7);
        (void)client.call(stray);
        client.close();
    }
    remote.wait_idle();
    EXPECT_EQ(desk.hid.count(sim::HidCallKind::Init), 1U);
    EXPECT_EQ(desk.hid.contract_violations(), 1);
    EXPECT_EQ(remote.clients_served(), 1);
    EXPECT_EQ(remote.clients_dropped(), 0);
}

// Two programs at once, as when a second run starts while the first is mid-image: the second is
// served while the first stays connected.
TEST_F(RemoteDeskTest, TwoClientsAreServedAtOnce) {
    desk.add_running(sim::dravik(0x1302, "DRV0001", 70, 1));
    sim::RemoteDesk remote(desk, dosdevices());
    sim::wire::Writer enumerate = request(Op::enumerate);
    enumerate.u16(0x4B7C);
    enumerate.u16(0x1302);
    const auto listed = [](sim::wire::Reader& r) {
        const std::uint32_t count = r.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            (void)r.device();
        }
        return count;
    };
    {
        Client first(remote.port());
        ASSERT_FALSE(first.call(request(Op::init)).empty());
        Client second(remote.port());
        second.wait_at_most(30);
        const Bytes reply = second.call(enumerate);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(results_and_ports(reply, listed).first, 1U);
        EXPECT_EQ(results_and_ports(first.call(enumerate), listed).first, 1U);
        first.close();
        second.close();
    }
    remote.wait_idle();
    EXPECT_EQ(remote.clients_served(), 2);
}

TEST_F(RemoteDeskTest, ABadMessageEndsThatConnectionOnly) {
    struct Bad {
        const char* name;
        Bytes message;
    };
    sim::wire::Writer unknown;
    unknown.u8(0x7F);
    sim::wire::Writer trailing = request(Op::init);
    trailing.u8(0);
    sim::wire::Writer short_enumerate = request(Op::enumerate);
    short_enumerate.u16(0x4B7C);
    const std::vector<Bad> cases{
        {"unknown operation", unknown.message()},
        {"trailing bytes", trailing.message()},
        {"cut short", short_enumerate.message()},
        {"beyond the bound", {0xFF, 0xFF, 0xFF, 0x7F, 1}},
    };
    sim::RemoteDesk remote(desk, dosdevices());
    int dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(remote.port());
        client.send_raw(c.message);
        EXPECT_THAT(client.reply(), IsEmpty());
        client.close();
        remote.wait_idle();
        EXPECT_EQ(remote.clients_dropped(), ++dropped);
    }
    const Client client(remote.port());
    EXPECT_EQ(results_and_ports(client.call(request(Op::init)),
                                [](sim::wire::Reader& r) { return r.i32(); })
                  .first,
              0);
}

// ---------------------------------------------------------------------------------------------
// Ports

TEST_F(RemoteDeskTest, EachKindOfPortIsPresentedAsItsDriverWouldRegisterIt) {
    const std::string bootloader = desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
    // Every simulated bootloader has the USB serial BL0001: the second one cannot use it.
    desk.add_bootloader(sim::dravik_bootloader("DRV0008"));
    desk.add_bootloader(sim::solmere_bootloader("SOL0001"));
    sim::UsbTty no_serial;
    no_serial.serial.reset();
    no_serial.converter = true;
    desk.boot.add_usb_tty(no_serial);
    desk.boot.add_platform_tty();
    desk.boot.add_virtual_tty("tty7");
    sim::RemoteDesk remote(desk, dosdevices());

    // Listed in the Linux listing's order: ttyACM0, ttyACM1, ttyACM2, ttyS0, ttyUSB0.
    EXPECT_THAT(remote.ports(),
                ElementsAre(PortEntry{"COM3", R"(USB\VID_4B7C&PID_1005\BL0001)",
                                      R"(USB\VID_4B7C&PID_1005)", "Dravik Bootloader (COM3)"},
                            PortEntry{"COM4", R"(USB\VID_4B7C&PID_1005\5&2C1A0E4F&0&4)",
                                      R"(USB\VID_4B7C&PID_1005)", "Dravik Bootloader (COM4)"},
                            PortEntry{"COM5", R"(USB\VID_4B7C&PID_1007\BL0001)",
                                      R"(USB\VID_4B7C&PID_1007)", "Solmere Bootloader (COM5)"},
                            PortEntry{"COM6", R"(ACPI\PNP0501\6)", R"(ACPI\PNP0501)",
                                      "Communications Port (COM6)"},
                            PortEntry{"COM7", R"(USB\VID_0403&PID_6001\5&2C1A0E4F&0&7)",
                                      R"(USB\VID_0403&PID_6001)", "USB Serial (COM7)"}));
    for (const char* name : {"com3", "com4", "com5", "com6", "com7"}) {
        ASSERT_TRUE(fs::is_symlink(link(name))) << name;
        EXPECT_EQ(fs::read_symlink(link(name)).string().rfind("/dev/pts/", 0), 0U) << name;
    }
    EXPECT_EQ(fs::read_symlink(link("com3")), fs::read_symlink(bootloader));
    EXPECT_FALSE(fs::exists(link("com8")));
}

TEST_F(RemoteDeskTest, PortsComeAndGoWithTheirLinksAndKeepTheirNumbers) {
    const std::string first = desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
    sim::RemoteDesk remote(desk, dosdevices());
    const auto names = [&remote] {
        std::vector<std::string> out;
        for (const auto& entry : remote.ports()) {
            out.push_back(entry.com);
        }
        return out;
    };
    ASSERT_THAT(names(), ElementsAre("COM3"));

    desk.boot.set_openable(first, false);
    EXPECT_THAT(names(), ElementsAre("COM3"));
    EXPECT_TRUE(fs::is_symlink(link("com3")));
    EXPECT_FALSE(fs::exists(link("com3"))) << "an unopenable port's link leads nowhere";
    desk.boot.set_openable(first, true);
    EXPECT_THAT(names(), ElementsAre("COM3"));
    EXPECT_TRUE(fs::exists(link("com3")));

    const std::string second = desk.add_bootloader(sim::dravik_bootloader("DRV0008"));
    EXPECT_THAT(names(), ElementsAre("COM3", "COM4"));
    desk.boot.unplug(first);
    EXPECT_THAT(names(), ElementsAre("COM4"));
    EXPECT_FALSE(fs::is_symlink(link("com3")));
    // A port that comes later takes a new number, never a number that was used.
    desk.add_bootloader(sim::dravik_bootloader("DRV0009"));
    EXPECT_THAT(names(), ElementsAre("COM4", "COM5"));
    EXPECT_EQ(fs::read_symlink(link("com4")), fs::read_symlink(second));
}

TEST_F(RemoteDeskTest, TheReplyToTheCommandThatSendsAUnitToItsBootloaderListsItsPort) {
    desk.add_running(sim::dravik(0x1302, "DRV0001", 70, 1));
    sim::RemoteDesk remote(desk, dosdevices());
    const Client client(remote.port());
    EXPECT_THAT(ports_of(client.call(request(Op::init))), IsEmpty());
    sim::wire::Writer open = request(Op::open_path);
    open.text(desk.hid.path_of(0));
    const std::uint32_t handle =
        results_and_ports(client.call(open), [](sim::wire::Reader& r) { return r.u32(); }).first;

    sim::wire::Writer send = request(Op::send_feature_report);
    send.u32(handle);
    send.bytes(testsupport::hid_block({1, 0x90}));
    const auto ports = ports_of(client.call(send));

    ASSERT_EQ(ports.size(), 1U);
    EXPECT_EQ(ports[0].com, "COM3");
    EXPECT_EQ(ports[0].hardware_id, R"(USB\VID_4B7C&PID_1005)");
    EXPECT_TRUE(fs::is_symlink(link("com3")));
}

TEST_F(RemoteDeskTest, LinksGoWithTheServerAndAStaleOneIsReplaced) {
    desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
    fs::create_symlink("/dev/null", link("com3"));  // left by an earlier desk
    {
        sim::RemoteDesk remote(desk, dosdevices());
        ASSERT_THAT(remote.ports(), testing::SizeIs(1));
        EXPECT_EQ(fs::read_symlink(link("com3")).string().rfind("/dev/pts/", 0), 0U);
    }
    EXPECT_FALSE(fs::is_symlink(link("com3")));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// A station killed mid-run, as by a power cut or kill -9, then run again

// The log's rows after its heading, one text a row with its time and duration cut off; every
// line of the file must end with a line end.
std::vector<std::string> log_rows_without_times(const fs::path& log) {
    const auto text = platform::read_whole_file(log.string());
    std::vector<std::string> rows;
    if (!text) {
        ADD_FAILURE() << "no log at " << log;
        return rows;
    }
    EXPECT_TRUE(text->empty() || text->back() == '\n') << "the log ends in a cut line";
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, station::LOG_HEADER);
    while (std::getline(lines, line)) {
        // The columns from the serial to the detail (none of them holds a comma here): the time,
        // the record's name and the station's, and the duration differ from run to run.
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string field; std::getline(cells, field, ',');) {
            fields.push_back(field);
        }
        fields.resize(19);
        std::string row;
        for (std::size_t i = 5; i <= 12; ++i) {
            row += fields[i];
            row += i < 12 ? "," : "";
        }
        rows.push_back(row);
    }
    return rows;
}

TEST_F(RemoteDeskTest, AStationKilledMidImageLeavesATrueLogAndTheNextRunFinishesTheUnit) {
    const std::string firmware = sim::firmware_file("dravik", 3 * 32768);
    const sim::ScratchFolder work(
        sim::ScratchFolder::Enter::no,
        {{"dravik-fwupdate.cfg", testsupport::VALID_CONFIG}, {testsupport::DRAVIK_FILE, firmware}});
    desk.dravik_ts_after_update = testsupport::DRAVIK_TS;
    const std::string first = desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    const std::string second = desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
    const std::string cut = desk.add_bootloader(sim::dravik_bootloader("DRV0003"));
    desk.boot.withhold_answers(cut, progsupport::DATA, 2);
    sim::RemoteDesk remote(desk, dosdevices());
    const std::string bench = fs::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const std::vector<std::string> station_on_the_desk{"--remote-station",
                                                       std::to_string(remote.port()),
                                                       desk.boot.roots().sys,
                                                       desk.boot.roots().dev,
                                                       (work.path() / "run.lock").string(),
                                                       "--once",
                                                       "--json",
                                                       "--log",
                                                       "units.csv"};

    {
        testsupport::StartedProcess killed(bench, "dravik-fwupdate-bench", station_on_the_desk,
                                           work.path());
        // Each unit's "finished" comes after its line is on the disk.
        int finished = 0;
        while (finished < 2) {
            const std::string line = killed.output_line();
            ASSERT_FALSE(line.empty()) << "the station ended before two units were written";
            finished += nlohmann::json::parse(line)["event"] == "finished" ? 1 : 0;
        }
        ASSERT_TRUE(desk.boot.wait_withholding(cut));
        killed.kill(SIGKILL);
        EXPECT_EQ(killed.finish().status, -1);
    }
    // The unit's answers, kept back, come now to a port nobody has open: they wait there, stale,
    // for the next run.
    desk.boot.release_answers(cut);
    remote.wait_idle();
    desk.boot.settle();
    desk.restart_reset_units();
    ASSERT_EQ(desk.bootloaders().size(), 1U);
    ASSERT_EQ(desk.bootloaders().begin()->first, cut) << "the unit cut off mid-image";

    const std::vector<std::string> updated{"DRV0001,Dravik BL,70,0x0,0x6512AB34,updated,,",
                                           "DRV0002,Dravik BL,70,0x0,0x6512AB34,updated,,"};
    // The two units' workers finished in either order.
    auto rows = log_rows_without_times(work.path() / "units.csv");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, updated);

    testsupport::StartedProcess next(bench, "dravik-fwupdate-bench", station_on_the_desk,
                                     work.path());
    const auto run = next.finish();
    EXPECT_EQ(run.status, 0) << run.output;
    // The two written by the first run are running the build now: recorded as current.
    EXPECT_THAT(run.output, testing::EndsWith("\"updated\":1,\"current\":2,\"failed\":0}\n"));
    remote.wait_idle();
    desk.boot.settle();
    desk.restart_reset_units();
    EXPECT_THAT(desk.bootloaders(), IsEmpty());
    rows = log_rows_without_times(work.path() / "units.csv");
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows.back(), "DRV0003,Dravik BL,70,0x0,0x6512AB34,updated,,");
    rows.pop_back();
    std::sort(rows.begin(), rows.end());
    EXPECT_THAT(rows,
                testing::UnorderedElementsAre(
                    updated[0], updated[1], "DRV0001,Dravik USB,70,0x6512AB34,0x6512AB34,current,,",
                    "DRV0002,Dravik USB,70,0x6512AB34,0x6512AB34,current,,"));
    // The second run wrote the whole image again, from its erase to its reset.
    EXPECT_EQ(desk.boot.record(cut).image.size(), 3U * 32768U);
    EXPECT_TRUE(desk.boot.record(cut).reset);
}

// ---------------------------------------------------------------------------------------------
// Two runs in two processes on one desk

struct SecondRunCase {
    const char* name;
    std::vector<std::string> args;
    // What it prints once the first run has updated DRV0001 (which left its port) and held its
    // lock all the while: DRV0002 is the one unit left in its bootloader.
    std::string output;
    std::size_t queries_of_the_other;  // information queries DRV0002 gets from both runs
};

void PrintTo(const SecondRunCase& c, std::ostream* os) {
    *os << c.name;
}

std::string listing_of_the_other(const char* update_ts) {
    std::string text =
        "{\n    \"version\": \"1.3\",\n    \"updates_available\": [\n        {\n"
        "            \"type\": 0,\n            \"Name\": \"Dravik BL\",\n"
        "            \"hardware_id\": 70,\n            \"serial_number\": \"DRV0002\",\n"
        "            \"current_ts\": \"0x0\",\n            \"update_ts\": \"";
    text += update_ts;
    text += "\"\n        }\n    ]\n}\n";
    return text;
}

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class TwoRuns : public RemoteDeskTest, public testing::WithParamInterface<SecondRunCase> {};

// The first run holds DRV0001 mid-image (the unit keeps back its answer to the second chunk) when
// the second starts: the second waits for the run lock, says so once, and touches no unit until
// the first has ended; then it does what it would do alone.
TEST_P(TwoRuns, TheSecondWaitsForTheFirstThenRunsAsItWouldAlone) {
    using progsupport::DATA;
    const std::string firmware = sim::firmware_file("dravik", 3 * 32768);
    const sim::ScratchFolder work(
        sim::ScratchFolder::Enter::no,
        {{"dravik-fwupdate.cfg", testsupport::VALID_CONFIG}, {testsupport::DRAVIK_FILE, firmware}});
    const std::string first = desk.add_bootloader(sim::dravik_bootloader("DRV0001"));
    const std::string other = desk.add_bootloader(sim::dravik_bootloader("DRV0002"));
    desk.boot.withhold_answers(first, DATA, 2);
    sim::RemoteDesk remote(desk, dosdevices());
    const std::string bench = fs::path(DRAVIK_PROGRAM).parent_path() / "dravik-fwupdate-bench";
    const auto on_the_desk = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"--remote-desk", std::to_string(remote.port()),
                                     desk.boot.roots().sys, desk.boot.roots().dev,
                                     (work.path() / "run.lock").string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };

    testsupport::StartedProcess updating(bench, "dravik-fwupdate-bench",
                                         on_the_desk({"--update-by-serial", "DRV0001"}),
                                         work.path());
    ASSERT_TRUE(desk.boot.wait_withholding(first));
    testsupport::StartedProcess second(bench, "dravik-fwupdate-bench", on_the_desk(GetParam().args),
                                       work.path());
    EXPECT_THAT(second.error_line(),
                testing::MatchesRegex("dravik-fwupdate: waiting for another run \\(process "
                                      "[0-9]+\\) to end"));
    EXPECT_FALSE(second.output_pending());
    desk.boot.release_answers(first);

    const auto one = updating.finish();
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(
        one.output,
        lines_of(progsupport::joined(
            {"Found Type: Dravik BL SN: DRV0001", "UPDATING DRAVIK IN BL - SN:\tDRV0001"},
            progsupport::programming_lines(0, testsupport::DRAVIK_FILE, {"33", "67", "100"}))));
    const auto two = second.finish();
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.output, GetParam().output);
    EXPECT_EQ(second.error_line(), "");
    remote.wait_idle();
    desk.boot.settle();
    // Every message DRV0001 received is the first run's: its scan's query, its search's, and
    // the programming, in order.
    EXPECT_EQ(progsupport::codes(desk.boot.record(first)), progsupport::programming_codes(2, 3));
    const auto others = progsupport::codes(desk.boot.record(other));
    EXPECT_EQ(static_cast<std::size_t>(std::count(others.begin(), others.end(), progsupport::INFO)),
              GetParam().queries_of_the_other);
}

INSTANTIATE_TEST_SUITE_P(
    SecondRuns, TwoRuns,
    testing::Values(
        SecondRunCase{"listing", {"--show-all-devices"}, listing_of_the_other("0x0"), 2},
        SecondRunCase{
            "check_for_updates", {"--check-for-updates"}, listing_of_the_other("0x6512AB34"), 2},
        SecondRunCase{
            "update_all",
            {"--update-all"},
            lines_of(progsupport::joined(
                {"FoundType: Dravik BL SN: DRV0002", "UPDATING DRAVIK IN BL - SN:\tDRV0002"},
                progsupport::programming_lines(0, testsupport::DRAVIK_FILE, {"33", "67", "100"}))),
            3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
