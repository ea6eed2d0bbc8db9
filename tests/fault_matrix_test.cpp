// Faults on both links during whole-program runs: every answer a bootloader can give wrongly at
// every message of an update, ports that never open, and HID operations that fail at each query
// and command that the update, prep and reboot commands reach. A failing run prints exactly one
// "ERROR: " line, last; ends with 255; sends nothing after the failure; and holds nothing open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/output.hpp"
#include "program_support.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::DeskRun;
using testsupport::DRAVIK_FILE;
using testsupport::SOLMERE_FILE;

constexpr std::uint32_t OLD_TS = 0x5F001122;
constexpr std::size_t IMAGE_BYTES = 100000;  // four chunks: first, two in the middle, last

std::vector<std::string> first(const std::vector<std::string>& lines, std::size_t count) {
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)};
}

// ---------------------------------------------------------------------------------------------
// The bootloader link

// How the unit reaches its bootloader port, with what a clean run prints and sends there.
struct Route {
    const char* name;
    bool running;  // a Dravik over USB sent into its bootloader; else one already there
    std::vector<std::string> lines;
    std::vector<std::uint16_t> requests;
    // For each request, how many lines stand before it is sent.
    std::vector<std::size_t> lines_before;
    // Named positions: index into `requests`.
    std::vector<std::pair<const char*, std::size_t>> positions;
    double slept;
};

const Route& bootloader_route() {
    static const Route route{
        "in_bl",
        false,
        joined({"FoundType: Dravik BL SN: DRV0007", "UPDATING DRAVIK IN BL - SN:\tDRV0007"},
               programming_lines(0, DRAVIK_FILE, {"33", "66", "98", "100"})),
        programming_codes(2, 4),
        {0, 3, 5, 7, 8, 9, 10, 10, 11},
        {{"info_in_scan", 0},
         {"info_in_search", 1},
         {"fw_begin", 2},
         {"first_fw_data", 3},
         {"middle_fw_data", 4},
         {"last_fw_data", 6},
         {"fw_end", 7},
         {"reset", 8}},
        0.0};
    return route;
}

const Route& running_route() {
    static const Route route{
        "running",
        true,
        joined({"FoundType: Dravik USB SN: DRV0001", "UPDATING DRAVIK USB - SN:\tDRV0001",
                "DEBUG: Putting device into BL"},
               programming_lines(0, DRAVIK_FILE, {"33", "66", "98", "100"})),
        programming_codes(1, 4),
        {4, 6, 8, 9, 10, 11, 11, 12},
        {{"info_in_search", 0},
         {"fw_begin", 1},
         {"first_fw_data", 2},
         {"middle_fw_data", 3},
         {"last_fw_data", 5},
         {"fw_end", 6},
         {"reset", 7}},
        2.0};
    return route;
}

// A desk with one Dravik on the route, the firmware file, and `setup` applied to its bootloader
// port as soon as that port exists.
class LinkDesk {
public:
    LinkDesk(const Route& route, std::function<void(sim::BootSimulator&, const std::string&)> setup)
        : setup_(std::move(setup)) {
        run.firmware(DRAVIK_FILE, "dravik", IMAGE_BYTES);
        if (!route.running) {
            device_ = run.desk.add_bootloader(sim::dravik_bootloader("DRV0007"));
            setup_(run.desk.boot, device_);
            return;
        }
        run.desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
        auto enter = run.desk.hid.on_command;
        run.desk.hid.on_command = [this, enter](const sim::UnitCommand& command) {
            enter(command);
            device_ = port_devices().at(0);
            setup_(run.desk.boot, device_);
        };
    }

    // The unit's bootloader port; empty if it never appeared.
    [[nodiscard]] const std::string& device() const { return device_; }

    DeskRun run;

private:
    std::function<void(sim::BootSimulator&, const std::string&)> setup_;
    std::string device_;
};

struct ReplyKind {
    std::string name;
    sim::Reply reply;
    bool ends_at_the_deadline = false;  // no answer ever ends: the read waits out its time
};

// What a run meets when its unit gives a wrong answer, by reply and by the kind of message
// answered: the information query, whose answer carries a payload, or a message that is only
// acknowledged. No line: the run carries on. Each reply of the fault table needs both rows.
struct Expectation {
    sim::Reply reply;
    bool information_query;
    std::optional<std::string> line;
};

