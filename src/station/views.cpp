#include "station/views.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace station {
namespace {

// A duration to the millisecond: a clock's last binary digits say nothing to a reader.
double whole_milliseconds(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

using Json = nlohmann::ordered_json;

std::string dump(const Json& object) {
    // A serial that is not UTF-8 must not end the run: its bad bytes are shown replaced.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` cut to `width` characters (a cut text ends in '~'), then padded to it.
std::string cell(const std::string& text, std::size_t width) {
    if (text.size() > width) {
        return text.substr(0, width - 1) + "~";
    }
    return text + std::string(width - text.size(), ' ');
}

std::string bar(int percent, std::size_t width) {
    const auto clamped = static_cast<std::size_t>(std::clamp(percent, 0, 100));
    const std::size_t filled = clamped * width / 100;
    return std::string(filled, '#') + std::string(width - filled, '.');
}

std::string seconds_text(double seconds) {
    char text[48];
    const long whole = std::max(0L, static_cast<long>(seconds));
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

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
    }
    return "";
}

// The cells with one blank between each two.
std::string joined(std::initializer_list<std::string> cells) {
    std::string line;
    for (const std::string& text : cells) {
        if (!line.empty()) {
            line += ' ';
        }
        line += text;
    }
    return line;
}

// Widths of the columns, 79 characters with the blanks between them.
constexpr std::size_t SERIAL_W = 14;
constexpr std::size_t KIND_W = 11;
constexpr std::size_t BUILD_W = 10;
constexpr std::size_t BAR_W = 10;
constexpr std::size_t STATE_W = 7;
constexpr std::size_t TIME_W = 5;

}  // namespace

std::string json_line(const Event& event) {
    Json object;
    object["event"] = event_name(event.kind);
    object["serial"] = event.unit.serial;
    object["kind"] = event.unit.kind;
    switch (event.kind) {
        case EventKind::seen:
        case EventKind::started:
            if (event.unit.hardware_id) {
                object["hardware_id"] = *event.unit.hardware_id;
            }
            object["build_from"] = event.unit.build_from;
            object["build_to"] = event.unit.build_to;
            break;
        case EventKind::progress:
            object["percent"] = event.percent;
            break;
        case EventKind::finished:
            object["build"] = event.unit.build_to;
            object["seconds"] = whole_milliseconds(event.elapsed);
            object["signature_key_id"] = event.signature_key_id;
            object["trusted_comment"] = event.trusted_comment;
            break;
        case EventKind::failed:
            object["reason"] = event.reason;
            object["detail"] = event.detail;
            object["seconds"] = whole_milliseconds(event.elapsed);
            object["signature_key_id"] = event.signature_key_id;
            object["trusted_comment"] = event.trusted_comment;
            break;
    }
    return dump(object);
}

std::string json_summary(const Tally& counts) {
    Json object;
    object["event"] = "summary";
    object["updated"] = counts.updated;
    object["failed"] = counts.failed;
    return dump(object);
}

std::vector<std::string> table_lines(const std::vector<UnitRow>& rows, double now,
                                     const TableStyle& style, const std::string& footer) {
    std::vector<std::string> lines;
    lines.push_back(joined({cell("SERIAL", SERIAL_W), cell("KIND", KIND_W), cell("FROM", BUILD_W),
                            cell("TO", BUILD_W), cell("PROGRESS", BAR_W + 5),
                            cell("STATE", STATE_W), cell("TIME", TIME_W)}));
    for (const UnitRow& row : rows) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(row.percent, 0, 100));
        const double elapsed = row.started_at ? row.ended_at.value_or(now) - *row.started_at : 0.0;
        std::string state = cell(std::string(state_name(row.state)), STATE_W);
        if (style.colour && *colour_of(row.state) != '\0') {
            std::string painted = colour_of(row.state);
            painted += state;
            painted += "\x1b[0m";
            state = painted;
        }
        lines.push_back(joined({cell(row.unit.serial, SERIAL_W), cell(row.unit.kind, KIND_W),
                                cell(row.unit.build_from, BUILD_W),
                                cell(row.unit.build_to, BUILD_W), bar(row.percent, BAR_W), percent,
                                state, cell(row.started_at ? seconds_text(elapsed) : "", TIME_W)}));
    }
    for (const UnitRow& row : rows) {
        if (row.state == UnitState::failed) {
            lines.push_back(cell(row.unit.serial + ": " + row.reason, style.width - 1));
        }
    }
    lines.push_back(cell(footer, style.width - 1));
    for (auto& line : lines) {
        // Trailing blanks only cost the terminal work.
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return lines;
}

std::string redraw_text(const std::vector<std::string>& lines, std::size_t previous_lines) {
    std::string text;
    if (previous_lines > 0) {
        text = "\x1b[" + std::to_string(previous_lines) + "A\r";
    }
    for (std::size_t i = 0; i < std::max(lines.size(), previous_lines); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += "\x1b[K";
        if (i < lines.size()) {
            text += lines[i];
        }
    }
    return text;
}

}  // namespace station
