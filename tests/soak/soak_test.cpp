// The soak: random desks, then random sequences of the program's commands, faults on either link
// and physical events, each run the program's own entry function on the simulated units and the
// virtual clock. After every run the output contract and the promises to the units hold; after
// the whole sequence, with every fault cleared, one --update-all (or one run of the station) brings
// every unit that can be updated to the configured build. A failing case is shrunk to its smallest
// desk and sequence.
//
// Runs of the sequence read the bootloader with a short time-out, so that a silent unit costs
// little. A machine too busy to answer within it only adds one more fault to the run, and every
// promise holds under any fault: the outcome of a case does not depend on the machine.
//
// With DRAVIK_SOAK_CAPTURE=FOLDER, every run is recorded by the recorder's own wrappers and
// replayed at once, and a run whose replay parts from its capture fails the case. The run in
// which the smallest failing case fails is kept as FOLDER/NAME.jsonl (NAME the folder's own name)
// with the firmware files beside it: a capture folder as tests/captures/ holds them.
// DRAVIK_SOAK_KEEP_RUN=K keeps run K of the case as well when it passes: after a mend, the same
// run of the same case (RC_PARAMS="reproduce=...") is recorded again, with the mended program.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "program_support.hpp"
#include "replay.hpp"

namespace {

using namespace progsupport;  // NOLINT(google-build-using-namespace)
using testsupport::DRAVIK_FILE;
using testsupport::DRAVIK_TS;
using testsupport::SOLMERE_FILE;
using testsupport::SOLMERE_TS;

constexpr std::uint32_t OLD_TS = 0x5F001122;
constexpr std::uint32_t HW_ID = 70;
constexpr std::size_t IMAGE_BYTES = 70000;  // three chunks
constexpr double SHORT_READ_SECONDS = 0.3;
// The two commands of the HID protocol; everything else a running unit is sent is a query.
constexpr std::uint8_t REBOOT_TO_BL_OPCODE = 0x90;
constexpr std::uint8_t REBOOT_OPCODE = 0x95;

// ---------------------------------------------------------------------------------------------
// The desk

enum class Kind {
    dravik_usb,
    dravik_ble,
    solmere,        // a Solmere dongle, perhaps with a Dravik on its radio link
    wispen,         // a Wispen dongle, likewise
    dravik_in_bl,   // a Dravik in its bootloader
    solmere_in_bl,  // a Solmere dongle in its bootloader
    no_serial,      // a Dravik over USB that gives no serial
    bad_record,     // a Dravik in its bootloader whose provisioning record is bad
    other_tty,      // a USB serial port of some other device
};

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::dravik_usb:
            return "Dravik USB";
        case Kind::dravik_ble:
            return "Dravik BLE";
        case Kind::solmere:
            return "Solmere dongle";
        case Kind::wispen:
            return "Wispen dongle";
        case Kind::dravik_in_bl:
            return "Dravik in its bootloader";
        case Kind::solmere_in_bl:
            return "Solmere in its bootloader";
        case Kind::no_serial:
            return "Dravik USB without a serial";
        case Kind::bad_record:
            return "Dravik in its bootloader, bad provisioning record";
        case Kind::other_tty:
            return "another USB serial device";
    }
    return "?";
}

struct UnitPlan {
    Kind kind;
    int serial;      // SN0<serial>; two units may share one
    bool current;    // runs the configured build already
    bool linked;     // a dongle: a Dravik on its radio link
    bool v2_dongle;  // a dongle that tells its own reboot from its Dravik's
};

std::string serial_of(int n) {
    return "SN0" + std::to_string(n);
}

// The Dravik linked to the dongle of serial n.
std::string linked_serial_of(int n) {
    // Appended, not `"L" + serial_of(n)`: at -O3 GCC 12 reports a false -Wrestrict inside
    // std::string's insert at the front of the temporary.
    std::string serial = "L";
    serial += serial_of(n);
    return serial;
}

struct DeskPlan {
    std::vector<UnitPlan> units;
};

void showValue(const DeskPlan& desk, std::ostream& os) {
    os << "desk of " << desk.units.size() << ":";
    for (const UnitPlan& unit : desk.units) {
        os << "\n    " << kind_name(unit.kind) << " " << serial_of(unit.serial)
           << (unit.current ? ", current build" : "")
           << (unit.linked && unit.v2_dongle ? ", Dravik linked" : "")
           << (unit.v2_dongle ? ", report-2 protocol" : "");
    }
}

rc::Gen<DeskPlan> gen_desk() {
    const auto unit = rc::gen::build<UnitPlan>(
        rc::gen::set(&UnitPlan::kind,
                     rc::gen::element(Kind::dravik_usb, Kind::dravik_ble, Kind::solmere,
                                      Kind::wispen, Kind::dravik_in_bl, Kind::solmere_in_bl,
                                      Kind::no_serial, Kind::bad_record, Kind::other_tty)),
        rc::gen::set(&UnitPlan::serial, rc::gen::inRange(1, 9)),
        rc::gen::set(&UnitPlan::current, rc::gen::arbitrary<bool>()),
        rc::gen::set(&UnitPlan::linked, rc::gen::arbitrary<bool>()),
        rc::gen::set(&UnitPlan::v2_dongle, rc::gen::arbitrary<bool>()));
    // Removing a unit is the first way a failing desk shrinks.
    return rc::gen::map(rc::gen::nonEmpty(rc::gen::container<std::vector<UnitPlan>>(unit)),
                        [](std::vector<UnitPlan> units) {
                            units.resize(std::min<std::size_t>(units.size(), 8));
                            return DeskPlan{std::move(units)};
                        });
}

void lay_desk(sim::Desk& desk, const DeskPlan& plan) {
    for (const UnitPlan& unit : plan.units) {
        const std::string serial = serial_of(unit.serial);
        const std::uint32_t dravik_ts = unit.current ? DRAVIK_TS : OLD_TS;
        const std::uint32_t solmere_ts = unit.current ? SOLMERE_TS : OLD_TS;
        switch (unit.kind) {
            case Kind::dravik_usb:
                desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, serial, HW_ID, dravik_ts));
                break;
            case Kind::dravik_ble:
                desk.add_running(sim::dravik(sim::PID_DRAVIK_BLE, serial, HW_ID, dravik_ts));
                break;
            case Kind::solmere:
            case Kind::wispen: {
                auto dongle =
                    sim::dongle(unit.kind == Kind::solmere ? sim::PID_SOLMERE : sim::PID_WISPEN,
                                unit.v2_dongle ? 2 : 1, serial, HW_ID, solmere_ts);
                // Only a dongle of the report-ID-2 protocol tells a command for its Dravik from
                // one for itself: a Dravik on another dongle's link is left out (see the notes of
                // the change that brought the soak).
                if (unit.linked && unit.v2_dongle) {
                    dongle.linked =
                        sim::DravikIdentity{linked_serial_of(unit.serial), HW_ID, OLD_TS};
                }
                desk.add_running(std::move(dongle));
                break;
            }
            case Kind::dravik_in_bl:
                desk.add_bootloader(sim::dravik_bootloader(serial, "", HW_ID));
                break;
            case Kind::solmere_in_bl:
                desk.add_bootloader(sim::solmere_bootloader(serial, "", HW_ID));
                break;
            case Kind::no_serial:
                desk.add_running(sim::dravik(sim::PID_DRAVIK_USB, std::nullopt, HW_ID, OLD_TS));
                break;
            case Kind::bad_record: {
                auto boot = sim::dravik_bootloader(serial, "", HW_ID);
                boot.magic = 0x12345678;
                desk.add_bootloader(boot);
                break;
            }
            case Kind::other_tty:
                desk.boot.add_usb_tty({});
                break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The live desk, and what one run may and may not do to it

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    std::filesystem::path path = std::filesystem::absolute(value).lexically_normal();
    return path.has_filename() ? path : path.parent_path();  // "FOLDER/" names FOLDER
}