const std::vector<Expectation>& expectations() {
    static const std::vector<Expectation> table{
        {sim::Reply::refuse, true, "ERROR: Invalid response b'\\x01'"},
        {sim::Reply::refuse, false, "ERROR: Invalid response b'\\x01'"},
        {sim::Reply::garbage, true, "ERROR: Invalid message b'GARBAGE\\xae'"},
        {sim::Reply::garbage, false, "ERROR: Invalid message b'GARBAGE\\xae'"},
        {sim::Reply::unterminated, true, "ERROR: Invalid message b'\\xad\\x00'"},
        {sim::Reply::unterminated, false, "ERROR: Invalid message b'\\xad\\x00'"},
        // Every opening of a port drops what is waiting, so a second frame after the answer to
        // the information query is never read; after an acknowledgement it is read as the next
        // acknowledgement, and the run goes on one answer behind the unit.
        {sim::Reply::trailing, true, std::nullopt},
        {sim::Reply::trailing, false, std::nullopt},
        {sim::Reply::silence, true, "ERROR: Invalid message b''"},
        {sim::Reply::silence, false, "ERROR: Invalid message b''"},
        {sim::Reply::hang_up, true, "ERROR: Bootloader port failure: Input/output error"},
        {sim::Reply::hang_up, false, "ERROR: Bootloader port failure: Input/output error"},
    };
    return table;
}

// The line a run ends with when its unit gives `reply` to a message with `code`.
std::optional<std::string> failure_line(sim::Reply reply, std::uint16_t code) {
    for (const Expectation& row : expectations()) {
        if (row.reply == reply && row.information_query == (code == INFO)) {
            return row.line;
        }
    }
    throw std::logic_error("the fault matrix has no expectation for this reply and message");
}

TEST(FaultTable, EveryReplyHasAnExpectationForEachKindOfMessage) {
    for (const sim::ReplyKind& kind : sim::REPLY_KINDS) {
        for (const bool information_query : {true, false}) {
            const auto rows = std::count_if(
                expectations().begin(), expectations().end(), [&](const Expectation& row) {
                    return row.reply == kind.reply && row.information_query == information_query;
                });
            EXPECT_EQ(rows, 1) << kind.name << (information_query ? " to INFO" : " to an ack");
        }
    }
}

// Every reply a scenario can name, so that a new kind of fault is walked here too.
const std::vector<ReplyKind>& reply_kinds() {
    static const std::vector<ReplyKind> kinds = [] {
        std::vector<ReplyKind> out;
        for (const sim::ReplyKind& kind : sim::REPLY_KINDS) {
            out.push_back({std::string(kind.name), kind.reply, kind.read_times_out});
        }
        return out;
    }();
    return kinds;
}

struct LinkCase {
    const Route* route;
    const char* position;
    std::size_t index;  // of the faulted request within the route's requests
    ReplyKind kind;
};

std::vector<LinkCase> link_cases() {
    std::vector<LinkCase> cases;
    for (const Route* route : {&bootloader_route(), &running_route()}) {
        for (const auto& [position, index] : route->positions) {
            for (const auto& kind : reply_kinds()) {
                cases.push_back({route, position, index, kind});
            }
        }
    }
    return cases;
}

class LinkFault : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkFault, FailsAtThatMessageOrCarriesOn) {
    const auto& c = GetParam();
    const Route& route = *c.route;
    const std::uint16_t code = route.requests[c.index];
    const auto upto = route.requests.begin() + static_cast<std::ptrdiff_t>(c.index) + 1;
    const int nth = static_cast<int>(std::count(route.requests.begin(), upto, code));
    LinkDesk desk(route, [&](sim::BootSimulator& boot, const std::string& device) {
        boot.add_fault(device, {code, nth, c.kind.reply});
    });
    // A read that must wait out its time gets a short one, from the last line printed before its
    // request on: every exchange before keeps the long time-out, so a busy machine cannot end
    // the run early. (FW_END shares that line with the last chunk, whose answer is read against
    // the short time too.)
    std::optional<platform::ScopedReadTimeout> short_wait;
    const std::size_t lines_before = route.lines_before[c.index];
    if (c.kind.ends_at_the_deadline && lines_before == 0) {
        short_wait.emplace(0.3);
    } else if (c.kind.ends_at_the_deadline) {
        desk.run.on_line = [&short_wait, lines_before,
                            seen = std::size_t{0}](const std::string&) mutable {
            if (++seen == lines_before) {
                short_wait.emplace(0.3);
            }
        };
    }

