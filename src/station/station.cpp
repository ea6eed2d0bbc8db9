#include "station/station.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <variant>

#include "build/build_info.hpp"
#include "capture/sha256.hpp"
#include "firmware_set/check.hpp"
#include "frontend/commands.hpp"
#include "frontend/config.hpp"
#include "hidlink/device.hpp"
#include "hidlink/hidapi_table.hpp"
#include "inventory/scan.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/terminal_resize.hpp"
#include "platform/usb_path.hpp"
#include "platform/write_window.hpp"
#include "station/check_files.hpp"
#include "station/event_hub.hpp"
#include "station/events.hpp"
#include "station/http_server.hpp"
#include "station/output_queue.hpp"
#include "station/ports.hpp"
#include "station/records_link.hpp"
#include "station/slots.hpp"
#include "station/views.hpp"
#include "update/program.hpp"

namespace station {
namespace {

using inventory::EDeviceType;

// Looks for a unit's port that pass over the ports known to answer with another serial.
constexpr int HINTED_TRIES = 10;

// Who a look at the desk is among the owners of ports.
constexpr const char* LOOK_OWNER = "look";

// How long a port listing serves the workers. A worker that looks for a late port again lists
// anew each time, and so does each look.
constexpr double LISTING_REUSE_SECONDS = 0.25;
static_assert(LISTING_REUSE_SECONDS < PORT_RETRY_SECONDS && LISTING_REUSE_SECONDS < LOOK_SECONDS);

// The name a kind of interface goes by, from its product ID.
std::string kind_of_product(std::uint16_t product_id) {
    for (const auto& kind : inventory::UNIT_KINDS) {
        if (kind.product_id == product_id) {
            return std::string(kind.name);
        }
    }
    return "HID";
}

std::string firmware_name(inventory::Firmware firmware) {
    return firmware == inventory::Firmware::dravik ? "dravik" : "solmere";
}

// A unit by its firmware and serial, wherever it is plugged in.
std::string serial_key(EDeviceType type, const inventory::SerialNumber& serial) {
    return firmware_name(inventory::firmware_of(inventory::get_device_class(type))) + ":" +
           inventory::serial_text(serial);
}

// A unit is the same unit when it comes back with the same firmware at the same place, running
// or in its bootloader: its HID interface and its bootloader port are at one USB port path. Where
// no path can be read, it is the same unit when it comes back with the same serial.
std::string key_of(const inventory::UnitRecord& record) {
    if (record.usb_path) {
        return firmware_name(inventory::firmware_of(inventory::get_device_class(record.type))) +
               "@" + *record.usb_path;
    }
    return serial_key(record.type, record.serial_number);
}

// A worker's reports as its unit's events: the progress of its write. A port passed over on the
// way says nothing of this unit.
class WorkerReports final : public update::Receiver {
public:
    explicit WorkerReports(std::function<void(int)> on_progress)
        : on_progress_(std::move(on_progress)) {}
    void on_step(const update::StepReport& report) override {
        if (report.step == update::Step::progress) {
            on_progress_(report.percent);
        }
    }
    void on_note(const unit::Failure& /*note*/) override {}
    void on_failure(const unit::Failure& /*failure*/) override {}  // the unit's end says it

private:
    std::function<void(int)> on_progress_;
};

// A unit as the station keeps it between looks.
struct Tracked {
    Unit unit{};
    EDeviceType type = inventory::k_EDeviceType_Dravik_BL;
    inventory::SerialNumber serial{};
    UnitState state = UnitState::waiting;
    // Missing from a look since it failed, since it was found current, or since it came back
    // at the build after its write: plugged in again, it is tried again or recorded again.
    bool absent = false;
    // Updated, and seen running the build since: a unit that reboots after its write is missing
    // from a look or two without having been unplugged.
    bool back_at_build = false;
    // Units that the look listed under the one key: units that share a serial and whose place
    // cannot be read cannot be told apart, and are written one after another, as the program's
    // --update-all writes them.
    int copies = 1;
};

// A worker and whether it has ended, so that the station joins it without waiting.
struct Worker {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

// A firmware file as the station last read it: the file, or the failure that refused it, and the
// bytes that verdict is for.
struct LoadedFile {
    std::optional<std::string> content{};  // no value: the file could not be read
    // Shared with the workers writing from it: a new reading never takes it from under them.
    std::shared_ptr<const update::FirmwareFile> file{};
    std::string sha256{};
    unit::Failure refusal{};
};

// The image a unit was given, as its record names it.
struct Image {
    std::string file{};
    std::string sha256{};
};

// TERM=dumb takes no cursor movement; a terminal must hold the heading, a row and the counts.
bool table_fits() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") {
        return false;
    }
    const auto size = platform::terminal_size();
    return !size || (size->columns >= TABLE_MIN_WIDTH && size->rows >= TABLE_MIN_HEIGHT);
}

// What the operator is told of a unit that the station cannot reach to update.
std::string usb_only_reason(EDeviceType type) {
    return std::string("updated over USB only, not ") +
           (type == inventory::k_EDeviceType_Dravik_BLE ? "over Bluetooth LE"
                                                        : "on a dongle's radio link") +
           ": attach it by USB";
}

// "N current, " for the counts line, where units were found already at the build.
std::string current_count(const Tally& counts) {
    return counts.current > 0 ? std::to_string(counts.current) + " current, " : std::string();
}

std::string station_version() {
    std::string version(build::VERSION);
    if (!build::REVISION.empty()) {
        version += "+";
        version += build::REVISION;
    }
    return version;
}

class Station {
public:
    Station(const Options& options, const frontend::Timestamps& timestamps,
            update::FirmwareFiles files, firmware_set::SetCheck set, platform::LineSink& out,
            bool terminal, SlotTable slots, EventHub* hub)
        : options_(options),
          slots_(std::move(slots)),
          timestamps_(timestamps),
          files_(std::move(files)),
          set_(std::move(set)),
          out_(out),
          table_(terminal && !options.json && table_fits()),
          plain_(terminal && !options.json && !table_),
          json_(!terminal || options.json),
          style_{table_ && std::getenv("NO_COLOR") == nullptr, 80},
          log_(options.log),
          station_name_(options.station.empty() ? platform::host_name() : options.station),
          hub_(hub),
          output_(out, table_ ? std::function<std::string()>([this] { return render(false); })
                              : std::function<std::string()>()) {}

