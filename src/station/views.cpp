/*
 * Turns the station's events and unit rows into text: JSON objects for a program, a table or
 * single lines for a person. Nothing here prints or keeps state; each function builds its result
 * from its arguments, the current time included. For the table, the style's width decides the
 * columns and its height the rows and reasons, and the cell helpers cut and pad what is left into
 * lines. redraw_text then wraps such lines in cursor movement, and the line count it returns is
 * what its next call takes as already drawn.
 */
#include "station/views.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace station {
namespace {

// A duration to the millisecond: a clock's last binary digits say nothing to a reader.
double whole_milliseconds(double seconds) {
    // For example, 1.23456 becomes 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

using Json = nlohmann::ordered_json;

std::string dump(const Json& object) {
    // A serial that is not UTF-8 must not end the run: its bad bytes are shown replaced.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` cut to `width` characters (a cut text ends in '~'), then padded to it.
std::string cell(const std::string& text, std::size_t width) {
    // The width counts bytes and must be at least 1, since width - 1 would wrap round at 0.
    if (text.size() > width) {
        return text.substr(0, width - 1) + "~";
    }
    return text + std::string(width - text.size(), ' ');
}

// `text` cut from its start to `width` characters (a cut text starts with '~'), then padded: a
// place on the hub is told apart by its last ports ("~2)#USB(4)" of a Windows location path).
std::string tail_cell(const std::string& text, std::size_t width) {
    if (text.size() <= width) {
        return cell(text, width);
    }
    std::string cut(1, '~');
    // With width 10 and 14 characters, copying starts at index 5: the last nine follow the '~'.
    cut.append(text, text.size() - (width - 1));
    return cut;
}

std::string bar(int percent, std::size_t width) {
    const auto clamped = static_cast<std::size_t>(std::clamp(percent, 0, 100));
    // The division rounds down, so at width 10 a 38 gives three marks, and the bar is full only at
    // 100.
    const std::size_t filled = clamped * width / 100;
    return std::string(filled, '#') + std::string(width - filled, '.');
}

std::string seconds_text(double seconds) {
    char text[48];
    // The fraction is dropped and a negative duration becomes 0. Minutes are not carried into
    // hours: 125.7 gives "2:05" and 3700 gives "61:40".
    const long whole = std::max(0L, static_cast<long>(seconds));
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// An empty string means no paint: table_lines then adds neither the colour nor the reset after it.
const char* colour_of(UnitState state) {
    switch (state) {
        case UnitState::waiting:
            return "";
        case UnitState::writing:
            return "\x1b[33m";
        case UnitState::updated:
            return "\x1b[32m";
        case UnitState::failed:
            return "\x1b[31m";
        case UnitState::current:
            return "\x1b[36m";
        case UnitState::attach_by_usb:
            return "\x1b[35m";
    }
    return "";
}

// The columns, in their order on the screen, and the order in which a narrow screen leaves them
// out.
enum Column { SLOT, SERIAL, KIND, FROM, TO, PROGRESS, STATE, TIME, COLUMNS };
// Indexed by Column, as NAMES is, so both must follow the enum's order. PROGRESS holds a bar of
// ten, a blank and four characters of percentage. The widths add up to 82, and seven separators
// make a full row 89.
constexpr std::size_t WIDTHS[COLUMNS] = {10, 14, 11, 10, 10, 15, 7, 5};
constexpr const char* NAMES[COLUMNS] = {"SLOT", "SERIAL",   "KIND",  "FROM",
                                        "TO",   "PROGRESS", "STATE", "TIME"};
// The columns not listed here stay at every width. They take 37 characters and three separators;
// with the spare column that is the 41 of TABLE_MIN_WIDTH, so a change to their widths must change
// that constant too.
constexpr Column LEFT_OUT_FIRST[] = {FROM, TO, KIND, SERIAL};

// A unit in a line of text: its slot, and its serial where the slot is not the serial.
std::string unit_label(const Unit& unit) {
    if (unit.slot.empty() || unit.slot == unit.serial) {
        return unit.serial;
    }
    return unit.slot + " " + unit.serial;
}

// Drops columns one at a time until a row fits. At width 80 the full row needs 90 with its spare
// column; without FROM it needs 79, and the dropping stops there.
std::vector<Column> columns_for(std::size_t width) {
    std::vector<Column> shown;
    shown.reserve(COLUMNS);
    for (int c = 0; c < COLUMNS; ++c) {
        shown.push_back(static_cast<Column>(c));
    }
    const auto span = [&] {
        std::size_t total = shown.size() - 1;
        for (const Column c : shown) {
            total += WIDTHS[c];
        }
        return total;
    };
    for (const Column c : LEFT_OUT_FIRST) {
        // The extra one keeps the last screen column free, so that a full row does not make the
        // terminal wrap.
        if (span() + 1 <= width) {
            break;
        }
        std::erase(shown, c);
    }
    return shown;
}

}  // namespace

// The keys come out in the order they are assigned here, because Json is the ordered kind. Events
// about the database and the log return early with their own few fields; the rest share the slot,
// serial and kind and then add what their kind calls for.
std::string json_line(const Event& event) {
    Json object;
    object["event"] = event_name(event.kind);
    object["time"] = event.time;
    if (event.kind == EventKind::records_waiting || event.kind == EventKind::records_sent) {
        if (event.kind == EventKind::records_waiting) {
            object["reason"] = event.reason;
        }
        object["pending"] = event.pending;
        return dump(object);
    }
    if (!of_unit(event.kind)) {
        object["path"] = event.path;
        if (event.kind == EventKind::log_failing) {
            object["reason"] = event.reason;
        }
        object["kept"] = event.kept;
        return dump(object);
    }
    object["slot"] = event.unit.slot;
    object["serial"] = event.unit.serial;
    object["kind"] = event.unit.kind;
    // The fields that tie an event to its log record, shared by the three outcomes that carry
    // them. A unit found current was not written, so it passes false and has no "seconds".
    const auto trace = [&](bool timed) {
        if (timed) {
            object["seconds"] = whole_milliseconds(event.elapsed);
        }
        object["record_id"] = event.trace.record_id;
        object["station"] = event.trace.station;
        object["usb_path"] = event.unit.usb_path;
        object["firmware_file"] = event.trace.firmware_file;
        object["firmware_sha256"] = event.trace.firmware_sha256;
        object["signature_key_id"] = event.trace.signature_key_id;
        object["trusted_comment"] = event.trace.trusted_comment;
        object["station_version"] = event.trace.station_version;
    };
    switch (event.kind) {
        case EventKind::seen:
        case EventKind::started:
            // An unknown hardware id is written as null, so the key is there either way.
            object["hardware_id"] = event.unit.hardware_id ? Json(*event.unit.hardware_id) : Json();
            object["build_from"] = event.unit.build_from;
            object["build_to"] = event.unit.build_to;
            break;
        case EventKind::progress:
            object["percent"] = event.percent;
            break;
        case EventKind::finished:
            object["build"] = event.unit.build_to;
            trace(true);
            break;
        case EventKind::failed:
            object["reason"] = event.reason;
            object["detail"] = event.detail;
            trace(true);
            break;
        case EventKind::current:
            object["hardware_id"] = event.unit.hardware_id ? Json(*event.unit.hardware_id) : Json();
            // Nothing was written to this unit, so its build is the one it came with; a finished
            // unit reports build_to under the same key.
            object["build"] = event.unit.build_from;
            trace(false);
            break;
        case EventKind::attach_by_usb:
            object["hardware_id"] = event.unit.hardware_id ? Json(*event.unit.hardware_id) : Json();
            object["build"] = event.unit.build_from;
            object["reason"] = event.reason;
            break;
        case EventKind::log_failing:
        case EventKind::log_written:
        case EventKind::records_waiting:
        case EventKind::records_sent:
            break;
    }
    return dump(object);
}

std::string json_summary(const Tally& counts, const std::string& time,
                         std::optional<std::size_t> records_pending) {
    Json object;
    object["event"] = "summary";
    object["time"] = time;
    object["updated"] = counts.updated;
    object["current"] = counts.current;
    object["failed"] = counts.failed;
    // No value leaves the key out, while a count of 0 is written: a reader can tell a run without
    // a database from one with nothing waiting.
    if (records_pending) {
        object["records_pending"] = *records_pending;
    }
    return dump(object);
}

std::string json_start(const StartInfo& start) {
    Json object;
    object["event"] = "start";
    object["time"] = start.time;
    object["schema"] = EVENTS_SCHEMA_VERSION;
    object["station_version"] = start.station_version;
    object["station"] = start.station;
    object["host"] = start.host;
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array of
    // arrays.
    object["builds"] = Json{{"dravik", start.dravik_build}, {"solmere", start.solmere_build}};
    object["log"] = start.log;
    return dump(object);
}

std::vector<std::string> table_lines(const std::vector<UnitRow>& rows, double now,
                                     const TableStyle& style, const std::string& footer) {
    const auto columns = columns_for(style.width);
    // Takes a cell for every Column, in the enum's order, and joins just the shown ones. Heading
    // and rows both go through it, which keeps them aligned.
    const auto line_of = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (const Column c : columns) {
            if (!line.empty()) {
                line += ' ';
            }
            line += cells[c];
        }
        return line;
    };
    std::vector<std::string> heading(COLUMNS);
    for (int c = 0; c < COLUMNS; ++c) {
        heading[c] = cell(NAMES[c], WIDTHS[c]);
    }
    // Which rows and reasons fit: the heading and the counts take two lines, and the cursor
    // rests on the line under the counts, so that nothing ever scrolls.
    std::vector<bool> shown(rows.size(), true);
    bool reasons = true;
    std::size_t failed = 0;
    for (const UnitRow& row : rows) {
        failed += row.state == UnitState::failed ? 1 : 0;
    }
    // Counted afresh at each call, since the steps below change `shown` and `reasons`. The 3 is
    // the heading, the counts and the cursor's line.
    const auto lines_needed = [&] {
        return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), true)) +
               (reasons ? failed : 0) + 3;
    };
    if (style.height > 0) {
        // Goes from the top and stops as soon as the rest fits. With height 10 and eight rows, two
        // of them updated and one failed, 8 + 1 + 3 = 12 lines are needed; hiding both updated
        // rows brings that to 10.
        for (std::size_t i = 0; i < rows.size() && lines_needed() > style.height; ++i) {
            shown[i] = rows[i].state != UnitState::updated && rows[i].state != UnitState::current;
        }
        // The reasons go all together or not at all.
        if (lines_needed() > style.height) {
            reasons = false;
        }
        // Goes from the bottom up, passing over failed rows. Where failed rows alone exceed the
        // height, they are all still drawn.
        for (std::size_t i = rows.size(); i > 0 && lines_needed() > style.height; --i) {
            if (rows[i - 1].state != UnitState::failed) {
                shown[i - 1] = false;
            }
        }
    }
    std::vector<std::string> lines;
    lines.push_back(line_of(heading));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!shown[i]) {
            continue;
        }
        const UnitRow& row = rows[i];
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(row.percent, 0, 100));
        // The end time, once set, stops the clock of a unit; until then it runs with `now`. A unit
        // not started shows a blank time.
        const double elapsed = row.started_at ? row.ended_at.value_or(now) - *row.started_at : 0.0;
        // Padded before it is painted: the colour sequences take bytes but no room on the screen,
        // and cell would count them.
        std::string state = cell(std::string(state_name(row.state)), WIDTHS[STATE]);
        if (style.colour && *colour_of(row.state) != '\0') {
            std::string painted = colour_of(row.state);
            painted += state;
            painted += "\x1b[0m";
            state = painted;
        }
        // These cells must stand in the order of Column, since line_of picks them by that index.
        lines.push_back(
            line_of({tail_cell(row.unit.slot, WIDTHS[SLOT]), cell(row.unit.serial, WIDTHS[SERIAL]),
                     cell(row.unit.kind, WIDTHS[KIND]), cell(row.unit.build_from, WIDTHS[FROM]),
                     cell(row.unit.build_to, WIDTHS[TO]),
                     bar(row.percent, WIDTHS[PROGRESS] - 5) + " " + percent, state,
                     cell(row.started_at ? seconds_text(elapsed) : "", WIDTHS[TIME])}));
    }
    if (reasons) {
        for (const UnitRow& row : rows) {
            if (row.state == UnitState::failed) {
                lines.push_back(cell(unit_label(row.unit) + ": " + row.reason, style.width - 1));
            }
        }
    }
    const auto hidden = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), false));
    std::string counts = footer;
    if (hidden > 0) {
        // Beside the counts, before the notes that follow them: a narrow line loses its end.
        const auto notes = counts.find("; ");
        // "3 updated; log failing" becomes "3 updated (2 not shown); log failing"; without a "; "
        // the note goes at the end.
        counts.insert(notes == std::string::npos ? counts.size() : notes,
                      " (" + std::to_string(hidden) + " not shown)");
    }
    lines.push_back(cell(counts, style.width - 1));
    for (auto& line : lines) {
        // Trailing blanks only cost the terminal work.
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return lines;
}