    const auto result = desk.run.run({"--update-all"});

    ASSERT_FALSE(desk.device().empty());
    EXPECT_DOUBLE_EQ(desk.run.clock.slept(), route.slept);
    EXPECT_EQ(desk.run.desk.hid.open_handles(), 0U);
    EXPECT_FALSE(desk.run.desk.boot.exclusive(desk.device()));
    const auto line = failure_line(c.kind.reply, code);
    if (!line) {
        // A second frame after an answer is read as the answer to the next request; each answer
        // here is an acknowledgement, so the run goes through one answer behind the unit.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.lines, route.lines);
        const auto record =
            settled_record(desk.run.desk.boot, desk.device(), route.requests.size());
        EXPECT_EQ(codes(record), route.requests);
        EXPECT_EQ(record.image, image_of(sim::firmware_file("dravik", IMAGE_BYTES)));
        EXPECT_TRUE(record.reset);
        return;
    }
    EXPECT_EQ(result.status, 255);
    auto expected = first(route.lines, route.lines_before[c.index]);
    expected.push_back(*line);
    EXPECT_EQ(result.lines, expected);
    // A run that waited out a silent unit never learnt whether the unit had taken the request.
    const auto record = settled_record(desk.run.desk.boot, desk.device(), c.index + 1);
    EXPECT_EQ(codes(record), std::vector<std::uint16_t>(route.requests.begin(), upto));
    EXPECT_EQ(record.hung_up, c.kind.reply == sim::Reply::hang_up);
}

INSTANTIATE_TEST_SUITE_P(Messages, LinkFault, testing::ValuesIn(link_cases()),
                         [](const auto& info) {
                             return std::string(info.param.route->name) + "_" +
                                    info.param.position + "_" + info.param.kind.name;
                         });

// Bytes the unit sent are still waiting when the program opens its port, all of them refusals:
// left from before the run, or sent after the answer to the scan's or the search's information
// query. Every opening must drop them.
//
// 8000 bytes: more than one read of the program takes (4 KB), so the read that takes the answer
// leaves the rest queued, where only the drop can remove them; fewer than a pseudo-terminal's
// input queue holds (about 13 KB), so the unit writes them all at once. The run waits until they
// are in that queue before it opens the port again: bytes that arrived after the drop would be
// new input to any program.
struct StaleCase {
    const char* name;
    int after_info;       // the information answer they follow; 0: there before the run
    const char* reopens;  // the last line printed before the port is opened again
};

class StaleInput : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleInput, IsDroppedWhenThePortIsOpenedAgain) {
    const StaleCase& c = GetParam();
    Bytes stale;
    while (stale.size() < 8000) {
        stale.insert(stale.end(), {0xAD, 0x01, 0xAE});
    }
    LinkDesk desk(bootloader_route(), [&](sim::BootSimulator& boot, const std::string& device) {
        if (c.after_info == 0) {
            boot.inject(device, stale);
        } else {
            boot.add_fault(device, {INFO, c.after_info, sim::Reply::trailing, stale});
        }
    });
    sim::BootSimulator& boot = desk.run.desk.boot;
    std::size_t queued_at_opening = 0;
    if (c.after_info == 0) {
        queued_at_opening = boot.queued_input(desk.device());
    } else {
        desk.run.on_line = [&](const std::string& line) {
            if (line == c.reopens) {
                queued_at_opening = boot.queued_input(desk.device());
            }
        };
    }

    const auto result = desk.run.run({"--update-all"});

    EXPECT_GT(queued_at_opening, 0U);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.lines, bootloader_route().lines);
    EXPECT_EQ(codes(boot.record(desk.device())), bootloader_route().requests);
}