    int run(const Seams& seams);

private:
    // Tries the kept records again, when LOG_RETRY_SECONDS have passed since the last try; true
    // when none is left.
    bool retry_log();
    int end_run(const Seams& seams);
    void write_error(const Seams& seams, const std::string& text);
    void join_workers();
    void note_log(const std::string& failure);
    // The sender's state, from its thread: an event when records start or stop waiting, and
    // after each batch the database takes.
    void note_records(const records::SenderState& state);
    void look();
    // How `owner` (a unit's key, or the look) queries bootloader ports: never one that another
    // holds, nor one that could not be opened while it stays listed; a worker that gives the
    // `serial` it seeks passes over the ports that have answered with another. `met` lists every
    // bootloader port met, and `held` those passed over because another held them.
    struct PortsMet {
        std::set<std::string> listed;
        std::set<std::string> held;
    };
    // `fresh`: the ports are listed anew for it, never taken from a listing shared a moment ago.
    inventory::PortGate gate_for(const std::string& owner, PortsMet& met,
                                 const std::optional<std::string>& serial = std::nullopt,
                                 bool fresh = true);
    // The host's port listing, taken anew when `fresh` or when none was taken in the last
    // LISTING_REUSE_SECONDS: the workers that a look starts would otherwise each list every port
    // at the same moment, and on a desk of 32 units those listings cost the host more processor
    // time than all the writes.
    std::vector<platform::PortInfo> listed_ports(bool fresh);
    void ask_port(const std::string& device, const std::function<void()>& query);
    // The units that need the build are started; those already at it are put in `at_build`,
    // for take_current once every unit of the look is known.
    [[nodiscard]] Unit unit_of(const inventory::UnitRecord& record) const;
    // The key under which a unit that a look listed is kept: its own, or, when its place could
    // be read on one of its two links and not on the other, the key of the unit with its serial
    // whose place is known on the other link: the unit itself, gone into its bootloader or back.
    [[nodiscard]] std::string tracked_key(const inventory::UnitRecord& record) const;
    // `usb_only`: the units of a kind the station never updates, for take_usb_only.
    void take_records(const inventory::InventoryReport& report, std::set<std::string>& present,
                      std::vector<inventory::UnitRecord>& at_build,
                      std::vector<inventory::UnitRecord>& usb_only);
    // The units found at the build that are new on the desk (plugged in since the last look that
    // saw them), in `found`: each is recorded once each time it is plugged in.
    void take_current(const std::vector<inventory::UnitRecord>& at_build,
                      std::set<std::string>& present, std::vector<Unit>& found);
    // The running units that the station cannot update (a Dravik over Bluetooth LE or on a
    // dongle's radio link) that are new on the desk, in `found`: each is shown once each time it
    // is plugged in, with what to do. One that the look found by USB or in its bootloader too, or
    // that is being written there (or restarting after its write), is passed over.
    void take_usb_only(const std::vector<inventory::UnitRecord>& usb_only,
                       std::set<std::string>& present,
                       std::vector<std::pair<Unit, EDeviceType>>& found);
    // A unit already at the build: its record, and its `current` event once the log has it.
    void record_current(const Unit& unit);
    // The record to the log, then (once it is on the disk) to the database and as `event`.
    void write_record(const LogEntry& entry, const Event& event);
    Trace trace_of(const Image& image);
    std::vector<std::pair<Unit, unit::Failure>> take_unusable(
        const std::vector<hidlink::UnusableInterface>& noted, std::set<std::string>& present);
    void start(Tracked& tracked);
    // `last`: no other unit of the same key is to be written after this one.
    void update_unit(const Unit& unit, EDeviceType type, const inventory::SerialNumber& serial,
                     bool last = true);
    std::variant<std::shared_ptr<const update::FirmwareFile>, unit::Failure> firmware_for(
        EDeviceType type, Image& image);
    std::variant<std::shared_ptr<const update::FirmwareFile>, unit::Failure> verdict(
        const LoadedFile& loaded, Image& image);
    std::optional<std::string> wait_for_port(inventory::EDeviceClass device_class,
                                             const inventory::SerialNumber& serial,
                                             const std::optional<std::string>& usb_path,
                                             const std::string& owner);
    // `failure`: none when the unit was written.
    void end_unit(const Unit& unit, double started, const std::optional<unit::Failure>& failure,
                  const Image& image, bool last = true);
    class GatePorts;
    void emit(Event event);
    // The table's text, drawn over the one before; on the output's thread, or on the station's
    // once the output has drained.
    std::string render(bool last);
    void start_event();
    void reap();
    std::size_t writing();

    const Options& options_;
    SlotTable slots_;
    frontend::Timestamps timestamps_;
    update::FirmwareFiles files_;
    // The firmware set as checked at start: each file is checked against it again when read.
    const firmware_set::SetCheck set_;
    platform::LineSink& out_;
    bool table_;
    bool plain_;  // a terminal that takes no cursor movement, or one too small for the table
    bool json_;   // off a terminal, or asked for: the events, one JSON object a line
    TableStyle style_;
    RecordLog log_;
    std::string station_name_;
    std::optional<double> log_tried_at_;  // station thread only: the last retry of kept records
    std::mutex log_note_mutex_;
    std::string log_failure_;  // guarded by log_note_mutex_: why the log refused, empty if not
    EventHub* hub_;            // the page's readers, when it is served
    bool stopping_ = false;    // station thread only

    std::mutex hid_mutex_;  // every HID exchange; hidapi's enumeration is not for two threads
    // A look's sweep of the bootloader ports (exclusive) against the workers' searches (shared).
    // Never held with hid_mutex_.
    std::shared_mutex sweep_mutex_;
    std::vector<hidlink::UnusableInterface> noted_;  // guarded by hid_mutex_
    PortRegistry ports_;
    std::mutex port_notes_mutex_;
    std::set<std::string> dead_ports_;  // guarded by port_notes_mutex_: listed, but never opened
    // guarded by port_notes_mutex_: port -> unit serial
    std::map<std::string, std::string> answers_;
    std::mutex listing_mutex_;
    std::optional<double> listed_at_;          // guarded by listing_mutex_
    std::vector<platform::PortInfo> listing_;  // guarded by listing_mutex_

    std::mutex units_mutex_;
    std::map<std::string, Tracked> units_;  // guarded by units_mutex_

    std::mutex files_mutex_;
    std::map<inventory::Firmware, LoadedFile> loaded_;  // guarded by files_mutex_
    std::atomic<bool> file_refused_{false};

