#pragma once
// The two views of the event stream: one JSON object a line for a program that drives the
// station, and a live table for a person at a terminal.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "station/events.hpp"

namespace station {

// {"event":"progress","serial":"...","kind":"...",...} without a line end.
std::string json_line(const Event& event);
// {"event":"summary","time":...,"updated":N,"current":C,"failed":M}: the last line of a run.
// `records_pending`: with --records, the records not yet in the database.
std::string json_summary(const Tally& counts, const std::string& time,
                         std::optional<std::size_t> records_pending = {});

// The events' layout, as docs/station-events.schema.json describes it; a program that reads them
// checks it in the first event.
inline constexpr int EVENTS_SCHEMA_VERSION = 2;

// What the first event says of the run.
struct StartInfo {
    std::string time{};
    std::string station_version{};
    std::string station{};
    std::string host{};
    std::string dravik_build{};  // "0x6512AB34"
    std::string solmere_build{};
    std::string log{};
};
std::string json_start(const StartInfo& start);

// How the table is drawn.
struct TableStyle {
    bool colour = false;
    std::size_t width = 80;  // no line is longer than one less (colour sequences aside)
    std::size_t height = 0;  // the table takes fewer lines than this; 0: no bound
};

// The narrowest and lowest terminal the table fits: a slot, the progress, the state and the time
// on one row, under the heading and over the counts. Below it, plain lines.
inline constexpr std::size_t TABLE_MIN_WIDTH = 41;
inline constexpr std::size_t TABLE_MIN_HEIGHT = 4;

// The table as lines: a heading, one row per unit, then the reason of each failed unit, then
// `footer`. Each fits the style's width; columns are left out, least needed first, where the width
// is short. Where the rows do not fit the height, the rows of updated and current units are left
// out first (the counts line counts them), then the reasons, then the rows after the last that
// fits, and the footer says how many rows are not shown. A failed unit keeps its row.
std::vector<std::string> table_lines(const std::vector<UnitRow>& rows, double now,
                                     const TableStyle& style, const std::string& footer);

// One line for a terminal that takes no cursor movement (TERM=dumb, or too small for the table):
// the unit and what became of it; no value for an event that such a terminal is not told.
std::optional<std::string> plain_line(const Event& event);

// The table drawn again over the one drawn before, in place: the cursor goes back up over the
// `previous_lines` still on the screen, and each line clears what it leaves of the old one. A
// terminal of `height` rows (0: not known) keeps at most height - 1 of them above the cursor's
// line: one made shorter has pushed the rest up out of reach, and going over them again would
// scroll it at every drawing.
struct Redraw {
    std::string text;
    std::size_t lines = 0;  // the table's lines on the screen once it is written
};
Redraw redraw_text(const std::vector<std::string>& lines, std::size_t previous_lines,
                   std::size_t height = 0);

}  // namespace station
