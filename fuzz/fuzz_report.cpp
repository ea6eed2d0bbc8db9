// The inventory report: for random records the text is ASCII, keeps its layout, and parses back
// as JSON to the same records.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "inventory/types.hpp"
#include "platform/utf8.hpp"

namespace {

// Turns the fuzzer's bytes into up to five inventory records, writes them as a report and holds
// the text to its layout and to what it parses back to. A cursor hands out the input front to
// back, so each field depends on how many bytes earlier ones took. Any broken rule aborts the
// process, which the fuzzer records as a crash.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) {
            // Spent input reads as zeros, so a short input still fills every record it counted;
            // such a record has type 0 and no serial.
            return 0;
        }
        --size;
        return *data++;
    }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The first byte ends up highest: 01 02 03 04 gives 0x01020304.
            value = value << 8U | byte();
        }
        return value;
    }
    std::string text() {
        const std::size_t length = byte() % 24;
        std::string s;
        for (std::size_t i = 0; i < length; ++i) {
            s += static_cast<char>(byte());
        }
        return s;
    }
};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    inventory::InventoryReport report;
    const std::size_t count = in.byte() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        const auto type = static_cast<inventory::EDeviceType>(in.byte() % 7);
        const std::uint32_t hw = in.word();
        // Serials reach the report as UTF-8 text (the readers decode them so).
        inventory::SerialNumber serial;
        // A multiple of 4 leaves the serial unset, which the null branch below needs.
        if (in.byte() % 4 != 0) {
            const std::string raw = in.text();
            serial = platform::decode_utf8_replacing(
                ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
        }
        report.updates_available.push_back(
            inventory::make_unit_record(type, hw, serial, in.word(), in.word()));
    }
    const std::string text = inventory::report_text(report);
    check(!text.empty() && text.back() == '}');
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The empty test must come first: back() needs a character, and a last one that isn't a
        // space means the indent search finds something.
        check(!line.empty() && line.back() != ' ');
        const std::size_t indent = line.find_first_not_of(' ');
        check(indent % 4 == 0);
        for (const char c : line) {
            check(c >= 0x20 && c <= 0x7E);
        }
    }
    // ordered_json keeps keys as written; plain json would sort them, putting "updates_available"
    // before "version" and failing the first-key checks.
    const auto parsed = nlohmann::ordered_json::parse(text);
    check(parsed.size() == 2 && parsed.begin().key() == "version");
    const auto& units = parsed.at("updates_available");
    check(units.size() == report.updates_available.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto& record = report.updates_available[i];
        const auto& unit = units[i];
        check(unit.size() == 6 && unit.begin().key() == "type");
        check(unit.at("type") == static_cast<int>(record.type));
        check(unit.at("Name") == record.Name);
        check(unit.at("hardware_id") == record.hardware_id);
        // An absent serial keeps its key with a null value, so the record still has six.
        check(record.serial_number ? unit.at("serial_number") == *record.serial_number
                                   : unit.at("serial_number").is_null());
        check(unit.at("current_ts") == record.current_ts);
        check(unit.at("update_ts") == record.update_ts);
    }
    return 0;
}