std::optional<std::size_t> env_number(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::stoul(value);
}

// The desk's virtual clock, and what happens on the desk while the program waits on it.
class EventClock final : public platform::Clock {
public:
    EventClock(platform::VirtualClock& inner, std::function<void()> after_sleep)
        : inner_(inner), after_sleep_(std::move(after_sleep)) {}
    double now() override { return inner_.now(); }
    void sleep(double seconds) override {
        inner_.sleep(seconds);
        after_sleep_();
    }

private:
    platform::VirtualClock& inner_;
    std::function<void()> after_sleep_;
};

struct Soak {
    explicit Soak(const DeskPlan& plan) : run(SHORT_READ_SECONDS) {
        // Images that differ from the first byte, so that a foreign one is never taken for the
        // unit's own.
        for (const auto& [file, family, fill] :
             {std::tuple{DRAVIK_FILE, "dravik", 0x5A}, std::tuple{SOLMERE_FILE, "solmere", 0xA5}}) {
            const std::string header = sim::firmware_file(family, 0);
            const Bytes image(IMAGE_BYTES, static_cast<std::uint8_t>(fill));
            run.dir.write(file, header + std::string(image.begin(), image.end()));
            (file == DRAVIK_FILE ? run.desk.dravik_image : run.desk.solmere_image) = image;
        }
        lay_desk(run.desk, plan);
        auto enter = run.desk.hid.on_command;
        run.desk.hid.on_command = [this, enter](const sim::UnitCommand& command) {
            enter(command);
            arm_new_ports();
        };
    }

    // Every bootloader port of the run under way gets its fault, and another program takes
    // hold of it, from the moment it appears.
    void arm_new_ports() {
        for (const auto& [device, unit] : run.desk.bootloaders()) {
            if (!armed.insert(device).second) {
                continue;
            }
            if (boot_fault) {
                run.desk.boot.add_fault(device, *boot_fault);
            }
            if (hold_seconds) {
                run.desk.boot.set_openable(device, false);
                held_until[device] = run.clock.now() + *hold_seconds;
            }
        }
    }

    // Lets go of the ports whose time is up, or of every one.
    void release_ports(bool all) {
        for (auto at = held_until.begin(); at != held_until.end();) {
            if (all || run.clock.now() >= at->second) {
                run.desk.boot.set_openable(at->first, true);
                at = held_until.erase(at);
            } else {
                ++at;
            }
        }
    }

    // Runs the program on the desk, recording the run when runs are to be kept. `from_outside`:
    // a signal or a caller that went away acts on the run, which a capture does not hold; it is
    // recorded, but its replay runs without them and is not held to the run.
    testsupport::RunResult program(const std::vector<std::string>& args,
                                   bool from_outside = false) {
        ++runs;
        if (!keep_folder) {
            return run.run(args);
        }
        std::string reason;
        auto writer = capture::CaptureWriter::create(last_run().string(), reason);
        if (!writer) {
            throw std::runtime_error("cannot record the run: " + reason);
        }
        auto result = run.run_recorded(*writer, args);
        writer.reset();
        if (keep_run == runs && keep_last_run()) {
            std::cerr << "soak: run " << runs << " kept as the capture " << kept_capture().string()
                      << "\n";
        }
        // Every recorded run replays as it ran, so that a call the recorder drops or misstates
        // shows in whichever run meets it, not only in a failing case's capture.
        if (from_outside) {
            return result;
        }
        const sim::ReplayReport replay = sim::replay_file(last_run(), run.dir.path());
        if (replay.status != sim::REPLAY_MATCHED) {
            for (const std::string& line : replay.lines) {
                RC_LOG() << line << "\n";
            }
        }
        RC_ASSERT(replay.status == sim::REPLAY_MATCHED);
        return result;
    }

    [[nodiscard]] std::filesystem::path last_run() const { return scratch->path() / "run.jsonl"; }
    [[nodiscard]] std::filesystem::path kept_capture() const {
        return *keep_folder / (keep_folder->filename().string() + ".jsonl");
    }

    // Records every run from now on, so that one can be kept in `folder`.
    void keep_runs_in(const std::filesystem::path& folder) {
        keep_folder = folder;
        scratch.emplace(sim::ScratchFolder::Enter::no);
    }

    // The capture of the last run, and the firmware files it names, into the keeping folder.
    bool keep_last_run() const noexcept {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::create_directories(*keep_folder, error);
        for (const auto& [from, to] :
             {std::pair{last_run(), kept_capture()},
              std::pair{run.dir.path() / DRAVIK_FILE, *keep_folder / DRAVIK_FILE},
              std::pair{run.dir.path() / SOLMERE_FILE, *keep_folder / SOLMERE_FILE}}) {
            if (!error) {
                fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
            }
        }
        if (error) {
            std::cerr << "soak: cannot keep run " << runs << " in " << *keep_folder << ": "
                      << error.message() << "\n";
            return false;
        }
        return true;
    }

    testsupport::DeskRun run;
    EventClock events{run.clock, [this] { release_ports(false); }};
    platform::ScopedClock events_scope{events};
    sim::PortOpenings openings;
    std::optional<sim::Fault> boot_fault;  // for the run under way, on every bootloader
    std::optional<double> hold_seconds;    // likewise: how long each port is held once it appears
    std::map<std::string, double> held_until;
    std::set<std::string> armed;
    std::size_t runs = 0;
    std::optional<std::filesystem::path> keep_folder;
    std::optional<std::size_t> keep_run = env_number("DRAVIK_SOAK_KEEP_RUN");
    std::optional<sim::ScratchFolder> scratch;  // holds the capture of the run under way
};

// Keeps the capture of the case's last run when the case fails, in a run, in the checks after
// it, or in the checks after the whole sequence: the failing run, or the run that left the desk
// in the state that fails.
class KeepFailingRun {
public:
    explicit KeepFailingRun(const Soak& soak)
        : soak_(soak), unwinding_(std::uncaught_exceptions()) {}
    ~KeepFailingRun() {
        if (soak_.keep_folder && !soak_.keep_run && soak_.runs > 0 &&
            std::uncaught_exceptions() > unwinding_ && soak_.keep_last_run()) {
            RC_LOG() << "run " << soak_.runs << " kept as the capture "
                     << soak_.kept_capture().string()
                     << " (dravik-fwupdate-bench --replay replays it)\n";
        }
    }
    KeepFailingRun(const KeepFailingRun&) = delete;
    KeepFailingRun& operator=(const KeepFailingRun&) = delete;

private:
    const Soak& soak_;
    int unwinding_;
};

bool starts_with(const std::string& text, const std::string& head) {
    return text.rfind(head, 0) == 0;
}

bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One of the forms of the output contract.
bool contract_line(const std::string& line) {
    static const std::vector<std::string> exact{"DEBUG: Putting device into BL",
                                                "DEBUG: Found DRAVIK matching SN`",
                                                "DEBUG: Found SOLMERE matching SN",
                                                "ERASING",
                                                "RESETTING",
                                                "SUCCESS",
                                                "DEBUG: Looking for device class 0",
                                                "DEBUG: Looking for device class 1"};
    static const std::vector<std::string> heads{"FoundType: ",
                                                "Found Type: ",
                                                "UPDATING DRAVIK USB - SN:\t",
                                                "UPDATING DRAVIK IN BL - SN:\t",
                                                "UPDATING SOLMERE - SN:\t",
                                                "UPDATING SOLMERE IN BL - SN:\t",
                                                "UPDATING WISPEN - SN:\t",
                                                "PREPPING DRAVIK - SN:\t",
                                                "REBOOTING DRAVIK - SN:\t",
                                                "PROGRAMMING: ",
                                                "ERROR: ",
                                                "dravik-fwupdate [--help | "};
    if (std::find(exact.begin(), exact.end(), line) != exact.end()) {
        return true;
    }
    if (starts_with(line, "PROGRESS: ") && line.back() == '%') {
        return all_digits(line.substr(10, line.size() - 11));
    }
    if (starts_with(line, "{\n") && line.back() == '}') {
        return true;
    }
    return std::any_of(heads.begin(), heads.end(),
                       [&](const std::string& head) { return starts_with(line, head); });
}