    std::mutex view_mutex_;
    std::vector<UnitRow> rows_;  // guarded by view_mutex_
    std::size_t drawn_lines_ = 0;
    std::string log_note_;  // guarded by view_mutex_: why no new unit is started

    // Declared before the workers, which emit into it: they end first.
    OutputQueue output_;
    std::list<Worker> workers_;  // station thread only

    records::SenderState records_state_;  // guarded by view_mutex_
    // Gone first: its sender reports through what is above.
    std::unique_ptr<records::Delivery> records_;
};

int Station::run(const Seams& seams) {
    const hidlink::ScopedPassOverUnusable pass_over(
        [this](const hidlink::UnusableInterface& unusable) { noted_.push_back(unusable); });
    // Held for the whole run: an interruption ends the looking, never a unit's write.
    const platform::WriteWindow held;
    // However the looking ends, every write ends before what the workers use goes away.
    class JoinWorkers {
    public:
        explicit JoinWorkers(std::list<Worker>& workers) : workers_(workers) {}
        ~JoinWorkers() { workers_.clear(); }
        JoinWorkers(const JoinWorkers&) = delete;
        JoinWorkers& operator=(const JoinWorkers&) = delete;

    private:
        std::list<Worker>& workers_;
    } const join(workers_);
    {
        // Before any unit is touched: a unit must never be written without its record.
        const std::string named = log_.path();
        const auto opened = log_.open();
        if (!opened.result) {
            platform::fail("ERROR: Could not write the log file: " + log_.path() + ": " +
                           opened.result.failure);
        }
        if (opened.moved_from) {
            write_error(seams, "The log " + named +
                                   " holds the columns of an older version and is kept as it "
                                   "is; the records go to " +
                                   log_.path() + "\n");
        }
        // The database too, when one is named: refused for good before any unit is touched,
        // or waited for.
        if (options_.records) {
            records_ =
                start_records(*options_.records, log_.path(),
                              [this](const records::SenderState& state) { note_records(state); });
        }
    }
    start_event();
    // A resized terminal is drawn again at once, at its new size, not at the next tick.
    std::optional<platform::TerminalResizeWatch> resize;
    if (table_) {
        resize.emplace([this] { output_.redraw(); });
    }
    std::size_t looks = 0;
    for (;;) {
        // While events wait for their reader, or records for the log, no new unit is started. The
        // wait is real time: the reader is another process.
        if (output_.wait_written(LOOK_SECONDS) && retry_log()) {
            look();
        }
        ++looks;
        reap();
        if (table_) {
            output_.redraw();  // the clocks of the units being written tick
        }
        if (options_.once || platform::interruption_held()) {
            break;
        }
        if (seams.stop_watching) {
            // What the run printed so far is there for the caller to see.
            (void)output_.wait_written(LOOK_SECONDS);
            if (seams.stop_watching(looks, writing())) {
                break;
            }
        }
        platform::clock().sleep(LOOK_SECONDS);
    }
    stopping_ = true;
    join_workers();
    // Records that the log refused are tried until it takes them, or the station is stopped.
    while (log_.kept() > 0 && !platform::interruption_held() &&
           !(seams.stop_watching && seams.stop_watching(++looks, 0))) {
        platform::clock().sleep(LOOK_SECONDS);
        retry_log();
    }
    return end_run(seams);
}

// Each joins its thread: the writes end. Meanwhile the table's clocks tick, and the screen says
// that the station is stopping.
void Station::join_workers() {
    constexpr auto POLL = std::chrono::milliseconds(50);
    constexpr int POLLS_A_TICK = 20;
    for (int polls = 0; table_ && !workers_.empty(); ++polls) {
        if (polls % POLLS_A_TICK == 0) {
            output_.redraw();
        }
        std::this_thread::sleep_for(POLL);
        reap();
    }
    workers_.clear();
}

void Station::write_error(const Seams& seams, const std::string& text) {
    if (seams.write_error) {
        seams.write_error(text);
    } else {
        platform::write_to_standard_error(text);
    }
}

int Station::end_run(const Seams& seams) {
    // One last try at the records that wait; they are safe in the log and the spool whatever
    // comes of it. Its reports take the view's lock.
    std::optional<records::SenderState> records_left;
    if (records_) {
        records_left = records_->finish();
    }
    output_.drain();
    if (table_) {
        out_.write_line(render(true));
    }
    // The rows alone under the views' lock: a record the log takes runs its unit's event under the
    // log's lock, so the log is never asked with the views' lock held.
    const Tally counts = [this] {
        const std::lock_guard lock(view_mutex_);
        return tally(rows_);
    }();
    // The page publishes the very summary line the station prints.
    const std::string summary =
        json_summary(counts, platform::utc_time_ms_text(),
                     records_left ? std::optional(records_left->pending) : std::nullopt);
    if (json_) {
        out_.write_line(summary);
    } else if (plain_) {
        out_.write_line(std::to_string(counts.updated) + " updated, " + current_count(counts) +
                        std::to_string(counts.failed) + " failed");
    }
    if (hub_ != nullptr) {
        hub_->publish(summary, "summary");
    }
    if (records_left && records_left->pending > 0) {
        write_error(seams, records_note(*records_left) + "; they are kept in " +
                               records_->spool_file() +
                               " and sent by the next run with --records\n");
    }
    if (const auto kept = log_.kept_lines(); !kept.empty()) {
        const std::string failure = [this] {
            const std::lock_guard lock(log_note_mutex_);
            return log_failure_;
        }();
        std::string text = "ERROR: Could not write the log file: " + log_.path() + ": " + failure +
                           "\nThese records are not in it:\n" + std::string(LOG_HEADER) + "\n";
        for (const auto& line : kept) {
            text += line;
            text += "\n";
        }
        write_error(seams, text);
        return platform::FAILURE_STATUS;
    }
    if (file_refused_) {
        return platform::FAILURE_STATUS;
    }
    return counts.failed > 0 ? SOME_UNIT_FAILED : 0;
}

std::string build_text(std::uint32_t build) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", build);
    return text;
}

void Station::start_event() {
    if (!json_ && hub_ == nullptr) {
        return;
    }
    const std::string line =
        json_start({.time = platform::utc_time_ms_text(),
                    .station_version = station_version(),
                    .station = station_name_,
                    .host = platform::host_name(),
                    .dravik_build = build_text(timestamps_.DRAVIK_FW_TIMESTAMP),
                    .solmere_build = build_text(timestamps_.SOLMERE_FW_TIMESTAMP),
                    .log = log_.path()});
    if (hub_ != nullptr) {
        hub_->publish(line, "start");
    }
    if (json_) {
        output_.push(line);
    }
}

