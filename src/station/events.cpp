/*
 * Gives events their names and slot keys, and folds them into the rows that the views show.
 * apply_event() finds or adds the row of the event's unit and changes its state by the kind of
 * event; tally() then counts the rows by state. Events of the log and the database belong to no
 * unit, and of_unit() keeps them out of both the keys and the rows. Nothing here holds state of
 * its own: the caller owns the rows and passes in the time.
 */
#include "station/events.hpp"

#include <algorithm>

namespace station {

std::string_view event_name(EventKind kind) {
    // With no default case, a compiler that checks switches over enums can point out a kind left
    // without a name. The return after the switch serves values outside the enum.
    switch (kind) {
        case EventKind::seen:
            return "seen";
        case EventKind::started:
            return "started";
        case EventKind::progress:
            return "progress";
        case EventKind::finished:
            return "finished";
        case EventKind::failed:
            return "failed";
        case EventKind::current:
            return "current";
        case EventKind::attach_by_usb:
            return "attach_by_usb";
        case EventKind::log_failing:
            return "log_failing";
        case EventKind::log_written:
            return "log_written";
        case EventKind::records_waiting:
            return "records_waiting";
        case EventKind::records_sent:
            return "records_sent";
    }
    return "seen";
}

// Lists the kinds that are not a unit's, so a kind added to the enum counts as a unit's until it
// is named here.
bool of_unit(EventKind kind) {
    return kind != EventKind::log_failing && kind != EventKind::log_written &&
           kind != EventKind::records_waiting && kind != EventKind::records_sent;
}

// The prefixes keep a slot named "A1" ("slot A1") apart from a unit with serial "A1" and no slot
// ("unit A1", a line break, then its kind).
std::string slot_key(const Event& event) {
    if (!of_unit(event.kind)) {
        return {};
    }
    if (!event.unit.slot.empty()) {
        return "slot " + event.unit.slot;
    }
    return "unit " + event.unit.serial + "\n" + event.unit.kind;
}

std::string_view state_name(UnitState state) {
    switch (state) {
        case UnitState::waiting:
            return "waiting";
        case UnitState::writing:
            return "writing";
        case UnitState::updated:
            return "updated";
        case UnitState::failed:
            return "FAILED";
        case UnitState::current:
            return "current";
        case UnitState::attach_by_usb:
            return "use USB";
    }
    return "waiting";
}

// Rows are matched by the unit's key and not by its slot, so a unit that moves to another slot
// keeps its row.
void apply_event(std::vector<UnitRow>& rows, const Event& event, double now) {
    if (!of_unit(event.kind)) {
        return;
    }
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const UnitRow& r) { return r.unit.key == event.unit.key; });
    if (row == rows.end()) {
        rows.push_back(UnitRow{.unit = event.unit});
        // push_back may move the rows, which makes the iterator from find_if invalid.
        row = rows.end() - 1;
    }
    // Taken from every event, so that the slot or builds shown are those of the latest one.
    row->unit = event.unit;
    switch (event.kind) {
        // A fresh row replaces the old one, so the state goes back to waiting and the earlier
        // percent, times and reason are gone.
        case EventKind::seen:
            *row = UnitRow{.unit = event.unit};
            break;
        case EventKind::started:
            row->state = UnitState::writing;
            row->percent = 0;
            row->started_at = now;
            // A unit may start again without being seen anew; the end time and reason of its last
            // attempt must not stay beside the new one.
            row->ended_at.reset();
            row->reason.clear();
            break;
        // Only the number changes; the state is still the one that `started` set.
        case EventKind::progress:
            row->percent = event.percent;
            break;
        case EventKind::finished:
            row->state = UnitState::updated;
            row->percent = 100;
            row->ended_at = now;
            break;
        // `percent` is left alone, so a unit that failed at 40 % still shows 40.
        case EventKind::failed:
            row->state = UnitState::failed;
            row->reason = event.reason;
            row->ended_at = now;
            break;
        case EventKind::current:
            row->state = UnitState::current;
            row->percent = 100;
            break;
        case EventKind::attach_by_usb:
            row->state = UnitState::attach_by_usb;
            row->reason = event.reason;
            break;
        // These kinds returned at the top; they are listed to keep the switch complete.
        case EventKind::log_failing:
        case EventKind::log_written:
        case EventKind::records_waiting:
        case EventKind::records_sent:
            break;
    }
}

// Waiting units are not counted: three updated, one failed and one waiting make five rows but
// counts that add up to four.
Tally tally(const std::vector<UnitRow>& rows) {
    Tally counts;
    for (const UnitRow& row : rows) {
        counts.updated += row.state == UnitState::updated ? 1 : 0;
        counts.current += row.state == UnitState::current ? 1 : 0;
        counts.failed += row.state == UnitState::failed ? 1 : 0;
        counts.writing += row.state == UnitState::writing ? 1 : 0;
        counts.attach_by_usb += row.state == UnitState::attach_by_usb ? 1 : 0;
    }
    return counts;
}

}  // namespace station