bool ends_run(const std::string& line) {
    return starts_with(line, "ERROR: ") && !starts_with(line, "ERROR: BAD PROVISIONING MAGIC: ");
}

// The lines a run prints while it writes a unit: from the erase until the reset is answered.
bool write_line(const std::string& line) {
    return starts_with(line, "PROGRAMMING: ") || starts_with(line, "PROGRESS: ") ||
           line == "RESETTING";
}

// The lines that end a command by serial number that found nothing to do: a normal end.
bool not_found_line(const std::string& line) {
    return starts_with(line, "ERROR: NO UNIT NEEDING UPDATE FOUND FOR SERIAL NUMBER \"") ||
           starts_with(line, "ERROR: NO UNIT NEEDING PREP FOUND FOR SERIAL NUMBER \"") ||
           starts_with(line, "ERROR: NO REBOOTABLE UNIT FOUND FOR SERIAL NUMBER \"");
}

// What the desk had been sent before a run.
struct Before {
    std::map<std::string, std::size_t> requests;  // by bootloader port
    std::vector<std::size_t> received;            // by unit
    std::size_t hid_calls;
    double slept;
};

Before before_run(sim::Desk& desk, const platform::VirtualClock& clock) {
    Before before{{}, {}, desk.hid.calls().size(), clock.slept()};
    for (const std::string& device : desk.boot.devices()) {
        before.requests[device] = desk.boot.requests(device).size();
    }
    for (std::size_t life = 0; life < desk.lives(); ++life) {
        before.received.push_back(desk.received(life).size());
    }
    return before;
}

std::vector<std::string> args_of(const std::string& command, const std::string& serial) {
    if (command == "--update-by-serial" || command == "--prep-by-serial" ||
        command == "--reboot-by-serial") {
        return {command, serial};
    }
    return {command};
}

void log_run(const std::vector<std::string>& args, const testsupport::RunResult& result) {
    RC_LOG() << "$ dravik-fwupdate";
    for (const std::string& arg : args) {
        RC_LOG() << " " << arg;
    }
    RC_LOG() << "\n";
    for (const std::string& line : result.lines) {
        RC_LOG() << "    " << line << "\n";
    }
    RC_LOG() << "    (exit status " << result.status << ")\n";
}

// Checks every promise about one run that has just ended. `link_failed`: a fault was put on the
// bootloaders' link. `cut_at`: the caller closed its end of standard output before that line
// (from 0), and the lines from it on reached nobody.
void check_run(Soak& soak, const std::vector<std::string>& args, const testsupport::RunResult& r,
               const Before& before, bool link_failed, std::optional<std::size_t> cut_at) {
    sim::Desk& desk = soak.run.desk;
    RC_ASSERT(r.status == 0 || r.status == 255);
    for (const std::string& line : r.lines) {
        RC_ASSERT(contract_line(line));
    }
    const auto enders = std::count_if(r.lines.begin(), r.lines.end(), ends_run);
    RC_ASSERT(enders <= 1);
    if (enders == 1) {
        RC_ASSERT(ends_run(r.lines.back()));
    }
    // A line of a unit's write that reached nobody ends the run, with status 255, at the first
    // line after that write: the unit is finished, and nothing more is done.
    std::optional<std::size_t> dropped;
    for (std::size_t i = cut_at.value_or(r.lines.size()); i < r.lines.size() && !dropped; ++i) {
        if (write_line(r.lines[i])) {
            dropped = i;
        }
    }
    if (dropped) {
        std::size_t after = *dropped;
        while (after < r.lines.size() && write_line(r.lines[after])) {
            ++after;
        }
        RC_ASSERT(after + 1 == r.lines.size());
        RC_ASSERT(r.status == 255);
    } else {
        // 255 exactly when the run ends on its one "ERROR: " line, unless that line says only
        // that nothing matched the serial.
        const bool failed =
            !r.lines.empty() && ends_run(r.lines.back()) && !not_found_line(r.lines.back());
        RC_ASSERT(r.status == (failed ? 255 : 0));
    }
    // No port opened while the run still held it open, and none left open.
    for (const auto& [device, times] : soak.openings.reopened()) {
        RC_LOG() << device << " opened again while open, " << times << " times\n";
    }
    RC_ASSERT(soak.openings.reopened().empty());
    RC_ASSERT(soak.openings.open_now().empty());
    soak.openings.clear();
    RC_ASSERT(desk.hid.open_handles() == 0U);
    RC_ASSERT(desk.hid.unfreed_enumerations() == 0U);
    for (const auto& port : desk.boot.listed_ports()) {
        RC_ASSERT(!desk.boot.exclusive(port.device));
    }

    // Who was sent anything beyond a query, on either link: units by serial, as the program
    // shows them (an unwritten serial attribute reads "Not Provisioned").
    std::vector<std::string> touched;
    std::size_t reboots = 0;
    for (std::size_t life = 0; life < desk.lives(); ++life) {
        const auto received = desk.received(life);
        const std::size_t from = life < before.received.size() ? before.received[life] : 0;
        bool beyond_queries = false;
        for (std::size_t i = from; i < received.size(); ++i) {
            const Bytes& data = received[i].data;
            if (received[i].link == sim::Received::Link::hid) {
                reboots += data.at(1) == REBOOT_TO_BL_OPCODE ? 1 : 0;
                beyond_queries |= data.at(1) == REBOOT_TO_BL_OPCODE || data.at(1) == REBOOT_OPCODE;
            } else {
                beyond_queries |= data.size() < 2 || (data[0] | data[1] << 8) != INFO;
            }
        }
        if (beyond_queries) {
            touched.push_back(desk.serial_of(life).value_or("Not Provisioned"));
        }
    }
    std::size_t ports = 0;
    std::size_t unfinished = 0;
    for (const std::string& device : desk.boot.devices()) {
        const auto found = before.requests.find(device);
        const std::size_t from = found == before.requests.end() ? 0 : found->second;
        const sim::PortRecord record = desk.boot.record(device);
        ++ports;
        if (record.requests.size() <= from) {
            continue;
        }
        const auto all = codes(record);
        const std::vector<std::uint16_t> sent(all.begin() + static_cast<std::ptrdiff_t>(from),
                                              all.end());
        if (std::all_of(sent.begin(), sent.end(), [](auto code) { return code == INFO; })) {
            continue;
        }
        // MESSAGE_RESET only straight after an acknowledged MESSAGE_FW_END.
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i] == RESET) {
                RC_ASSERT(i > 0 && all[i - 1] == END && record.acknowledged[i - 1]);
            }
        }
        const bool began = std::find(sent.begin(), sent.end(), BEGIN) != sent.end();
        const bool reset = std::find(sent.begin(), sent.end(), RESET) != sent.end();
        unfinished += began && !reset ? 1 : 0;
        // A unit whose erase began is whole and reset at the end of the run, unless its link
        // failed: no signal and no caller that went away stops its write.
        if (began && !link_failed) {
            RC_ASSERT(record.programmed && record.reset);
        }
        // Only its own class's file, from its start.
        const bool dravik = desk.boot.unit(device).product_id == sim::DRAVIK_BL_PRODUCT_ID;
        const Bytes& own = dravik ? *desk.dravik_image : *desk.solmere_image;
        RC_ASSERT(record.image.size() <= own.size());
        RC_ASSERT(std::equal(record.image.begin(), record.image.end(), own.begin()));
        if (record.fw_end_header) {
            const std::string file = sim::firmware_file(dravik ? "dravik" : "solmere", 0);
            RC_ASSERT(*record.fw_end_header == file_bytes(file));
        }
    }
    const std::string& command = args.at(0);
    if (args.size() == 1 && command != "--update-all") {
        RC_ASSERT(touched.empty());
    } else if (args.size() == 2) {
        for (const std::string& serial : touched) {
            RC_ASSERT(serial == args[1]);
        }
    } else if (command == "--update-all") {
        for (const std::string& serial : touched) {
            const bool listed = std::any_of(r.lines.begin(), r.lines.end(), [&](const auto& l) {
                const std::string tail = " SN: " + serial;
                return starts_with(l, "FoundType: ") && l.size() > tail.size() &&
                       l.compare(l.size() - tail.size(), std::string::npos, tail) == 0;
            });
            RC_LOG() << "sent to " << serial << "\n";
            RC_ASSERT(listed);
        }
    }
    // After a failure nothing more: at most the unit in hand is left half written.
    RC_ASSERT(unfinished <= 1U);
    // The waits the program may take: 2 s after each reboot command, 22 s of retries for each
    // opening of a port (the scan's, each search's and each programming's), and the read time-out
    // of each HID exchange.
    const auto exchanges = static_cast<double>(std::count_if(
        desk.hid.calls().begin() + static_cast<std::ptrdiff_t>(before.hid_calls),
        desk.hid.calls().end(),
        [](const sim::HidCall& call) { return call.kind == sim::HidCallKind::Send; }));
    const auto updates = static_cast<double>(std::count_if(
        r.lines.begin(), r.lines.end(), [](const auto& l) { return starts_with(l, "UPDATING "); }));
    const double bound = 2.0 * static_cast<double>(reboots) + 60.0 * exchanges +
                         22.0 * (static_cast<double>(ports) * (updates + 1.0) + updates);
    // The sleeps are summed in floating point (many 0.01 s pauses among them): a difference of
    // exactly the bound may come out a rounding error above it.
    RC_ASSERT(soak.run.clock.slept() - before.slept <= bound + 1e-6);
}