bool Station::retry_log() {
    if (log_.kept() == 0) {
        return true;
    }
    const double now = platform::clock().now();
    if (log_tried_at_ && now - *log_tried_at_ < LOG_RETRY_SECONDS) {
        return false;
    }
    log_tried_at_ = now;
    const auto result = log_.write_kept();
    if (!result) {
        note_log(result.failure);
        return false;
    }
    note_log({});
    return true;
}

// The log's state, on the screen and as an event, each time it changes.
void Station::note_log(const std::string& failure) {
    const std::lock_guard lock(log_note_mutex_);
    if (failure == log_failure_) {
        return;
    }
    log_failure_ = failure;
    emit({.kind = failure.empty() ? EventKind::log_written : EventKind::log_failing,
          .reason = failure,
          .path = log_.path(),
          .kept = log_.kept()});
}

// One look at the desk: every unit that needs the configured build and is not being written is
// started, unless it has been dealt with already. The running units are listed first, under the
// HID lock alone, and their workers started at once: the bootloader ports' queries that follow
// may wait long (an opening retried, a slow answer), and never hold back a unit's reboot
// command, which the HID lock guards.
void Station::look() {
    inventory::InventoryReport running;
    std::vector<hidlink::UnusableInterface> noted;
    {
        const std::lock_guard lock(hid_mutex_);
        running = inventory::find_every_running_unit(timestamps_.DRAVIK_FW_TIMESTAMP,
                                                     timestamps_.SOLMERE_FW_TIMESTAMP);
        noted.swap(noted_);
    }
    std::set<std::string> present;
    std::vector<inventory::UnitRecord> at_build;
    std::vector<inventory::UnitRecord> usb_only;
    {
        const std::lock_guard lock(units_mutex_);
        take_records(running, present, at_build, usb_only);
    }
    PortsMet met;
    inventory::InventoryReport in_bootloader;
    {
        // No worker is in the middle of a search meanwhile: a port that one is asking would be
        // passed over as held, and its unit missed by this look.
        const std::unique_lock sweep(sweep_mutex_);
        in_bootloader = inventory::find_bootloader_units(timestamps_.DRAVIK_FW_TIMESTAMP,
                                                         timestamps_.SOLMERE_FW_TIMESTAMP,
                                                         gate_for(LOOK_OWNER, met));
    }
    {
        // A port that has left the listing may come back as another unit's.
        const std::lock_guard lock(port_notes_mutex_);
        std::erase_if(dead_ports_,
                      [&](const std::string& device) { return met.listed.count(device) == 0; });
        std::erase_if(answers_,
                      [&](const auto& answer) { return met.listed.count(answer.first) == 0; });
    }
    std::vector<std::pair<Unit, unit::Failure>> unusable;
    std::vector<Unit> current;
    std::vector<std::pair<Unit, EDeviceType>> by_usb;
    {
        const std::lock_guard lock(units_mutex_);
        take_records(in_bootloader, present, at_build, usb_only);
        take_current(at_build, present, current);
        take_usb_only(usb_only, present, by_usb);
        unusable = take_unusable(noted, present);
        for (auto& [key, tracked] : units_) {
            if (present.count(key) == 0 &&
                (tracked.state == UnitState::failed || tracked.state == UnitState::current ||
                 tracked.state == UnitState::attach_by_usb ||
                 (tracked.state == UnitState::updated && tracked.back_at_build))) {
                tracked.absent = true;
            }
        }
    }
    for (const auto& [unit, failure] : unusable) {
        emit({.kind = EventKind::seen, .unit = unit});
        end_unit(unit, platform::clock().now(), failure, {});
    }
    for (const auto& unit : current) {
        record_current(unit);
    }
    for (const auto& [unit, type] : by_usb) {
        emit({.kind = EventKind::attach_by_usb, .unit = unit, .reason = usb_only_reason(type)});
    }
}

Unit Station::unit_of(const inventory::UnitRecord& record) const {
    const std::string serial = inventory::serial_text(record.serial_number);
    return Unit{.key = key_of(record),
                .serial = serial,
                .kind = record.Name,
                .hardware_id = record.hardware_id,
                .build_from = record.current_ts,
                .build_to = record.update_ts,
                .slot = slot_of(slots_, record.usb_path, serial),
                .usb_path = record.usb_path.value_or("")};
}

// Called with units_mutex_ held.
std::string Station::tracked_key(const inventory::UnitRecord& record) const {
    std::string key = key_of(record);
    if (units_.count(key) != 0) {
        return key;
    }
    // A unit that gave no serial is matched by nothing but its place.
    if (!record.serial_number) {
        return key;
    }
    const std::string by_serial = serial_key(record.type, record.serial_number);
    for (const auto& [other, tracked] : units_) {
        if (tracked.serial && tracked.state != UnitState::attach_by_usb &&
            serial_key(tracked.type, tracked.serial) == by_serial &&
            tracked.unit.usb_path.empty() == record.usb_path.has_value()) {
            return other;
        }
    }
    return key;
}

// Called with units_mutex_ held.
void Station::take_records(const inventory::InventoryReport& report, std::set<std::string>& present,
                           std::vector<inventory::UnitRecord>& at_build,
                           std::vector<inventory::UnitRecord>& usb_only) {
    std::vector<const inventory::UnitRecord*> needing;
    std::map<std::string, int> copies;
    for (const auto& record : report.updates_available) {
        const auto kind = inventory::find_kind(record.type);
        if (!kind || !kind->update_line) {
            usb_only.push_back(record);  // a kind updated only over another route
            continue;
        }
        if (record.current_ts == record.update_ts) {
            at_build.push_back(record);
        } else {
            needing.push_back(&record);
            ++copies[tracked_key(record)];
        }
    }
    for (const auto* listed : needing) {
        const auto& record = *listed;
        const std::string key = tracked_key(record);
        present.insert(key);
        Unit unit = unit_of(record);
        unit.key = key;
        auto [at, fresh] = units_.try_emplace(
            key, Tracked{.unit = unit, .type = record.type, .serial = record.serial_number});
        Tracked& tracked = at->second;
        if (!fresh && !tracked.absent) {
            continue;
        }
        tracked = Tracked{.unit = unit,
                          .type = record.type,
                          .serial = record.serial_number,
                          .copies = copies[key]};
        start(tracked);
    }
}

