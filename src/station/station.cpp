#include "station/station.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "firmware_set/check.hpp"
#include "frontend/commands.hpp"
#include "frontend/config.hpp"
#include "hidlink/device.hpp"
#include "inventory/scan.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/write_window.hpp"
#include "station/check_files.hpp"
#include "station/events.hpp"
#include "station/ports.hpp"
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

// A unit is the same unit when it comes back with the same firmware and serial, running or in
// its bootloader.
std::string key_of(const inventory::UnitRecord& record) {
    return firmware_name(inventory::firmware_of(inventory::get_device_class(record.type))) + ":" +
           inventory::serial_text(record.serial_number);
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
    bool absent = false;  // missing from a look since it failed: plugged in again, it is retried
    // Units that the look listed under the one key: units that share a serial cannot be told
    // apart, and are written one after another, as the program's --update-all writes them.
    int copies = 1;
};

// A worker and whether it has ended, so that the station joins it without waiting.
struct Worker {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

// A firmware file as the station first read it: the file, or the failure that refused it.
struct LoadedFile {
    std::optional<update::FirmwareFile> file{};
    unit::Failure refusal{};
};

class Station {
public:
    Station(const Options& options, const frontend::Timestamps& timestamps,
            update::FirmwareFiles files, firmware_set::SetCheck set, platform::LineSink& out,
            bool terminal)
        : options_(options),
          timestamps_(timestamps),
          files_(std::move(files)),
          set_(std::move(set)),
          out_(out),
          table_(terminal && !options.json),
          style_{table_ && std::getenv("NO_COLOR") == nullptr, 80},
          log_(options.log) {}

    int run(const Seams& seams);

private:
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
    void take_records(const inventory::InventoryReport& report, std::set<std::string>& present);
    std::vector<std::pair<Unit, unit::Failure>> take_unusable(
        const std::vector<hidlink::UnusableInterface>& noted, std::set<std::string>& present);
    void start(Tracked& tracked);
    // `last`: no other unit of the same key is to be written after this one.
    void update_unit(const Unit& unit, EDeviceType type, const inventory::SerialNumber& serial,
                     bool last = true);
    std::variant<const update::FirmwareFile*, unit::Failure> firmware_for(EDeviceType type);
    std::optional<std::string> wait_for_port(inventory::EDeviceClass device_class,
                                             const inventory::SerialNumber& serial,
                                             const std::string& owner);
    // `failure`: none when the unit was written.
    void end_unit(const Unit& unit, double started, const std::optional<unit::Failure>& failure,
                  bool last = true);
    class GatePorts;
    void emit(const Event& event);
    void draw(bool last);
    void reap();
    std::size_t writing();

    const Options& options_;
    frontend::Timestamps timestamps_;
    update::FirmwareFiles files_;
    // The firmware set as checked at start: each file is checked against it again when read.
    const firmware_set::SetCheck set_;
    platform::LineSink& out_;
    bool table_;
    TableStyle style_;
    RecordLog log_;
    bool stopping_ = false;  // station thread only

    std::mutex hid_mutex_;  // every HID exchange; hidapi's enumeration is not for two threads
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