// ---------------------------------------------------------------------------------------------
// Steps

struct Model {
    DeskPlan desk;
};

const std::vector<std::string> COMMANDS{
    "--show-all-devices", "--check-for-updates", "--update-all", "--update-by-serial",
    "--prep-by-serial",   "--reboot-by-serial",  "--help",       "--update"};

enum class HidFaultKind { none, refuse_open, fail_sends, failing_reads, silent, garbage };
enum class RunEvent {
    none,
    boot_fault,   // a bootloader fault, on every bootloader, at one message
    power_lost,   // a bootloader loses power at one message, then comes back
    hid_fault,    // a HID fault on one running unit
    reboot_lost,  // one running unit loses the command into its bootloader
    late_port,    // the next bootloader port appears after the run's listings
    port_held,    // every bootloader port is held by another program for a while
    link_down,    // every dongle's radio link is down for the run
    unplugged,    // one running unit's cable is pulled at one of its requests
    interrupted,  // the run is sent a signal that would end it, at a line of a unit's write
    caller_gone,  // the caller closes its end of standard output at a line
};

// The signals that would end a run, by the names its line gives them.
struct SignalCase {
    int number;
    const char* name;
};
const std::array<SignalCase, 3> ENDING_SIGNALS{
    {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}};

volatile std::sig_atomic_t unheld_signal = 0;

extern "C" void note_unheld_signal(int number) {
    unheld_signal = number;
}

// Stands for the end a signal would bring while the run does not hold it: the soak goes on, and
// knows.
class SignalProbe {
public:
    explicit SignalProbe(int number) : number_(number) {
        unheld_signal = 0;
        struct sigaction note {};
        note.sa_handler = note_unheld_signal;
        sigemptyset(&note.sa_mask);
        ::sigaction(number_, &note, &previous_);
    }
    ~SignalProbe() { ::sigaction(number_, &previous_, nullptr); }
    SignalProbe(const SignalProbe&) = delete;
    SignalProbe& operator=(const SignalProbe&) = delete;

private:
    int number_;
    struct sigaction previous_ {};
};

// A caller that closed its end of the pipe and left SIGPIPE ignored, as many a calling program
// does: a line that cannot be written outside a unit's write is then lost, not the run's end.
class GoneCaller {
public:
    GoneCaller() { ::signal(SIGPIPE, SIG_IGN); }
    void close() { pipe_.close_reader(); }

private:
    StdoutPipe pipe_;  // puts SIGPIPE back to its default when it goes
};

const char* hid_fault_name(HidFaultKind kind) {
    switch (kind) {
        case HidFaultKind::none:
            return "none";
        case HidFaultKind::refuse_open:
            return "refuses to open";
        case HidFaultKind::fail_sends:
            return "fails every send";
        case HidFaultKind::failing_reads:
            return "fails two reads";
        case HidFaultKind::silent:
            return "never answers";
        case HidFaultKind::garbage:
            return "answers garbage";
    }
    return "?";
}

const char* code_name(std::uint16_t code) {
    switch (code) {
        case INFO:
            return "INFO";
        case BEGIN:
            return "FW_BEGIN";
        case DATA:
            return "FW_DATA";
        case END:
            return "FW_END";
        case RESET:
            return "RESET";
        default:
            return "?";
    }
}

// ---------------------------------------------------------------------------------------------
// What a run should say and do, worked out from the desk's units alone

constexpr std::uint32_t MIN_HW_ID = 66;
const std::vector<std::string> TYPE_NAMES{"Dravik BL",  "Solmere BL",  "Dravik USB", "Dravik BLE",
                                          "Dravik ESB", "Solmere USB", "Wispen USB"};
const std::string USAGE_LINE =
    "dravik-fwupdate [--help | --check-for-updates | --update-all  | --update-by-serial SERNUM | "
    "--prep-by-serial SERNUM | --reboot-by-serial SERNUM | --show-all-devices]";
const std::string BAD_RECORD_HEAD = "ERROR: BAD PROVISIONING MAGIC: ";

// A unit as a listing shows it.
struct Shown {
    int type;
    std::string serial;  // every unit of the desk gives a text, "Not Provisioned" at least
    std::uint32_t hardware_id;
    std::uint32_t current_ts;
    std::uint32_t update_ts;
};

struct DeskScan {
    std::vector<Shown> units;
    std::size_t bad_records = 0;  // bootloaders whose provisioning record is bad: a line each
};

std::size_t vendor_interfaces(const sim::HidUnit& unit) {
    return static_cast<std::size_t>(
        std::count_if(unit.usage_pages.begin(), unit.usage_pages.end(),
                      [](std::uint16_t page) { return page >= 0xFF00; }));
}

std::string boot_serial(const sim::BootUnit& unit) {
    return {unit.unit.begin(), std::find(unit.unit.begin(), unit.unit.end(), 0)};
}