// Called with units_mutex_ held.
void Station::take_current(const std::vector<inventory::UnitRecord>& at_build,
                           std::set<std::string>& present, std::vector<Unit>& found) {
    for (const auto& record : at_build) {
        const std::string key = tracked_key(record);
        // Another unit that the look listed under the key needs the build: it is the one kept.
        if (!present.insert(key).second) {
            continue;
        }
        Unit unit = unit_of(record);
        unit.key = key;
        auto [at, fresh] = units_.try_emplace(
            key, Tracked{.unit = unit, .type = record.type, .serial = record.serial_number});
        Tracked& tracked = at->second;
        if (!fresh && !tracked.absent) {
            if (tracked.state == UnitState::updated) {
                tracked.back_at_build = true;
            }
            continue;
        }
        tracked = Tracked{.unit = unit,
                          .type = record.type,
                          .serial = record.serial_number,
                          .state = UnitState::current};
        found.push_back(unit);
    }
}

// Called with units_mutex_ held.
void Station::take_usb_only(const std::vector<inventory::UnitRecord>& usb_only,
                            std::set<std::string>& present,
                            std::vector<std::pair<Unit, EDeviceType>>& found) {
    // The same unit by USB or in its bootloader: found there by this look, being written there
    // or restarting after its write.
    const auto reached_by_usb = [&](const inventory::UnitRecord& record) {
        const std::string key = serial_key(record.type, record.serial_number);
        return std::any_of(units_.begin(), units_.end(), [&](const auto& entry) {
            const Tracked& twin = entry.second;
            return serial_key(twin.type, twin.serial) == key &&
                   twin.state != UnitState::attach_by_usb &&
                   (present.count(entry.first) != 0 || twin.state == UnitState::writing ||
                    (twin.state == UnitState::updated && !twin.back_at_build));
        });
    };
    for (const auto& record : usb_only) {
        if (reached_by_usb(record)) {
            continue;
        }
        Unit unit = unit_of(record);
        unit.key = "by usb:" + unit.kind + ":" + unit.key;
        if (!present.insert(unit.key).second) {
            continue;
        }
        auto [at, fresh] = units_.try_emplace(unit.key, Tracked{.unit = unit, .type = record.type});
        Tracked& tracked = at->second;
        if (!fresh && !tracked.absent) {
            continue;
        }
        tracked = Tracked{.unit = unit,
                          .type = record.type,
                          .serial = record.serial_number,
                          .state = UnitState::attach_by_usb};
        found.emplace_back(std::move(unit), record.type);
    }
}

std::vector<platform::PortInfo> Station::listed_ports(bool fresh) {
    const std::lock_guard lock(listing_mutex_);
    const double now = platform::clock().now();
    if (fresh || !listed_at_ || now - *listed_at_ >= LISTING_REUSE_SECONDS) {
        listing_ = platform::list_serial_ports();
        listed_at_ = now;
    }
    return listing_;
}

inventory::PortGate Station::gate_for(const std::string& owner, PortsMet& met,
                                      const std::optional<std::string>& serial, bool fresh) {
    inventory::PortGate gate = ports_.gate_for(owner);
    gate.list = [this, fresh] { return listed_ports(fresh); };
    gate.claim = [this, claim = gate.claim, &met, serial](const std::string& device) {
        met.listed.insert(device);
        {
            const std::lock_guard lock(port_notes_mutex_);
            if (dead_ports_.count(device) != 0) {
                return false;
            }
            // Each worker asking every port in turn would cost the desk a query per pair.
            const auto answer = answers_.find(device);
            if (serial && answer != answers_.end() && answer->second != *serial) {
                return false;
            }
        }
        if (!claim(device)) {
            met.held.insert(device);
            return false;
        }
        return true;
    };
    gate.guard = [this](const std::string& device, const std::function<void()>& query) {
        ask_port(device, query);
    };
    gate.answered = [this](const std::string& device, const std::string& unit_serial) {
        const std::lock_guard lock(port_notes_mutex_);
        answers_[device] = unit_serial;
    };
    return gate;
}

// A port that cannot be opened ends the program's run; here it is passed over, by the looks and
// by every worker, as long as it stays listed: each query of it would wait out the opening's
// retries again.
void Station::ask_port(const std::string& device, const std::function<void()>& query) {
    try {
        query();
    } catch (const unit::Failed&) {
        const std::lock_guard lock(port_notes_mutex_);
        dead_ports_.insert(device);
    }
}

// An interface that cannot be opened or does not answer is a unit that failed, known by where it
// is attached. Called with units_mutex_ held; returns the units newly failed, with their reasons.
std::vector<std::pair<Unit, unit::Failure>> Station::take_unusable(
    const std::vector<hidlink::UnusableInterface>& noted, std::set<std::string>& present) {
    std::vector<std::pair<Unit, unit::Failure>> failed;
    for (const auto& unusable : noted) {
        const std::string key = "hid:" + unusable.path;
        if (!present.insert(key).second) {
            continue;
        }
        const auto usb_path = platform::usb_port_path_of_hid(unusable.path);
        const Unit unit{.key = key,
                        .serial = "?",
                        .kind = kind_of_product(unusable.product_id),
                        .slot = slot_of(slots_, usb_path, unusable.path),
                        .usb_path = usb_path.value_or("")};
        auto [at, fresh] = units_.try_emplace(key, Tracked{.unit = unit});
        if (!fresh && !at->second.absent) {
            continue;
        }
        at->second = Tracked{.unit = unit};
        at->second.state = UnitState::failed;
        failed.emplace_back(unit, unit::Failure{.line = "ERROR: " + unusable.reason,
                                                .place = "HID interface " + unusable.path,
                                                .reason = unusable.reason});
    }
    return failed;
}

void Station::start(Tracked& tracked) {
    if (stopping_) {
        return;
    }
    tracked.state = UnitState::writing;
    emit({.kind = EventKind::seen, .unit = tracked.unit});
    Worker& worker = workers_.emplace_back();
    worker.thread =
        std::jthread([this, unit = tracked.unit, type = tracked.type, serial = tracked.serial,
                      copies = tracked.copies, ended = worker.ended] {
            for (int left = copies; left > 0; --left) {
                update_unit(unit, type, serial, left == 1);
            }
            *ended = true;
        });
}