std::optional<std::string> plain_line(const Event& event) {
    const std::string unit = unit_label(event.unit);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", event.elapsed);
    switch (event.kind) {
        case EventKind::started:
            return unit + " " + event.unit.kind + ": writing " + event.unit.build_to;
        case EventKind::finished:
            return unit + ": updated to " + event.unit.build_to + " in " + seconds;
        case EventKind::failed:
            return unit + ": FAILED: " + event.reason;
        case EventKind::current:
            return unit + " " + event.unit.kind + ": current, already at " + event.unit.build_from;
        case EventKind::attach_by_usb:
            return unit + " " + event.unit.kind + ": " + event.reason;
        case EventKind::log_failing:
            return "The log " + event.path + " refuses records (" + event.reason +
                   "): " + std::to_string(event.kept) + " kept, no new unit started";
        case EventKind::log_written:
            return "The log " + event.path + " took the records kept";
        case EventKind::records_waiting:
            return std::to_string(event.pending) + " records wait for the database (" +
                   event.reason + ")";
        case EventKind::records_sent:
            return "Records sent to the database; " + std::to_string(event.pending) + " wait";
        case EventKind::seen:
        // These two would fill a plain terminal with lines that report no outcome, so the caller
        // gets no value and prints nothing.
        case EventKind::progress:
            return std::nullopt;
    }
    return std::nullopt;
}

Redraw redraw_text(const std::vector<std::string>& lines, std::size_t previous_lines,
                   std::size_t height) {
    // A table of 30 lines on a terminal now 24 high counts as 23.
    if (height > 0) {
        previous_lines = std::min(previous_lines, height - 1);
    }
    std::string text;
    // Skipped when nothing was drawn before, as terminals take a movement of 0 as 1.
    if (previous_lines > 0) {
        text = "\x1b[" + std::to_string(previous_lines) + "A\r";
    }
    // Runs over the longer of the two tables, so that lines left from a longer old one are
    // cleared. With five old lines and three new, the last two are blanked, and the count returned
    // stays five.
    for (std::size_t i = 0; i < std::max(lines.size(), previous_lines); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += "\x1b[K";
        if (i < lines.size()) {
            text += lines[i];
        }
    }
    return {std::move(text), std::max(lines.size(), previous_lines)};
}

}  // namespace station