// What one scan of the desk lists, in the order a scan finds units: bootloaders in port order,
// Draviks over USB, then over Bluetooth LE, the Draviks on the dongles' radio links (the Solmere
// dongles' first), then the Solmere and the Wispen dongles, each serial once per model.
DeskScan scan_of(sim::Desk& desk, std::uint32_t dravik_ts, std::uint32_t solmere_ts,
                 bool updateable_only) {
    DeskScan scan;
    const auto list = [&](int type, const std::string& serial, const sim::DravikIdentity& unit,
                          std::uint32_t update_ts) {
        if (unit.build_timestamp != update_ts && unit.hw_id >= MIN_HW_ID) {
            scan.units.push_back({type, serial, unit.hw_id, unit.build_timestamp, update_ts});
        }
    };
    for (const sim::ListedPort& port : desk.boot.listed_ports()) {
        const bool dravik = port.usb && port.usb->product_id == sim::DRAVIK_BL_PRODUCT_ID;
        const bool solmere = port.usb && port.usb->product_id == sim::SOLMERE_BL_PRODUCT_ID;
        if (!port.usb || port.usb->vendor_id != sim::USB_VENDOR_ID || !(dravik || solmere)) {
            continue;
        }
        const sim::BootUnit unit = desk.boot.unit(port.device);
        if (unit.magic != bootlink::PROVISIONING_MAGIC) {
            ++scan.bad_records;
        } else if (unit.hwid >= MIN_HW_ID) {
            scan.units.push_back(
                {dravik ? 0 : 1, boot_serial(unit), unit.hwid, 0, dravik ? dravik_ts : solmere_ts});
        }
    }
    const auto attached = [&](std::uint16_t product_id) {
        std::vector<const sim::HidUnit*> units;
        for (std::size_t i = 0; i < desk.hid.size(); ++i) {
            if (desk.hid.attached(i) && desk.hid.unit(i).product_id == product_id) {
                for (std::size_t n = vendor_interfaces(desk.hid.unit(i)); n > 0; --n) {
                    units.push_back(&desk.hid.unit(i));
                }
            }
        }
        return units;
    };
    const auto serial_text = [](const sim::DravikIdentity& unit) {
        return unit.serial.value_or("Not Provisioned");
    };
    for (const auto& [product_id, type] :
         {std::pair{sim::PID_DRAVIK_USB, 2}, std::pair{sim::PID_DRAVIK_BLE, 3}}) {
        if (type == 3 && updateable_only) {
            continue;
        }
        for (const sim::HidUnit* unit : attached(product_id)) {
            list(type, serial_text(unit->own), unit->own, dravik_ts);
        }
    }
    if (!updateable_only) {
        for (const std::uint16_t product_id : {sim::PID_SOLMERE, sim::PID_WISPEN}) {
            for (const sim::HidUnit* dongle : attached(product_id)) {
                if (dongle->linked) {
                    list(4, serial_text(*dongle->linked), *dongle->linked, dravik_ts);
                }
            }
        }
    }
    for (const auto& [product_id, type] :
         {std::pair{sim::PID_SOLMERE, 5}, std::pair{sim::PID_WISPEN, 6}}) {
        std::set<std::string> seen;
        for (const sim::HidUnit* dongle : attached(product_id)) {
            if (seen.insert(serial_text(dongle->own)).second) {
                list(type, serial_text(dongle->own), dongle->own, solmere_ts);
            }
        }
    }
    return scan;
}

std::string hex_text(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// The report as the listing commands print it.
std::string report_text(const std::vector<Shown>& units) {
    std::string text = "{\n    \"version\": \"1.3\",\n    \"updates_available\": ";
    if (units.empty()) {
        text += "[]\n}";
        return text;
    }
    text += "[\n";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Shown& unit = units[i];
        const auto type = static_cast<std::size_t>(unit.type);
        text += "        {\n";
        text += "            \"type\": " + std::to_string(unit.type) + ",\n";
        text += "            \"Name\": " + quoted(TYPE_NAMES.at(type)) + ",\n";
        text += "            \"hardware_id\": " + std::to_string(unit.hardware_id) + ",\n";
        text += "            \"serial_number\": " + quoted(unit.serial) + ",\n";
        text += "            \"current_ts\": " + quoted(hex_text(unit.current_ts)) + ",\n";
        text += "            \"update_ts\": " + quoted(hex_text(unit.update_ts)) + "\n";
        text += i + 1 < units.size() ? "        },\n" : "        }\n";
    }
    text += "    ]\n}";
    return text;
}

// What a run without a fault says, and what it does to the units.
struct Expected {
    std::size_t bad_records = 0;     // the scan's lines for bad provisioning records come first
    std::vector<std::string> lines;  // then exactly these; for updates, only the "Found" lines
    bool updates = false;            // the "Found" lines of units updated, each to its "SUCCESS"
    // Prep: each unit found goes into its bootloader and presents a port with its serial.
    // Reboot: each is told to restart, and stays as it was.
    std::size_t prepped = 0;
    std::size_t restarted = 0;
    std::string serial;
};

bool is_update(const std::string& command) {
    return command == "--update-all" || command == "--update-by-serial";
}

// No value when the desk is one the run cannot serve: an update of a unit that gives no serial,
// or whose serial another unit on the desk shares, is refused or may reach the other unit.
std::optional<Expected> expected_run(sim::Desk& desk, const std::vector<std::string>& args) {
    const std::string& command = args.at(0);
    Expected expected;
    if (std::find(COMMANDS.begin(), COMMANDS.end(), command) == COMMANDS.end() ||
        command == "--help" || command == "--update") {
        expected.lines = {USAGE_LINE};
        return expected;
    }
    const bool listing = command == "--show-all-devices" || command == "--prep-by-serial" ||
                         command == "--reboot-by-serial";
    const DeskScan scan =
        scan_of(desk, listing ? 0 : DRAVIK_TS, listing ? 0 : SOLMERE_TS, is_update(command));
    expected.bad_records = scan.bad_records;
    if (command == "--show-all-devices" || command == "--check-for-updates") {
        expected.lines = {report_text(scan.units)};
        return expected;
    }
    const bool by_serial = args.size() == 2;
    expected.serial = by_serial ? args[1] : "";
    const auto picked = [&](const Shown& unit) {
        if (by_serial && unit.serial != expected.serial) {
            return false;
        }
        return is_update(command) || unit.type == 2 || unit.type == 3 || unit.type == 4;
    };
    std::vector<Shown> units;
    std::copy_if(scan.units.begin(), scan.units.end(), std::back_inserter(units), picked);
    if (units.empty() && by_serial) {
        const std::string what = command == "--update-by-serial" ? "NO UNIT NEEDING UPDATE"
                                 : command == "--prep-by-serial" ? "NO UNIT NEEDING PREP"
                                                                 : "NO REBOOTABLE UNIT";
        expected.lines = {"ERROR: " + what + " FOUND FOR SERIAL NUMBER " + quoted(args[1])};
        return expected;
    }
    if (is_update(command)) {
        std::map<std::string, int> sharing;
        for (std::size_t i = 0; i < desk.hid.size(); ++i) {
            const sim::HidUnit& unit = desk.hid.unit(i);
            if (desk.hid.attached(i)) {
                sharing[unit.own.serial.value_or("")] += 1;
                if (unit.linked) {
                    sharing[unit.linked->serial.value_or("")] += 1;
                }
            }
        }
        for (const auto& port : desk.boot.listed_ports()) {
            if (port.usb && port.usb->vendor_id == sim::USB_VENDOR_ID &&
                (port.usb->product_id == sim::DRAVIK_BL_PRODUCT_ID ||
                 port.usb->product_id == sim::SOLMERE_BL_PRODUCT_ID)) {
                sharing[boot_serial(desk.boot.unit(port.device))] += 1;
            }
        }
        for (const Shown& unit : units) {
            if (unit.serial == "Not Provisioned" || sharing[unit.serial] > 1) {
                return std::nullopt;
            }
        }
        expected.updates = !units.empty();
    }
    for (const Shown& unit : units) {
        const std::string name = TYPE_NAMES.at(static_cast<std::size_t>(unit.type));
        if (!by_serial) {
            expected.lines.push_back("FoundType: " + name + " SN: " + unit.serial);
            continue;
        }
        expected.lines.push_back("Found Type: " + name + " SN: " + expected.serial);
        if (command == "--prep-by-serial" || command == "--reboot-by-serial") {
            const bool prep = command == "--prep-by-serial";
            expected.lines.push_back(
                (prep ? "PREPPING DRAVIK - SN:\t" : "REBOOTING DRAVIK - SN:\t") + expected.serial);
            expected.lines.emplace_back("SUCCESS");
            (prep ? expected.prepped : expected.restarted) += 1;
        }
    }
    return expected;
}