    std::list<Worker> workers_;  // station thread only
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
    std::size_t looks = 0;
    for (;;) {
        look();
        ++looks;
        reap();
        if (options_.once || platform::interruption_held() ||
            (seams.stop_watching && seams.stop_watching(looks, writing()))) {
            break;
        }
        platform::clock().sleep(LOOK_SECONDS);
    }
    stopping_ = true;
    workers_.clear();  // each joins its thread: the writes end
    const std::lock_guard lock(view_mutex_);
    draw(true);
    const Tally counts = tally(rows_);
    if (options_.json) {
        out_.write_line(json_summary(counts));
    }
    if (file_refused_) {
        return platform::FAILURE_STATUS;
    }
    return counts.failed > 0 ? SOME_UNIT_FAILED : 0;
}

// One look at the desk: every unit that needs the configured build and is not being written is
// started, unless it has been dealt with already.
void Station::look() {
    inventory::InventoryReport report;
    std::vector<hidlink::UnusableInterface> noted;
    PortsMet met;
    {
        const std::lock_guard lock(hid_mutex_);
        report = inventory::find_units_for_update(timestamps_.DRAVIK_FW_TIMESTAMP,
                                                  timestamps_.SOLMERE_FW_TIMESTAMP, true,
                                                  gate_for(LOOK_OWNER, met));
        noted.swap(noted_);
    }
    {
        // A port that has left the listing may come back as another unit's.
        const std::lock_guard lock(port_notes_mutex_);
        std::erase_if(dead_ports_,
                      [&](const std::string& device) { return met.listed.count(device) == 0; });
        std::erase_if(answers_,
                      [&](const auto& answer) { return met.listed.count(answer.first) == 0; });
    }
    std::set<std::string> present;
    std::vector<std::pair<Unit, unit::Failure>> unusable;
    {
        const std::lock_guard lock(units_mutex_);
        take_records(report, present);
        unusable = take_unusable(noted, present);
        for (auto& [key, tracked] : units_) {
            if (present.count(key) == 0 && tracked.state == UnitState::failed) {
                tracked.absent = true;
            }
        }
    }
    for (const auto& [unit, failure] : unusable) {
        emit({.kind = EventKind::seen, .unit = unit});
        end_unit(unit, platform::clock().now(), failure);
    }
}

// Called with units_mutex_ held.
void Station::take_records(const inventory::InventoryReport& report,
                           std::set<std::string>& present) {
    std::map<std::string, int> copies;
    for (const auto& record : report.updates_available) {
        ++copies[key_of(record)];
    }
    for (const auto& record : report.updates_available) {
        const std::string key = key_of(record);
        present.insert(key);
        const Unit unit{.key = key,
                        .serial = inventory::serial_text(record.serial_number),
                        .kind = record.Name,
                        .hardware_id = record.hardware_id,
                        .build_from = record.current_ts,
                        .build_to = record.update_ts};
        auto [at, fresh] = units_.try_emplace(
            key, Tracked{.unit = unit, .type = record.type, .serial = record.serial_number});
        Tracked& tracked = at->second;
        if (!fresh && !(tracked.state == UnitState::failed && tracked.absent)) {
            tracked.absent = false;
            continue;
        }
        tracked = Tracked{.unit = unit,
                          .type = record.type,
                          .serial = record.serial_number,
                          .copies = copies[key]};
        start(tracked);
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
        const Unit unit{.key = key, .serial = "?", .kind = kind_of_product(unusable.product_id)};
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
                                         update::Receiver& /*receiver*/) override {
        auto device = station_.wait_for_port(device_class, serial_number, owner_);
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
    try {
        auto file = firmware_for(type);
        if (auto* refused = std::get_if<unit::Failure>(&file)) {
            failure = *refused;
            failure->serial = inventory::serial_text(serial);
        } else {
            GatePorts ports(*this, unit.key);
            failure = update::write_unit(
                {type, serial, *std::get<const update::FirmwareFile*>(file)}, ports, reports);
        }
    } catch (const std::exception& error) {
        // A failure of the C++ library itself (memory): the unit fails, the others go on.
        failure = unit::Failure{.line = std::string("ERROR: ") + error.what(),
                                .serial = inventory::serial_text(serial),
                                .reason = error.what()};
    }
    end_unit(unit, started, failure, last);
}

// The class's firmware file, read and checked once for the whole run, before any unit of the
// class is touched: a file that cannot be written must never leave a unit in its bootloader.
std::variant<const update::FirmwareFile*, unit::Failure> Station::firmware_for(EDeviceType type) {
    const auto firmware = inventory::firmware_of(inventory::get_device_class(type));
    const std::lock_guard lock(files_mutex_);
    auto [at, fresh] = loaded_.try_emplace(firmware);
    LoadedFile& loaded = at->second;
    if (fresh) {
        auto read = update::read_firmware_file(files_.of(firmware));
        if (auto* refused = std::get_if<unit::Failure>(&read)) {
            loaded.refusal = *refused;
        } else if (auto& file = std::get<update::FirmwareFile>(read);
                   !update::header_is_valid(file.header())) {
            loaded.refusal = update::invalid_firmware(file);
        } else if (const auto changed =
                       firmware_set::check_content(set_, file.name, bytes_of(file.content))) {
            // The file has changed, or appeared, since the set was checked.
            loaded.refusal = unit::Failure{
                .line = changed->line, .place = changed->file, .reason = changed->reason};
        } else {
            loaded.file = std::move(file);
        }
    }
    if (!loaded.file) {
        file_refused_ = true;
        return loaded.refusal;
    }
    return &*loaded.file;
}

// The unit's bootloader port, taken for this worker; no value when it has not come within the
// wait. A port that is late, or that another worker is querying just now, is looked for again.
std::optional<std::string> Station::wait_for_port(inventory::EDeviceClass device_class,
                                                  const inventory::SerialNumber& serial,
                                                  const std::string& owner) {
    const auto tries = static_cast<int>(PORT_WAIT_SECONDS / PORT_RETRY_SECONDS);
    for (int tried = 0, looked = 0;; ++looked) {
        PortsMet met;
        // What the ports answered before may be out of date after a while: then each is asked.
        const auto sought = tried < HINTED_TRIES ? serial : std::nullopt;
        // The first look may take the listing that the look at the desk, or another worker, took
        // a moment ago; each look after a pause lists the ports anew.
        if (auto port = update::find_bootloader_port(device_class, serial,
                                                     gate_for(owner, met, sought, looked > 0))) {
            return port;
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

// The unit's line goes to the log, on the disk, before the unit counts as done.
void Station::end_unit(const Unit& unit, double started,
                       const std::optional<unit::Failure>& failure, bool last) {
    const double seconds = platform::clock().now() - started;
    std::string outcome = failure ? failure->line : std::string();
    std::string detail = failure ? unit::detail_text(*failure) : std::string();
    if (!log_.append({.time = platform::utc_time_text(),
                      .unit = unit,
                      .updated = !failure,
                      .error = outcome,
                      .detail = detail,
                      .seconds = seconds,
                      .signature_key_id = firmware_set::signature_key_id_field(set_),
                      .trusted_comment = firmware_set::trusted_comment_field(set_)}) &&
        outcome.empty()) {
        outcome = "ERROR: Could not write the log file: " + log_.path();
        detail = "file " + log_.path() + ": the station could not append the unit's record";
    }
    {
        const std::lock_guard lock(units_mutex_);
        if (const auto at = units_.find(unit.key); at != units_.end() && last) {
            at->second.state = outcome.empty() ? UnitState::updated : UnitState::failed;
        }
    }
    emit({.kind = outcome.empty() ? EventKind::finished : EventKind::failed,
          .unit = unit,
          .reason = outcome,
          .detail = detail,
          .elapsed = seconds,
          .signature_key_id = firmware_set::signature_key_id_field(set_),
          .trusted_comment = firmware_set::trusted_comment_field(set_)});
}

void Station::emit(const Event& event) {
    const std::lock_guard lock(view_mutex_);
    apply_event(rows_, event, platform::clock().now());
    if (options_.json) {
        out_.write_line(json_line(event));
    } else if (table_) {
        draw(false);
    }
}

// The table again, in place; called with view_mutex_ held, or from the station's thread when no
// worker runs.
void Station::draw(bool last) {
    if (!table_) {
        return;
    }
    const Tally counts = tally(rows_);
    std::string footer = std::to_string(counts.updated) + " updated, " +
                         std::to_string(counts.failed) + " failed, " +
                         std::to_string(counts.writing) + " writing";
    if (!last) {
        footer += options_.once ? "" : "; watching (Ctrl-C ends it after the writes)";
    }
    const auto lines = table_lines(rows_, platform::clock().now(), style_, footer);
    out_.write_line(redraw_text(lines, drawn_lines_));
    drawn_lines_ = std::max(lines.size(), drawn_lines_);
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

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help") {
            options.help = true;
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
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string usage_text(std::string_view program_name) {
    std::string text = "Usage: ";
    text += program_name;
    text += " [--help] [--once] [--json] [--log FILE] [--trust KEYFILE]... [--check-files]";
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
        Station station(*options, timestamps, files, std::move(set), out, terminal);
        return station.run(seams);
    });
}

}  // namespace station