// A unit's bootloader port through the station's gate, looked for again while it is late, and
// held for the unit until its write ends. The HID library is shared with the looks and the other
// workers.
class Station::GatePorts final : public update::PortSource {
public:
    GatePorts(Station& station, std::string owner) : station_(station), owner_(std::move(owner)) {}
    void use_hid(const std::function<void()>& exchange) override {
        const std::lock_guard lock(station_.hid_mutex_);
        exchange();
    }
    std::optional<std::string> find_port(inventory::EDeviceClass device_class,
                                         const inventory::SerialNumber& serial_number,
                                         const std::optional<std::string>& usb_path,
                                         update::Receiver& /*receiver*/) override {
        auto device = station_.wait_for_port(device_class, serial_number, usb_path, owner_);
        if (device) {
            held_.emplace(station_.ports_, *device, owner_);
        }
        return device;
    }

private:
    Station& station_;
    std::string owner_;
    std::optional<HeldPort> held_;
};

// One unit, by the program's own sequence, on its own thread.
void Station::update_unit(const Unit& unit, EDeviceType type, const inventory::SerialNumber& serial,
                          bool last) {
    const double started = platform::clock().now();
    WorkerReports reports([this, &unit](int percent) {
        emit({.kind = EventKind::progress, .unit = unit, .percent = percent});
    });
    emit({.kind = EventKind::started, .unit = unit});
    std::optional<unit::Failure> failure;
    Image image;
    try {
        auto file = firmware_for(type, image);
        if (auto* refused = std::get_if<unit::Failure>(&file)) {
            failure = *refused;
            failure->serial = inventory::serial_text(serial);
        } else {
            GatePorts ports(*this, unit.key);
            failure = update::write_unit(
                {.device_type = type,
                 .serial_number = serial,
                 .file = *std::get<std::shared_ptr<const update::FirmwareFile>>(file),
                 .usb_path = unit.usb_path.empty() ? std::nullopt
                                                   : std::optional<std::string>(unit.usb_path)},
                ports, reports);
        }
    } catch (const std::exception& error) {
        // A failure of the C++ library itself (memory): the unit fails, the others go on.
        failure = unit::Failure{.line = std::string("ERROR: ") + error.what(),
                                .serial = inventory::serial_text(serial),
                                .reason = error.what()};
    }
    end_unit(unit, started, failure, image, last);
}

// The bytes of a reading of a firmware file; no value where it could not be read.
std::optional<std::string> content_of(
    const std::variant<update::FirmwareFile, unit::Failure>& read) {
    if (const auto* file = std::get_if<update::FirmwareFile>(&read)) {
        return file->content;
    }
    return std::nullopt;
}

// The class's firmware file, read whole for each unit before the unit is touched. Bytes that
// differ from the last reading (a file put in place during a watch) are taken only once two
// readings FILE_SETTLE_SECONDS apart agree, and then checked again: a file being copied into
// place is never written half, and a file that cannot be written never leaves a unit in its
// bootloader. The unit is written from the bytes checked here.
std::variant<std::shared_ptr<const update::FirmwareFile>, unit::Failure> Station::firmware_for(
    EDeviceType type, Image& image) {
    const auto firmware = inventory::firmware_of(inventory::get_device_class(type));
    const std::string& path = files_.of(firmware);
    auto read = update::read_firmware_file(path);
    bool first = false;
    {
        const std::lock_guard lock(files_mutex_);
        const auto known = loaded_.find(firmware);
        first = known == loaded_.end();
        if (!first && content_of(read) == known->second.content) {
            return verdict(known->second, image);
        }
    }
    // The run's first reading is taken as it is, as the program takes it.
    for (double waited = 0.0; !first;) {
        if (const auto held = platform::interruption_held()) {
            return unit::Failure{.line = "ERROR: Interrupted by " + *held,
                                 .place = "file " + path,
                                 .reason =
                                     "the station was interrupted while the firmware file "
                                     "was changing"};
        }
        if (waited >= FILE_SETTLE_MOST_SECONDS) {
            file_refused_ = true;
            return unit::Failure{.line = "ERROR: Firmware file keeps changing: " + path,
                                 .place = "file " + path,
                                 .reason = "it differed at each reading for " +
                                           std::to_string(static_cast<int>(waited)) +
                                           " s; put it in place whole (copy it beside, then "
                                           "rename it)"};
        }
        platform::clock().sleep(FILE_SETTLE_SECONDS);
        waited += FILE_SETTLE_SECONDS;
        auto again = update::read_firmware_file(path);
        const bool settled = content_of(again) == content_of(read);
        read = std::move(again);
        if (settled) {
            break;
        }
    }
    const std::lock_guard lock(files_mutex_);
    LoadedFile& loaded = loaded_[firmware];
    if (auto* refused = std::get_if<unit::Failure>(&read)) {
        loaded = LoadedFile{.refusal = *refused};
    } else if (auto& file = std::get<update::FirmwareFile>(read); file.content != loaded.content) {
        loaded = LoadedFile{.content = file.content};
        if (!update::header_is_valid(file.header())) {
            loaded.refusal = update::invalid_firmware(file);
        } else if (auto changed =
                       firmware_set::content_failure(set_, file.name, bytes_of(file.content))) {
            // The file has changed, or appeared, since the set was checked.
            loaded.refusal = std::move(*changed);
        } else {
            loaded.sha256 = capture::sha256_hex(bytes_of(file.content));
            loaded.file = std::make_shared<const update::FirmwareFile>(std::move(file));
        }
    }
    return verdict(loaded, image);
}

// Called with files_mutex_ held.
std::variant<std::shared_ptr<const update::FirmwareFile>, unit::Failure> Station::verdict(
    const LoadedFile& loaded, Image& image) {
    if (!loaded.file) {
        file_refused_ = true;
        return loaded.refusal;
    }
    image = {loaded.file->name, loaded.sha256};
    return loaded.file;
}