// The desk as a run without a fault should find it changed.
struct DeskBefore {
    std::set<std::string> bootloaders;
    std::size_t commands;
    std::vector<std::optional<std::uint32_t>> builds;  // by HID index; no value: not attached
};

DeskBefore desk_before(sim::Desk& desk) {
    DeskBefore before{{}, desk.hid.commands().size(), {}};
    for (const auto& [device, unit] : desk.bootloaders()) {
        before.bootloaders.insert(device);
    }
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        before.builds.push_back(desk.hid.attached(i)
                                    ? std::optional(desk.hid.unit(i).own.build_timestamp)
                                    : std::nullopt);
    }
    return before;
}

// A run without a fault on a desk it can serve says what the desk holds, and succeeds.
void check_against_desk(sim::Desk& desk, const testsupport::RunResult& r, const Expected& expected,
                        const DeskBefore& before) {
    RC_ASSERT(r.status == 0);
    RC_ASSERT(r.lines.size() >= expected.bad_records);
    for (std::size_t i = 0; i < expected.bad_records; ++i) {
        RC_ASSERT(starts_with(r.lines[i], BAD_RECORD_HEAD));
    }
    const std::vector<std::string> rest(
        r.lines.begin() + static_cast<std::ptrdiff_t>(expected.bad_records), r.lines.end());
    if (!expected.updates) {
        RC_ASSERT(rest == expected.lines);
    } else {
        std::vector<std::string> found;
        std::copy_if(rest.begin(), rest.end(), std::back_inserter(found), [](const auto& line) {
            return starts_with(line, "FoundType: ") || starts_with(line, "Found Type: ");
        });
        RC_ASSERT(found == expected.lines);
        RC_ASSERT(rest.back() == "SUCCESS");
    }
    std::vector<std::string> appeared;
    for (const auto& [device, unit] : desk.bootloaders()) {
        if (before.bootloaders.count(device) == 0) {
            appeared.push_back(unit.own.serial.value_or(""));
        }
    }
    if (expected.updates) {
        return;  // the units updated went through their bootloaders and left them again
    }
    // A prep leaves each unit it found waiting in its bootloader; a reboot restarts the unit on
    // the build it runs, and nothing else moves.
    RC_ASSERT(appeared == std::vector<std::string>(expected.prepped, expected.serial));
    std::size_t restarts = 0;
    for (std::size_t i = before.commands; i < desk.hid.commands().size(); ++i) {
        restarts += desk.hid.commands()[i].kind == sim::RebootKind::Restart ? 1 : 0;
    }
    RC_ASSERT(restarts == expected.restarted);
    if (expected.prepped == 0) {
        for (std::size_t i = 0; i < before.builds.size(); ++i) {
            const auto now = desk.hid.attached(i)
                                 ? std::optional(desk.hid.unit(i).own.build_timestamp)
                                 : std::nullopt;
            RC_ASSERT(now == before.builds[i]);
        }
    }
}

// A signal that came while a unit was written ended the run once the unit was reset, with its one
// line; `signal`: the signal's name, or none when the run wrote no such line.
void check_interrupted(const testsupport::RunResult& r, const char* signal) {
    RC_ASSERT(unheld_signal == 0);
    if (signal == nullptr) {
        return;
    }
    RC_ASSERT(r.status == 255);
    RC_ASSERT(!r.lines.empty());
    RC_ASSERT(r.lines.back() == std::string("ERROR: Interrupted by ") + signal);
}

// One run of the program, with what goes wrong during it.
struct Run final : rc::state::Command<Model, Soak> {
    std::string command = *rc::gen::elementOf(COMMANDS);
    std::string serial = *rc::gen::oneOf(rc::gen::map(rc::gen::inRange(1, 9), serial_of),
                                         rc::gen::map(rc::gen::inRange(1, 9), linked_serial_of),
                                         rc::gen::just(std::string("None")));
    RunEvent event = *rc::gen::element(
        RunEvent::none, RunEvent::boot_fault, RunEvent::power_lost, RunEvent::hid_fault,
        RunEvent::reboot_lost, RunEvent::late_port, RunEvent::port_held, RunEvent::link_down,
        RunEvent::unplugged, RunEvent::interrupted, RunEvent::caller_gone);
    std::uint16_t code = *rc::gen::element(INFO, BEGIN, DATA, END, RESET);
    int nth = *rc::gen::inRange(1, 4);
    std::size_t reply = *rc::gen::inRange<std::size_t>(0, sim::REPLY_KINDS.size());
    HidFaultKind hid_fault =
        *rc::gen::element(HidFaultKind::refuse_open, HidFaultKind::fail_sends,
                          HidFaultKind::failing_reads, HidFaultKind::silent, HidFaultKind::garbage);
    std::size_t which = *rc::gen::inRange<std::size_t>(0, 8);
    // A port held for longer than the program's 22 s of retries cannot be opened in the run.
    int held_seconds = 2 * *rc::gen::inRange(1, 13);
    int request = *rc::gen::inRange(1, 9);
    SignalCase signal = ENDING_SIGNALS.at(*rc::gen::inRange<std::size_t>(0, ENDING_SIGNALS.size()));
    // Interrupted: at this line of a unit's write; the caller gone: before this line of the run.
    std::size_t cut_line = *rc::gen::inRange<std::size_t>(1, 12);

    [[nodiscard]] std::vector<std::string> args() const { return args_of(command, serial); }

    void apply(Model& /*model*/) const override {}

