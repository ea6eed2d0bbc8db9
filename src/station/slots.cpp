/*
 * Reads a slot file into a table and picks the name a unit is shown under. The text is cut into
 * lines and words, and reading stops at the first wrong line; a unit's USB port path is then
 * looked up in the table as exact text.
 */
#include "station/slots.hpp"

#include <algorithm>
#include <map>

namespace station {
namespace {

constexpr std::string_view BLANKS = " \t\r";

// The words are views into the line, so the text behind it must outlive them. A '\r' counts as a
// blank, so CRLF line ends leave nothing on the last word.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const auto start = line.find_first_not_of(BLANKS);
        if (start == std::string_view::npos) {
            return words;
        }
        line.remove_prefix(start);
        const auto end = std::min(line.find_first_of(BLANKS), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
}

}  // namespace

std::optional<std::string> SlotTable::name_of(std::string_view path) const {
    const auto slot =
        std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.path == path; });
    if (slot == slots.end()) {
        return std::nullopt;
    }
    return slot->name;
}

ParsedSlots parse_slots(std::string_view text, std::string_view file_name) {
    ParsedSlots parsed;
    std::map<std::string, std::size_t, std::less<>> names;
    std::map<std::string, std::size_t, std::less<>> paths;
    std::size_t number = 0;
    // A file saved by an editor that marks its text as UTF-8.
    constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
    if (text.substr(0, UTF8_MARK.size()) == UTF8_MARK) {
        text.remove_prefix(UTF8_MARK.size());
    }
    // The result still carries the slots read before the wrong line, so a caller must look at the
    // error before using the table.
    const auto wrong = [&](const std::string& what) {
        parsed.error = "ERROR: Slot file " + std::string(file_name) + ", line " +
                       std::to_string(number) + ": " + what;
        return parsed;
    };
    while (!text.empty()) {
        // Counted before any line is passed over, so messages give the line's place in the file.
        ++number;
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        // A last line without '\n' has its end at the text's size: with 5 characters left, end + 1
        // is 6 and is cut back to 5.
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto words = words_of(line);
        // Only a leading '#' makes a comment: "A1 1-1.4 # left" has four words and is refused.
        if (words.empty() || words.front().front() == '#') {
            continue;
        }
        if (words.size() != 2) {
            return wrong("not a slot's name and its USB port path");
        }
        const std::string name(words[0]);
        const std::string path(words[1]);
        if (const auto at = names.find(name); at != names.end()) {
            return wrong("the name " + name + " was given on line " + std::to_string(at->second) +
                         " already");
        }
        if (const auto at = paths.find(path); at != paths.end()) {
            return wrong("the path " + path + " was given on line " + std::to_string(at->second) +
                         " already");
        }
        names.emplace(name, number);
        paths.emplace(path, number);
        parsed.table.slots.push_back({name, path});
    }
    return parsed;
}

// The serial serves only when no path was read; take_unusable passes the HID interface's path in
// its place.
std::string slot_of(const SlotTable& slots, const std::optional<std::string>& usb_path,
                    const std::string& serial) {
    if (!usb_path) {
        return serial;
    }
    return slots.name_of(*usb_path).value_or(*usb_path);
}

}  // namespace station
