#pragma once
// What happens to each unit on the desk, as one stream of events. The live table and the JSON
// Lines are two views of it; the record of a unit is written before its last event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// A unit as the station found it.
struct Unit {
    std::string key{};     // who it is on the desk: its firmware and serial, or its interface
    std::string serial{};  // as status lines show it ("None" when it gave none)
    std::string kind{};    // the kind's display name ("Dravik USB")
    std::optional<std::uint32_t> hardware_id{};
    std::string build_from{};  // "0x..." as the report shows builds; empty when not known
    std::string build_to{};
    // Where it is plugged in: the slot's name, or its USB port path where the slot has no name,
    // or its serial where no path could be read; and the USB port path itself (empty when none).
    std::string slot{};
    std::string usb_path{};
};

// What traces a unit's record to the station and the image that wrote it: in its log line and its
// last event alike.
struct Trace {
    std::string record_id{};      // 32 hexadecimal digits
    std::string station{};        // the host's name, or the one the station was given
    std::string firmware_file{};  // the image's file and its SHA-256; empty when none was read
    std::string firmware_sha256{};
    std::string station_version{};
    // Who signed the firmware set ("unsigned" when nobody did), and the signature's trusted
    // comment.
    std::string signature_key_id{};
    std::string trusted_comment{};
};

// A unit's events (`current`: a unit found already at the build, recorded as such once each time
// it is plugged in; `attach_by_usb`: a unit the station cannot reach to update, shown with what to
// do, once each time it is plugged in, never written nor recorded), then the log's: `log_failing`
// when it refuses a record (kept, with no new unit started), `log_written` when it takes the
// records kept. Then the database's, with --records: `records_waiting` when records cannot be sent
// (and why), `records_sent` when a batch is in.
enum class EventKind {
    seen,
    started,
    progress,
    finished,
    failed,
    current,
    attach_by_usb,
    log_failing,
    log_written,
    records_waiting,
    records_sent
};

// Whether the event is about a unit, not the station as a whole.
bool of_unit(EventKind kind);

struct Event {
    EventKind kind{};
    std::string time{};  // UTC to the millisecond; set when the event is emitted
    Unit unit{};
    int percent = 0;       // progress
    std::string reason{};  // failed: the "ERROR: " line; attach_by_usb: what to do
    std::string detail{};  // failed: which unit, where, the system's reason, what to do
    double elapsed = 0.0;  // finished, failed: seconds since started
    std::string path{};    // log_*: the log's file
    std::size_t kept = 0;  // log_*: the records waiting for it
    Trace trace{};         // finished, failed, current
    // records_*: the records not yet confirmed by the database
    std::size_t pending = 0;
};

std::string_view event_name(EventKind kind);

// Which place on the desk an event is about, as the page keeps each one's story: its slot, or,
// where it names none, its unit's serial and kind; empty for an event of the station as a whole.
std::string slot_key(const Event& event);

enum class UnitState { waiting, writing, updated, failed, current, attach_by_usb };

std::string_view state_name(UnitState state);

// One unit as the views show it: what its events have said so far.
struct UnitRow {
    Unit unit{};
    UnitState state = UnitState::waiting;
    int percent = 0;
    std::optional<double> started_at{};  // process-clock seconds
    std::optional<double> ended_at{};
    std::string reason{};
};

// The rows after `event`, at process-clock time `now`: a new unit is added at the end, one seen
// again is brought up to date in its place.
void apply_event(std::vector<UnitRow>& rows, const Event& event, double now);

// The counts that close a run.
struct Tally {
    std::size_t updated = 0;
    std::size_t current = 0;  // found already at the build
    std::size_t failed = 0;
    std::size_t writing = 0;
    std::size_t attach_by_usb = 0;  // seen where the station cannot update them
};
Tally tally(const std::vector<UnitRow>& rows);

}  // namespace station