    void run(const Model& /*model*/, Soak& soak) const override {
        sim::Desk& desk = soak.run.desk;
        std::vector<std::size_t> running;
        for (std::size_t i = 0; i < desk.hid.size(); ++i) {
            if (desk.hid.attached(i)) {
                running.push_back(i);
            }
        }
        std::vector<std::size_t> faulted;
        const auto one_running = [&]() -> std::optional<std::size_t> {
            if (running.empty()) {
                return std::nullopt;
            }
            return running[which % running.size()];
        };
        switch (event) {
            case RunEvent::none:
                break;
            case RunEvent::boot_fault:
                soak.boot_fault = sim::Fault{code, nth, sim::REPLY_KINDS.at(reply).reply};
                break;
            case RunEvent::power_lost:
                soak.boot_fault = sim::Fault{code, nth, sim::Reply::hang_up};
                break;
            case RunEvent::hid_fault:
                if (const auto unit = one_running()) {
                    auto& faults = desk.hid.unit(*unit).faults;
                    faults.refuse_open = hid_fault == HidFaultKind::refuse_open;
                    faults.fail_sends = hid_fault == HidFaultKind::fail_sends;
                    faults.failing_reads = hid_fault == HidFaultKind::failing_reads ? 2 : 0;
                    faults.silent = hid_fault == HidFaultKind::silent;
                    faults.garbage = hid_fault == HidFaultKind::garbage;
                    faulted.push_back(*unit);
                }
                break;
            case RunEvent::reboot_lost:
                if (const auto unit = one_running()) {
                    desk.hid.unit(*unit).faults.loses_reboot_to_bl = true;
                    faulted.push_back(*unit);
                }
                break;
            case RunEvent::late_port:
                desk.hold_back_next_port();
                break;
            case RunEvent::port_held:
                soak.hold_seconds = held_seconds;
                break;
            case RunEvent::link_down:
                for (const std::size_t unit : running) {
                    desk.hid.unit(unit).faults.fail_dravik_queries = true;
                    faulted.push_back(unit);
                }
                break;
            case RunEvent::unplugged:
                if (const auto unit = one_running()) {
                    desk.hid.unit(*unit).faults.unplugged_at_send = request;
                    faulted.push_back(*unit);
                }
                break;
            case RunEvent::interrupted:
            case RunEvent::caller_gone:
                break;
        }
        soak.armed.clear();
        soak.arm_new_ports();

        // A run without a fault is judged against the desk's own units. It reads the bootloaders
        // with the normal patience, so that a busy machine cannot add a fault to it.
        std::optional<Expected> expected;
        std::optional<platform::ScopedReadTimeout> patient;
        const DeskBefore desk_was = desk_before(desk);
        if (event == RunEvent::none) {
            expected = expected_run(desk, args());
            patient.emplace(30.0);
        }
        std::optional<SignalProbe> probe;
        std::optional<GoneCaller> caller;
        std::size_t given = 0;
        if (event == RunEvent::interrupted) {
            probe.emplace(signal.number);
            soak.run.on_line = [&](const std::string& line) {
                if (write_line(line) && ++given == cut_line) {
                    ::raise(signal.number);
                }
            };
        } else if (event == RunEvent::caller_gone) {
            caller.emplace();
            soak.run.on_line = [&](const std::string& line) {
                if (++given == cut_line) {
                    caller->close();
                }
                platform::write_to_standard_output(line + "\n");
            };
        }
        const Before before = before_run(desk, soak.run.clock);
        const auto result = soak.program(args(), probe || caller);
        soak.run.on_line = nullptr;
        caller.reset();
        probe.reset();
        patient.reset();
        log_run(args(), result);
        const bool link_failed = event == RunEvent::boot_fault || event == RunEvent::power_lost;
        std::optional<std::size_t> cut_at;
        if (event == RunEvent::caller_gone && cut_line <= result.lines.size()) {
            cut_at = cut_line - 1;
        }
        check_run(soak, args(), result, before, link_failed, cut_at);
        if (expected) {
            check_against_desk(desk, result, *expected, desk_was);
        }
        if (event == RunEvent::interrupted) {
            check_interrupted(result, given >= cut_line ? signal.name : nullptr);
        }

        // Whatever went wrong goes away again: the faults end, held ports are let go, and a unit
        // that lost power or whose cable was pulled is plugged back.
        std::vector<std::string> hung;
        for (const std::string& device : soak.armed) {
            desk.boot.clear_faults(device);
            if (event == RunEvent::power_lost && desk.bootloaders().count(device) != 0 &&
                desk.boot.record(device).hung_up) {
                hung.push_back(device);
            }
        }
        soak.boot_fault.reset();
        soak.hold_seconds.reset();
        soak.release_ports(true);
        for (const std::size_t unit : faulted) {
            desk.hid.unit(unit).faults = sim::HidFaults{};
            if (desk.hid.pulled(unit) && !desk.hid.attached(unit)) {
                desk.power_cycle_running(unit);
            }
        }
        desk.restart_reset_units();
        for (const std::string& device : hung) {
            if (desk.bootloaders().count(device) != 0) {
                desk.power_cycle_bootloader(device);
            }
        }
        RC_ASSERT(desk.foreign().empty());
    }

    void show(std::ostream& os) const override {
        os << "run";
        for (const std::string& arg : args()) {
            os << " " << arg;
        }
        switch (event) {
            case RunEvent::none:
                break;
            case RunEvent::boot_fault:
                os << "  [bootloaders answer " << sim::REPLY_KINDS.at(reply).name << " to "
                   << code_name(code) << " #" << nth << "]";
                break;
            case RunEvent::power_lost:
                os << "  [bootloaders lose power at " << code_name(code) << " #" << nth << "]";
                break;
            case RunEvent::hid_fault:
                os << "  [running unit " << which << " " << hid_fault_name(hid_fault) << "]";
                break;
            case RunEvent::reboot_lost:
                os << "  [running unit " << which << " loses the command into its bootloader]";
                break;
            case RunEvent::late_port:
                os << "  [the next bootloader port appears after the listing]";
                break;
            case RunEvent::port_held:
                os << "  [bootloader ports held by another program for " << held_seconds
                   << " s once they appear]";
                break;
            case RunEvent::unplugged:
                os << "  [running unit " << which << " unplugged at its request #" << request
                   << "]";
                break;
            case RunEvent::link_down:
                os << "  [dongles' radio links down]";
                break;
            case RunEvent::interrupted:
                os << "  [" << signal.name << " at write line " << cut_line << "]";
                break;
            case RunEvent::caller_gone:
                os << "  [the caller closes standard output before line " << cut_line << "]";
                break;
        }
    }
};

enum class Physical { power_cycle_running, power_cycle_bootloader, move_to_usb };

// Something done to the desk between runs.
struct Event final : rc::state::Command<Model, Soak> {
    Physical what = *rc::gen::element(Physical::power_cycle_running,
                                      Physical::power_cycle_bootloader, Physical::move_to_usb);
    std::size_t which = *rc::gen::inRange<std::size_t>(0, 8);

    void apply(Model& /*model*/) const override {}

    void run(const Model& /*model*/, Soak& soak) const override {
        sim::Desk& desk = soak.run.desk;
        if (what == Physical::power_cycle_bootloader) {
            if (desk.bootloaders().empty()) {
                return;
            }
            auto at = desk.bootloaders().begin();
            std::advance(at, static_cast<std::ptrdiff_t>(which % desk.bootloaders().size()));
            desk.power_cycle_bootloader(at->first);
            RC_ASSERT(desk.foreign().empty());
            return;
        }
        std::vector<std::size_t> running;
        for (std::size_t i = 0; i < desk.hid.size(); ++i) {
            if (desk.hid.attached(i)) {
                running.push_back(i);
            }
        }
        if (running.empty()) {
            return;
        }
        const std::size_t unit = running[which % running.size()];
        if (what == Physical::power_cycle_running) {
            desk.power_cycle_running(unit);
        } else {
            desk.move_to_usb(unit);
        }
    }

    void show(std::ostream& os) const override {
        switch (what) {
            case Physical::power_cycle_running:
                os << "unplug and plug back running unit " << which;
                break;
            case Physical::power_cycle_bootloader:
                os << "unplug and plug back bootloader " << which;
                break;
            case Physical::move_to_usb:
                os << "move running unit " << which << " to USB (off its dongle or BLE)";
                break;
        }
    }
};

// The clean update after the sequence, by the program's --update-all or by one run of the
// station: it ends well, and every unit that can be told apart from the others runs the
// configured build. Returns whether some units share a serial.
bool final_update(Soak& soak, bool by_station) {
    sim::Desk& desk = soak.run.desk;
    if (by_station) {
        ++soak.runs;
        const auto update = soak.run.run_station({"--once", "--json"});
        log_run({"(station) --once --json"}, update);
        RC_ASSERT(update.status == 0);
    } else {
        const Before before = before_run(desk, soak.run.clock);
        const auto update = soak.program({"--update-all"});
        log_run({"--update-all"}, update);
        check_run(soak, {"--update-all"}, update, before, false, std::nullopt);
        RC_ASSERT(update.status == 0);
    }
    desk.restart_reset_units();
    RC_ASSERT(desk.foreign().empty());
    RC_ASSERT(desk.bootloaders().empty());
    // Units that share a serial with another cannot be told apart by any command: the scan may
    // list them as one. They must not be stranded, but need not all be brought up to date.
    std::map<std::optional<std::string>, int> serials;
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        serials[desk.hid.unit(i).own.serial] += desk.hid.attached(i) ? 1 : 0;
    }
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        if (!desk.hid.attached(i) || serials[desk.hid.unit(i).own.serial] > 1) {
            continue;
        }
        const sim::HidUnit& unit = desk.hid.unit(i);
        const bool dravik =
            unit.product_id == sim::PID_DRAVIK_USB || unit.product_id == sim::PID_DRAVIK_BLE;
        RC_ASSERT(unit.own.build_timestamp == (dravik ? DRAVIK_TS : SOLMERE_TS));
    }
    return std::any_of(serials.begin(), serials.end(),
                       [](const auto& serial) { return serial.second > 1; });
}