INSTANTIATE_TEST_SUITE_P(
    Openings, StaleInput,
    testing::Values(StaleCase{"before_the_scan", 0, ""},
                    StaleCase{"after_the_scan", 1, "DEBUG: Looking for device class 0"},
                    StaleCase{"after_the_search", 2, "DEBUG: Found DRAVIK matching SN`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrayFrame, IsTakenAsTheAnswerToTheNextMessage) {
    // A refusal frame after the answer to FW_BEGIN: the first chunk, which the unit accepts,
    // is the one that fails.
    LinkDesk desk(bootloader_route(), [](sim::BootSimulator& boot, const std::string& device) {
        boot.add_fault(device, {BEGIN, 1, sim::Reply::trailing, Bytes{0xAD, 0x01, 0xAE}});
    });

    const auto result = desk.run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    auto expected = first(bootloader_route().lines, 7);
    expected.emplace_back("ERROR: Invalid response b'\\x01'");
    EXPECT_EQ(result.lines, expected);
    const auto record = settled_record(desk.run.desk.boot, desk.device(), 4);
    EXPECT_THAT(codes(record), ElementsAre(INFO, INFO, BEGIN, DATA));
    EXPECT_THAT(record.chunk_sizes, ElementsAre(32768U));
    EXPECT_FALSE(desk.run.desk.boot.exclusive(desk.device()));
}

class UnopenablePort : public testing::TestWithParam<const Route*> {};

TEST_P(UnopenablePort, IsTriedElevenTimesThenGivenUp) {
    const Route& route = *GetParam();
    LinkDesk desk(route, [](sim::BootSimulator& boot, const std::string& device) {
        boot.set_openable(device, false);
    });

    const auto result = desk.run.run({"--update-all"});

    EXPECT_EQ(result.status, 255);
    // In its bootloader the unit is met by the scan; sent there, by the search.
    auto expected = first(route.lines, route.lines_before[0]);
    expected.emplace_back("ERROR: Couldn't open BL comport");
    EXPECT_EQ(result.lines, expected);
    EXPECT_DOUBLE_EQ(desk.run.clock.slept(), route.slept + 22.0);
    EXPECT_THAT(desk.run.desk.boot.record(desk.device()).requests, IsEmpty());
    EXPECT_EQ(desk.run.desk.hid.open_handles(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Routes, UnopenablePort,
                         testing::Values(&bootloader_route(), &running_route()),
                         [](const auto& info) { return std::string(info.param->name); });

// ---------------------------------------------------------------------------------------------
// The HID side

// The simulated library behind a table that can turn on one of a unit's fault knobs at the
// moment the nth call of a kind arrives, so that a fault hits one chosen query or command.
struct HidTrigger {
    sim::HidCallKind kind;  // Open or Send
    int nth;
    std::function<void()> arm;
};

HidTrigger* active_trigger = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
int calls_seen = 0;                    // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void before_call(sim::HidCallKind kind) {
    if (active_trigger != nullptr && active_trigger->kind == kind &&
        ++calls_seen == active_trigger->nth) {
        active_trigger->arm();
    }
}

struct TriggeringCalls {
    static int init() { return sim::HidSimulator::api().init(); }
    static int exit() { return sim::HidSimulator::api().exit(); }
    static hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) {
        return sim::HidSimulator::api().enumerate(vendor_id, product_id);
    }
    static void free_enumeration(hid_device_info* devs) {
        sim::HidSimulator::api().free_enumeration(devs);
    }
    static hid_device* open_path(const char* path) {
        before_call(sim::HidCallKind::Open);
        return sim::HidSimulator::api().open_path(path);
    }
    static int send_feature_report(hid_device* dev, const unsigned char* data, std::size_t length) {
        before_call(sim::HidCallKind::Send);
        return sim::HidSimulator::api().send_feature_report(dev, data, length);
    }
    static int get_feature_report(hid_device* dev, unsigned char* data, std::size_t length) {
        return sim::HidSimulator::api().get_feature_report(dev, data, length);
    }
    static const wchar_t* error(hid_device* dev) { return sim::HidSimulator::api().error(dev); }
    static void close(hid_device* dev) { sim::HidSimulator::api().close(dev); }
};

hidlink::HidLibrary triggering_library() {
    return {hidlink::table_of<TriggeringCalls>()};
}

testsupport::RunResult run_with_trigger(const std::vector<std::string>& args, HidTrigger trigger) {
    active_trigger = &trigger;
    calls_seen = 0;
    std::vector<std::string> argv{"dravik-fwupdate"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::CapturedOutput out;
    const int status = frontend::run_main(argv, [] { return triggering_library(); });
    active_trigger = nullptr;
    return {status, out.lines(), out.text(), out.details()};
}

enum class Scenario { update_dravik, update_dongle, prep, reboot };
enum class HidFaultKind { open, send, read };

struct HidCase {
    const char* name;
    Scenario scenario;
    sim::HidCallKind kind;
    int nth;
    HidFaultKind fault;
    std::vector<std::string> lines;
};

const char* const OPEN_FAILED = "ERROR: unable to open device";
const char* const SEND_FAILED = "ERROR: send_feature_report: broken pipe";
const char* const READ_FAILED = "ERROR: get_feature_report: resource temporarily unavailable";
const char* const NOT_FOUND = "ERROR: No device with serial number: DRV0001";

using sim::HidCallKind;

// Every scenario has one unit: the scan opens it (open 1) and sends its serial and values queries
// (sends 1 and 2); the action's lookup opens it again (open 2) and sends its serial query
// (send 3); the command is send 4.
const std::vector<HidCase>& hid_cases() {
    const std::vector<std::string> dravik_update = {"FoundType: Dravik USB SN: DRV0001",
                                                    "UPDATING DRAVIK USB - SN:\tDRV0001",
                                                    "DEBUG: Putting device into BL"};
    const std::vector<std::string> dongle_update = {"FoundType: Solmere USB SN: SOL0001",
                                                    "UPDATING SOLMERE - SN:\tSOL0001",
                                                    "DEBUG: Putting device into BL"};
    const std::vector<std::string> prep_lines = {"Found Type: Dravik USB SN: DRV0001",
                                                 "PREPPING DRAVIK - SN:\tDRV0001"};
    const std::vector<std::string> reboot_lines = {"Found Type: Dravik USB SN: DRV0001",
                                                   "REBOOTING DRAVIK - SN:\tDRV0001"};
    static const std::vector<HidCase> cases{
        {"scan_open",
         Scenario::update_dravik,
         HidCallKind::Open,
         1,
         HidFaultKind::open,
         {OPEN_FAILED}},
        {"scan_serial_send",
         Scenario::update_dravik,
         HidCallKind::Send,
         1,
         HidFaultKind::send,
         {SEND_FAILED}},
        {"scan_serial_read",
         Scenario::update_dravik,
         HidCallKind::Send,
         1,
         HidFaultKind::read,
         {READ_FAILED}},
        {"scan_values_send",
         Scenario::update_dravik,
         HidCallKind::Send,
         2,
         HidFaultKind::send,
         {SEND_FAILED}},
        {"scan_values_read",
         Scenario::update_dravik,
         HidCallKind::Send,
         2,
         HidFaultKind::read,
         {READ_FAILED}},
        {"update_dravik_lookup_open", Scenario::update_dravik, HidCallKind::Open, 2,
         HidFaultKind::open, joined(dravik_update, {OPEN_FAILED})},
        {"update_dravik_lookup_send", Scenario::update_dravik, HidCallKind::Send, 3,
         HidFaultKind::send, joined(dravik_update, {SEND_FAILED})},
        {"update_dravik_lookup_read", Scenario::update_dravik, HidCallKind::Send, 3,
         HidFaultKind::read, joined(dravik_update, {READ_FAILED})},
        {"update_dravik_reboot_send", Scenario::update_dravik, HidCallKind::Send, 4,
         HidFaultKind::send, joined(dravik_update, {SEND_FAILED})},
        {"update_dongle_lookup_open", Scenario::update_dongle, HidCallKind::Open, 2,
         HidFaultKind::open, joined(dongle_update, {OPEN_FAILED})},
        {"update_dongle_lookup_send", Scenario::update_dongle, HidCallKind::Send, 3,
         HidFaultKind::send, joined(dongle_update, {SEND_FAILED})},
        {"update_dongle_lookup_read", Scenario::update_dongle, HidCallKind::Send, 3,
         HidFaultKind::read, joined(dongle_update, {READ_FAILED})},
        {"update_dongle_reboot_send", Scenario::update_dongle, HidCallKind::Send, 4,
         HidFaultKind::send, joined(dongle_update, {SEND_FAILED})},
        // The prep and reboot lookup passes over an interface whose query fails.
        {"prep_lookup_open", Scenario::prep, HidCallKind::Open, 2, HidFaultKind::open,
         joined(prep_lines, {OPEN_FAILED})},
        {"prep_lookup_send", Scenario::prep, HidCallKind::Send, 3, HidFaultKind::send,
         joined(prep_lines, {NOT_FOUND})},
        {"prep_lookup_read", Scenario::prep, HidCallKind::Send, 3, HidFaultKind::read,
         joined(prep_lines, {NOT_FOUND})},
        {"prep_command_send", Scenario::prep, HidCallKind::Send, 4, HidFaultKind::send,
         joined(prep_lines, {SEND_FAILED})},
        {"reboot_lookup_open", Scenario::reboot, HidCallKind::Open, 2, HidFaultKind::open,
         joined(reboot_lines, {OPEN_FAILED})},
        {"reboot_lookup_send", Scenario::reboot, HidCallKind::Send, 3, HidFaultKind::send,
         joined(reboot_lines, {NOT_FOUND})},
        {"reboot_lookup_read", Scenario::reboot, HidCallKind::Send, 3, HidFaultKind::read,
         joined(reboot_lines, {NOT_FOUND})},
        {"reboot_command_send", Scenario::reboot, HidCallKind::Send, 4, HidFaultKind::send,
         joined(reboot_lines, {SEND_FAILED})},
    };
    return cases;
}

class HidFault : public testing::TestWithParam<HidCase> {};

TEST_P(HidFault, EndsTheRunAtThatCall) {
    const auto& c = GetParam();
    DeskRun run;
    run.firmware(DRAVIK_FILE, "dravik", 1000);
    run.firmware(SOLMERE_FILE, "solmere", 1000);
    const std::size_t unit =
        run.desk.add_running(c.scenario == Scenario::update_dongle
                                 ? sim::dongle(sim::PID_SOLMERE, 2, "SOL0001", 70, OLD_TS)
                                 : sim::dravik(sim::PID_DRAVIK_USB, "DRV0001", 70, OLD_TS));
    std::vector<std::string> args{"--update-all"};
    if (c.scenario == Scenario::prep) {
        args = {"--prep-by-serial", "DRV0001"};
    } else if (c.scenario == Scenario::reboot) {
        args = {"--reboot-by-serial", "DRV0001"};
    }
    sim::HidFaults& faults = run.desk.hid.unit(unit).faults;
    const auto arm = [&faults, fault = c.fault] {
        if (fault == HidFaultKind::open) {
            faults.refuse_open = true;
        } else if (fault == HidFaultKind::send) {
            faults.fail_sends = true;
        } else {
            faults.failing_reads = 1000000;  // every read of the reply to this request fails
        }
    };

    const auto result = run_with_trigger(args, {c.kind, c.nth, arm});

    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.lines, c.lines);
    // Nothing opened or sent after the faulted call.
    const auto& calls = run.desk.hid.calls();
    int seen = 0;
    auto at = calls.begin();
    for (; at != calls.end(); ++at) {
        if (at->kind == c.kind && ++seen == c.nth) {
            break;
        }
    }
    ASSERT_NE(at, calls.end());
    EXPECT_TRUE(std::none_of(at + 1, calls.end(), [](const sim::HidCall& call) {
        return call.kind == HidCallKind::Send || call.kind == HidCallKind::Open;
    }));
    EXPECT_THAT(run.desk.hid.commands(), IsEmpty());
    EXPECT_THAT(port_devices(), IsEmpty());
    EXPECT_EQ(run.desk.hid.open_handles(), 0U);
    EXPECT_EQ(run.desk.hid.contract_violations(), 0);
    EXPECT_EQ(run.desk.hid.count(HidCallKind::Exit), 1U);
    // A failing read is retried for half a second of virtual time, then given up.
    if (c.fault == HidFaultKind::read) {
        EXPECT_GE(run.clock.slept(), 0.49);
        EXPECT_LE(run.clock.slept(), 0.52);
    } else {
        EXPECT_DOUBLE_EQ(run.clock.slept(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, HidFault, testing::ValuesIn(hid_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