// The unit's bootloader port, taken for this worker; no value when it has not come within the
// wait. A port that is late, or that another worker is querying just now, is looked for again.
std::optional<std::string> Station::wait_for_port(inventory::EDeviceClass device_class,
                                                  const inventory::SerialNumber& serial,
                                                  const std::optional<std::string>& usb_path,
                                                  const std::string& owner) {
    const auto tries = static_cast<int>(PORT_WAIT_SECONDS / PORT_RETRY_SECONDS);
    for (int tried = 0, looked = 0;; ++looked) {
        PortsMet met;
        // What the ports answered before may be out of date after a while: then each is asked.
        const auto sought = tried < HINTED_TRIES ? serial : std::nullopt;
        // The first look may take the listing that the look at the desk, or another worker, took
        // a moment ago; each look after a pause lists the ports anew.
        {
            const std::shared_lock sweep(sweep_mutex_);
            if (auto port = update::find_bootloader_port(
                    device_class, serial, gate_for(owner, met, sought, looked > 0), usb_path)) {
                return port;
            }
        }
        // A port that another worker or a look was querying may be this unit's: it is asked
        // again, and the wait for a late port starts once every port has been asked.
        if (met.held.empty() && ++tried > tries) {
            return std::nullopt;
        }
        if (const auto held = platform::interruption_held()) {
            throw unit::Failed({.line = "ERROR: Interrupted by " + *held,
                                .reason = "the station was interrupted before the unit's "
                                          "bootloader port was found"});
        }
        // Counted, not timed: many workers sleep on one clock.
        platform::clock().sleep(met.held.empty() ? PORT_RETRY_SECONDS : HELD_PORT_RETRY_SECONDS);
    }
}

// The unit's record goes to the log, on the disk, before its last event: a record that the log
// refuses is kept, and the event waits with it.
void Station::end_unit(const Unit& unit, double started,
                       const std::optional<unit::Failure>& failure, const Image& image, bool last) {
    const double seconds = platform::clock().now() - started;
    const std::string error = failure ? failure->line : std::string();
    const std::string detail = failure ? unit::detail_text(*failure) : std::string();
    const Trace trace = trace_of(image);
    write_record({.time = platform::utc_time_text(),
                  .unit = unit,
                  .result = error.empty() ? "updated" : "failed",
                  .error = error,
                  .detail = detail,
                  .seconds = seconds,
                  .trace = trace},
                 {.kind = error.empty() ? EventKind::finished : EventKind::failed,
                  .unit = unit,
                  .reason = error,
                  .detail = detail,
                  .elapsed = seconds,
                  .trace = trace});
    // The unit is done once its record is on the disk or kept for the log: until then it counts
    // as being written.
    const std::lock_guard lock(units_mutex_);
    if (const auto at = units_.find(unit.key); at != units_.end() && last) {
        at->second.state = error.empty() ? UnitState::updated : UnitState::failed;
    }
}

void Station::record_current(const Unit& unit) {
    const Trace trace = trace_of({});
    write_record(
        {.time = platform::utc_time_text(), .unit = unit, .result = "current", .trace = trace},
        {.kind = EventKind::current, .unit = unit, .trace = trace});
}

Trace Station::trace_of(const Image& image) {
    return {.record_id = new_record_id(),
            .station = station_name_,
            .firmware_file = image.file,
            .firmware_sha256 = image.sha256,
            .station_version = station_version(),
            .signature_key_id = firmware_set::signature_key_id_field(set_),
            .trusted_comment = firmware_set::trusted_comment_field(set_)};
}

void Station::write_record(const LogEntry& entry, const Event& event) {
    // Once the log has the record, it goes to the spool and on to the database's sender.
    const auto result =
        log_.add(entry, [this, record = records_ ? record_of(entry) : records::Record{}, event] {
            if (records_) {
                (void)records_->add(record);
            }
            emit(event);
        });
    if (!result) {
        note_log(result.failure);
    }
}

void Station::note_records(const records::SenderState& state) {
    bool changed = false;
    {
        const std::lock_guard lock(view_mutex_);
        changed = state.problem != records_state_.problem ||
                  (state.problem.empty() && state.sent != records_state_.sent);
        records_state_ = state;
    }
    if (changed) {
        emit({.kind = state.problem.empty() ? EventKind::records_sent : EventKind::records_waiting,
              .reason = state.problem,
              .pending = state.pending});
    }
}

void Station::emit(Event event) {
    event.time = platform::utc_time_ms_text();
    const std::lock_guard lock(view_mutex_);
    apply_event(rows_, event, platform::clock().now());
    if (hub_ != nullptr) {
        hub_->publish(json_line(event), event_name(event.kind), slot_key(event));  // never waits
    }
    if (event.kind == EventKind::log_failing) {
        log_note_ = "the log refuses records (" + event.reason +
                    "): " + std::to_string(event.kept) + " kept, no new unit started";
    } else if (event.kind == EventKind::log_written) {
        log_note_.clear();
    }
    if (json_) {
        output_.push(json_line(event));
    } else if (table_) {
        output_.redraw();
    } else if (const auto line = plain_ ? plain_line(event) : std::nullopt) {
        output_.push(*line);
    }
}

std::string Station::render(bool last) {
    const std::lock_guard lock(view_mutex_);
    // The size now: a resized window is drawn at its new size.
    if (const auto size = platform::terminal_size()) {
        style_.width = std::max(size->columns, TABLE_MIN_WIDTH);
        style_.height = std::max(size->rows, TABLE_MIN_HEIGHT);
    }
    const Tally counts = tally(rows_);
    std::string footer = std::to_string(counts.updated) + " updated, " + current_count(counts) +
                         std::to_string(counts.failed) + " failed, " +
                         std::to_string(counts.writing) + " writing";
    if (counts.attach_by_usb > 0) {
        footer += ", " + std::to_string(counts.attach_by_usb) + " to attach by USB";
    }
    if (const std::string waiting = records_note(records_state_); !waiting.empty()) {
        footer += "; " + waiting;
    }
    if (!log_note_.empty()) {
        footer += "; " + log_note_;
    } else if (const auto held = platform::interruption_held(); held && !last) {
        footer += "; stopping: " + std::to_string(counts.writing) +
                  " still being written, no new unit started";
    } else if (rows_.empty()) {
        footer = options_.once || last ? "No unit needs the build."
                                       : "Watching: no unit seen yet (Ctrl-C ends it).";
    } else if (!last) {
        footer += options_.once ? "" : "; watching (Ctrl-C ends it after the writes)";
    }
    const auto lines = table_lines(rows_, platform::clock().now(), style_, footer);
    Redraw drawing = redraw_text(lines, drawn_lines_, style_.height);
    drawn_lines_ = drawing.lines;
    return std::move(drawing.text);
}

void Station::reap() {
    workers_.remove_if([](const Worker& worker) { return worker.ended->load(); });
}

std::size_t Station::writing() {
    const std::lock_guard lock(units_mutex_);
    std::size_t count = 0;
    for (const auto& [key, tracked] : units_) {
        count += tracked.state == UnitState::writing ? 1 : 0;
    }
    return count;
}