// After the sequence: every fault gone, every Dravik on USB, the units that cannot be updated by
// design unplugged. One --update-all, or one run of the station, then brings every unit to the
// configured build.
void check_no_unit_stranded(Soak& soak) {
    sim::Desk& desk = soak.run.desk;
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        if (desk.hid.attached(i)) {
            desk.move_to_usb(i);
        }
    }
    desk.move_waiting_links_to_usb();
    // A running unit that shares its serial with another unit cannot be told apart from it: a
    // command for the one may reach the other. It is unplugged; units in their bootloader stay.
    std::map<std::optional<std::string>, int> sharing;
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        sharing[desk.hid.unit(i).own.serial] += desk.hid.attached(i) ? 1 : 0;
    }
    for (const auto& [device, unit] : desk.bootloaders()) {
        sharing[unit.own.serial] += 1;
    }
    for (std::size_t i = 0; i < desk.hid.size(); ++i) {
        const auto& serial = desk.hid.unit(i).own.serial;
        if (desk.hid.attached(i) &&
            (!serial || serial == "Not Provisioned" || sharing[serial] > 1)) {
            desk.hid.unplug(i);
        }
    }
    std::vector<std::string> unplug;
    for (const auto& [device, unit] : desk.bootloaders()) {
        // A unit that gives no serial is never sent into its bootloader: there, it is stranded.
        RC_ASSERT(unit.own.serial.has_value());
        if (desk.boot.unit(device).magic != bootlink::PROVISIONING_MAGIC) {
            unplug.push_back(device);
        }
    }
    for (const std::string& device : unplug) {
        desk.unplug_bootloader(device);
    }
    const platform::ScopedReadTimeout patient(30.0);
    const bool shared = final_update(soak, *rc::gen::arbitrary<bool>());
    const auto check = soak.program({"--check-for-updates"});
    log_run({"--check-for-updates"}, check);
    RC_ASSERT(check.status == 0);
    RC_ASSERT(check.lines.size() == 1U);
    if (!shared) {
        RC_ASSERT(check.lines[0].find("\"updates_available\": []") != std::string::npos);
    }
}

// Runs of the program so far, for scripts/soak's figures (SOAK_RUNS_FILE).
std::size_t& runs_so_far() {
    static std::size_t runs = 0;
    return runs;
}

void count_runs(std::size_t runs) {
    runs_so_far() += runs;
    if (const char* file = std::getenv("SOAK_RUNS_FILE")) {  // NOLINT(concurrency-mt-unsafe)
        std::ofstream(file) << runs_so_far() << "\n";
    }
}

RC_GTEST_PROP(Soak, NoSequenceOfFaultsStrandsAUnit, ()) {
    const DeskPlan plan = *gen_desk();
    // Read before the desk's scratch folder becomes the current one.
    const auto keep_folder = env_path("DRAVIK_SOAK_CAPTURE");
    Soak soak(plan);
    if (keep_folder) {
        soak.keep_runs_in(*keep_folder);
    }
    const KeepFailingRun keep(soak);
    rc::state::check(Model{plan}, soak, rc::state::gen::execOneOfWithArgs<Run, Run, Event>());
    check_no_unit_stranded(soak);
    count_runs(soak.runs);
}

}  // namespace

namespace {

// One --update-all on a desk of Draviks in their bootloader: how its port openings, the bytes
// sent to the ports and its virtual time grow with the desk. Prints the figures docs/figures.md
// gives.
TEST(Figures, OneUpdateAllGrowsWithTheDesk) {
    constexpr std::size_t IMAGE = 1000;
    for (const std::size_t units : {1U, 4U, 16U, 64U}) {
        testsupport::DeskRun run;
        run.firmware(DRAVIK_FILE, "dravik", IMAGE);
        for (std::size_t i = 0; i < units; ++i) {
            run.desk.add_bootloader(sim::dravik_bootloader("SN" + std::to_string(1000 + i)));
        }
        const auto result = run.run({"--update-all"});
        ASSERT_EQ(result.status, 0);
        std::size_t openings = 0;
        std::size_t bytes = 0;
        for (const std::string& device : run.desk.boot.devices()) {
            const sim::PortRecord record = run.desk.boot.record(device);
            for (const auto code : codes(record)) {
                openings += code == INFO || code == BEGIN ? 1 : 0;
            }
            for (const Bytes& request : record.requests) {
                bytes += request.size();
            }
        }
        // The scan asks every port once; each search asks the ports in listing order, where each
        // unit programmed before has left the listing with its reset, so the unit sought is the
        // first; and each programming opens its port once more.
        EXPECT_EQ(openings, 3 * units);
        // Two information queries, the erase, one chunk, the end with the file's header, the reset.
        EXPECT_EQ(bytes, units * (2 + 2 + 2 + (4 + IMAGE) + (2 + 32) + 2));
        EXPECT_DOUBLE_EQ(run.clock.slept(), 0.0);
        std::cout << units << " units: " << openings << " port openings, " << bytes
                  << " bytes of messages, " << run.clock.slept() << " s virtual time\n";
    }
}

}  // namespace

namespace {

// A failing case keeps its last run as a capture folder that replays as the run went; a passing
// case keeps nothing.
TEST(KeptCapture, AFailingCaseKeepsItsLastRunAsACaptureThatReplays) {
    namespace fs = std::filesystem;
    const sim::ScratchFolder out(sim::ScratchFolder::Enter::no);
    const DeskPlan plan{{UnitPlan{Kind::dravik_in_bl, 1, false, false, false},
                         UnitPlan{Kind::solmere, 2, false, true, true}}};
    for (const bool failing : {false, true}) {
        const fs::path folder = out.path() / (failing ? "soak-failing" : "soak-passing");
        try {
            Soak soak(plan);
            soak.keep_runs_in(folder);
            soak.keep_run.reset();  // whatever DRAVIK_SOAK_KEEP_RUN says
            const KeepFailingRun keep(soak);
            soak.program({"--check-for-updates"});
            soak.program({"--update-all"});
            if (failing) {
                throw std::runtime_error("the case fails");
            }
        } catch (const std::runtime_error&) {
        }
        if (!failing) {
            EXPECT_FALSE(fs::exists(folder));
            continue;
        }
        const fs::path capture = folder / "soak-failing.jsonl";
        ASSERT_TRUE(fs::exists(capture));
        EXPECT_TRUE(fs::exists(folder / DRAVIK_FILE));
        EXPECT_TRUE(fs::exists(folder / SOLMERE_FILE));
        const sim::ReplayReport report = sim::replay_file(capture, std::nullopt);
        EXPECT_EQ(report.status, sim::REPLAY_MATCHED);
        // The last run, not the first.
        EXPECT_NE(platform::read_whole_file(capture.string())->find("\"--update-all\""),
                  std::string::npos);
    }
}

}  // namespace

namespace {

// A port that another program holds for a while from the moment it appears: the program's retries
// open it once it is let go, within their 22 s; held longer, the update ends with an error and the
// unit waits in its bootloader.
TEST(HeldPorts, APortHeldForAWhileIsOpenedOnceLetGo) {
    const DeskPlan plan{{UnitPlan{Kind::dravik_usb, 1, false, false, false}}};
    for (const auto& [seconds, status] : {std::pair{4, 0}, std::pair{24, 255}}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        Soak soak(plan);
        soak.hold_seconds = seconds;
        const auto result = soak.program({"--update-by-serial", "SN01"});
        EXPECT_EQ(result.status, status);
        // The 2 s after the reboot command, then the retries until the port is let go or the
        // retries run out.
        EXPECT_GE(soak.run.clock.slept(), seconds);
    }
}

}  // namespace
