#pragma once
// Where a unit is plugged in. On a line, units are told apart by their place on the hub, not by
// serial: a slot file names the places (one `NAME PATH` a line, the path a USB port path such as
// `1-1.4.2`), and a unit is shown and recorded under its slot's name, or its path where the slot
// has no name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace station {

struct Slot {
    std::string name;
    std::string path;
};

struct SlotTable {
    std::vector<Slot> slots;
    // The slot's name for a USB port path; no value for a path the file does not name.
    [[nodiscard]] std::optional<std::string> name_of(std::string_view path) const;
};

// The slot file's text as a table, or the "ERROR: " line that says which line is wrong: a line
// that is not a name and a path, or a name or a path given twice. Blank lines and lines starting
// with '#' are passed over.
struct ParsedSlots {
    SlotTable table;
    std::string error;  // empty when the file is good
};
ParsedSlots parse_slots(std::string_view text, std::string_view file_name);

// The name a unit goes by on the screen, in its events and its record: its slot's name, else its
// USB port path, else its serial.
std::string slot_of(const SlotTable& slots, const std::optional<std::string>& usb_path,
                    const std::string& serial);

}  // namespace station