// The page, when `--http` asks for it: listening before any unit is touched, so that a port in use
// ends the station at its start.
std::unique_ptr<HttpServer> serve_page(const Options& options, EventHub& hub) {
    if (!options.http) {
        return nullptr;
    }
    HttpSettings settings;
    settings.where = *options.http;
    settings.log_path = options.log;
    if (!is_loopback(settings.where.address)) {
        const std::string path =
            options.http_token.empty() ? default_token_path(options.log) : options.http_token;
        auto kept = load_or_make_token(path);
        if (!kept.token) {
            platform::fail(kept.failure);
        }
        settings.token = kept.token;
    }
    auto server = std::make_unique<HttpServer>(settings, hub);
    if (const auto failure = server->bind(); !failure.empty()) {
        platform::fail(failure);
    }
    server->start();
    HttpAddress shown = settings.where;
    shown.port = server->port();
    // For the person at the station: standard output stays the events' or the table's.
    std::string line = "The station's page: " + page_address(shown);
    if (settings.token) {
        line += "?token=" + *settings.token;
    }
    line += "\n";
    platform::write_to_standard_error(line);
    return server;
}

}  // namespace

std::vector<std::string> attached_slots() {
    std::map<std::string, std::string> found;  // by path: what is plugged in there
    const auto& api = hidlink::hidapi();
    std::set<std::uint16_t> products;
    for (const auto& kind : inventory::UNIT_KINDS) {
        if (kind.product_id) {
            products.insert(*kind.product_id);
        }
    }
    // Kind by kind, as the look at the desk lists them.
    for (const std::uint16_t product : products) {
        hid_device_info* const all = api.enumerate(inventory::VENDOR_ID, product);
        for (const hid_device_info* info = all; info != nullptr; info = info->next) {
            const std::string path = info->path != nullptr ? info->path : "";
            const auto usb = platform::usb_port_path_of_hid(path);
            found.try_emplace(usb.value_or(path),
                              kind_of_product(info->product_id) + " (HID " + path + ")");
        }
        if (all != nullptr) {
            api.free_enumeration(all);
        }
    }
    for (const auto& port : platform::list_serial_ports()) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "VID:PID=%04X:", inventory::VENDOR_ID);
        if (port.hwid.find(ids) == std::string::npos) {
            continue;
        }
        if (const auto usb = platform::usb_port_path_of_port(port)) {
            found.try_emplace(*usb, port.description + " (bootloader " + port.device + ")");
        }
    }
    std::vector<std::string> lines;
    lines.reserve(found.size());
    for (const auto& [path, what] : found) {
        std::string line = path;
        line += ' ';
        line += what;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help") {
            options.help = true;
        } else if (args[i] == "--version") {
            options.version = true;
        } else if (args[i] == "--once") {
            options.once = true;
        } else if (args[i] == "--json") {
            options.json = true;
        } else if (args[i] == "--check-files") {
            options.check_files = true;
        } else if (args[i] == "--trust" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.trust.push_back(args[++i]);
        } else if (args[i] == "--log" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.log = args[++i];
        } else if (args[i] == "--station" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.station = args[++i];
        } else if (args[i] == "--slots" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.slots = args[++i];
        } else if (args[i] == "--list-slots") {
            options.list_slots = true;
        } else if (args[i] == "--http" && i + 1 < args.size() &&
                   (options.http = parse_http_address(args[i + 1]))) {
            ++i;
        } else if (args[i] == "--http-token" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.http_token = args[++i];
        } else if (args[i] == "--records" && i + 1 < args.size() && !args[i + 1].empty()) {
            options.records = args[++i];
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string usage_text(std::string_view program_name) {
    std::string text = "Usage: ";
    text += program_name;
    text +=
        " [--help] [--version] [--once] [--json] [--log FILE] [--station NAME] [--slots FILE] "
        "[--list-slots] [--http [ADDRESS:]PORT] [--http-token FILE] [--trust KEYFILE]... "
        "[--check-files] [--records CONNINFO]";
    return text;
}

int run_station(const std::vector<std::string>& argv, const frontend::HidLoader& load_hid,
                const Seams& seams) {
    return frontend::run_with_hid(load_hid, [&] {
        const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1,
                                            argv.end());
        const auto options = parse_options(args);
        if (!options || options->help) {
            const auto names = frontend::make_program_names(argv.empty() ? "" : argv.front());
            platform::print_line(usage_text(names.script_name));
            return options ? 0 : USAGE_STATUS;
        }
        if (options->version) {
            std::string line = "dravik-fwupdate-station " + std::string(build::VERSION);
            if (!build::REVISION.empty()) {
                line += " (" + std::string(build::REVISION) + ")";
            }
            platform::print_line(line);
            return 0;
        }
        if (options->list_slots) {
            for (const auto& line : attached_slots()) {
                platform::print_line(line);
            }
            return 0;
        }
        // Checked at start: a line cannot be set up on a slot file that says two things at once.
        SlotTable slots;
        if (options->slots) {
            const auto text = platform::read_whole_file(*options->slots);
            if (!text) {
                platform::fail("ERROR: Could not read slot file: " + *options->slots);
            }
            auto parsed = parse_slots(*text, *options->slots);
            if (!parsed.error.empty()) {
                platform::fail(parsed.error);
            }
            slots = std::move(parsed.table);
        }
        const frontend::Timestamps timestamps = frontend::read_config(CONFIG_NAME);
        const update::FirmwareFiles files = frontend::make_firmware_files(timestamps);
        auto set = frontend::check_firmware_set(files, seams.trust_folders, options->trust,
                                                options->check_files);
        if (options->check_files) {
            const auto report = files_report(set);
            for (const auto& line : report.lines) {
                platform::print_line(line);
            }
            return report.writable ? 0 : platform::FAILURE_STATUS;
        }
        if (set.refusal) {
            platform::fail(set.refusal->line);
        }
        if (const auto note = firmware_set::unsigned_note(set)) {
            // Standard output keeps the station's table or its events.
            platform::print_detail(*note);
        }
        std::optional<platform::RunLock> lock;
        if (seams.take_run_lock) {
            lock = seams.take_run_lock();
        }
        platform::LineSink& out = platform::current_line_sink();
        const bool terminal = seams.terminal.value_or(platform::standard_output_is_terminal());
        EventHub hub;
        const auto page = serve_page(*options, hub);
        Station station(*options, timestamps, files, std::move(set), out, terminal,
                        std::move(slots), page ? &hub : nullptr);
        const int status = station.run(seams);
        hub.close();  // the readers have the summary, then their streams end
        return status;
    });
}

}  // namespace station
