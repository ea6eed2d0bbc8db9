/*
 * Parses a capture line by line into a header and events, or throws one CaptureError naming file
 * and line. A table gives, for each call, the forms its arguments and result may take; the checks
 * walk a JSON value against those forms and return a fault in words, or nothing. Each level puts
 * its own place in front of the fault from below, and LineReader finally adds the file and line
 * before throwing. Values are converted only after their check has passed, so the conversions can
 * rely on the types. The same table also supplies the list of member names that call_members
 * returns.
 */
#include "capture/format.hpp"

// Reading a capture: every line is checked against the form of its call before anything uses it,
// so that a bad file is one clear failure, never a crash. (Kept apart from the writing side, so
// that the recorder does not carry a JSON reader it never uses.)
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "capture/hex.hpp"
#include "hidlink/hidapi_table.hpp"
#include "platform/bytes.hpp"

namespace capture {
namespace {

// Each kind has its case in kind_fault. The two list kinds, devices and ports, also need a form
// for their items, which add_members has to know as well.
enum class Kind {
    boolean,
    u8,
    u16,
    u64,
    integer,  // fits an int
    integer_or_null,
    number,
    hex,
    digest,  // 32 bytes in hexadecimal
    text,
    text_or_null,
    ended,    // how a read ended
    version,  // the HID library's, "0.13.1"
    devices,
    ports,
};

struct Field {
    const char* name;
    Kind kind;
};

using Form = std::vector<Field>;

// What each call's arguments and result hold: each a list of forms, of which an object must match
// one exactly (the same members, each of its kind).
struct CallForms {
    const char* call;
    std::vector<Form> args;
    std::vector<Form> result;
};

// The static form is built on the first call and lives until the program ends, so returning a
// reference is sound. The order matters only for the failure texts and for which fault is found
// first, not for matching.
const Form& device_fields() {
    static const Form fields = {
        {"path", Kind::text},
        {"vendor_id", Kind::u16},
        {"product_id", Kind::u16},
        {"serial_number", Kind::text_or_null},
        {"release_number", Kind::u16},
        {"manufacturer_string", Kind::text_or_null},
        {"product_string", Kind::text_or_null},
        {"usage_page", Kind::u16},
        {"usage", Kind::u16},
        {"interface_number", Kind::integer},
        {"bus_type", Kind::integer_or_null},  // null: the library's structure has none
    };
    return fields;
}

const Form& port_fields() {
    static const Form fields = {
        {"device", Kind::text}, {"description", Kind::text}, {"hwid", Kind::text}};
    return fields;
}

// The forms of a HID call's event, by the call; no value for a call that is not recorded.
struct HidForms {
    std::vector<Form> args;
    std::vector<Form> result;
};
// The inner braces count: {{}} is a list of one form without members, which only the object {}
// matches. A list with no form at all would match nothing.
std::optional<HidForms> hid_call_forms(hidlink::HidCall call) {
    using hidlink::HidCall;
    switch (call) {
        case HidCall::init:
        case HidCall::exit:
            return HidForms{{{}}, {{{"ret", Kind::integer}}}};
        case HidCall::enumerate:
            return HidForms{{{{"vendor_id", Kind::u16}, {"product_id", Kind::u16}}},
                            {{{"devices", Kind::devices}}}};
        case HidCall::free_enumeration:
            return std::nullopt;  // memory only
        case HidCall::open_path:
            return HidForms{{{{"path", Kind::text}}}, {{{"dev", Kind::u64}}}};
        case HidCall::send_feature_report:
            return HidForms{{{{"dev", Kind::u64}, {"data", Kind::hex}}},
                            {{{"ret", Kind::integer}}}};
        case HidCall::get_feature_report:
            return HidForms{{{{"dev", Kind::u64}, {"data", Kind::hex}}},
                            {{{"ret", Kind::integer}, {"data", Kind::hex}}}};
        case HidCall::error:
            return HidForms{{{{"dev", Kind::u64}}}, {{{"text", Kind::text_or_null}}}};
        case HidCall::close:
            return HidForms{{{{"dev", Kind::u64}}}, {{}}};
    }
    return std::nullopt;
}

// Where a result has two forms, one is usually success and the other an "error" text. The two
// argument forms of serial_write are the two shapes that put_write_data produces, and must stay in
// step with it.
std::vector<CallForms> make_call_table() {
    std::vector<CallForms> table = {
        // A capture made before the version was recorded has none.
        {"hid_load",
         {{}},
         {{{"loaded", Kind::boolean}}, {{"loaded", Kind::boolean}, {"version", Kind::version}}}},
        {"serial_list", {{}}, {{{"ports", Kind::ports}}}},
        {"serial_open",
         {{{"device", Kind::text}}},
         {{{"port", Kind::u64}}, {{"error", Kind::text}}}},
        {"serial_discard", {{{"port", Kind::u64}}}, {{}, {{"error", Kind::text}}}},
        {"serial_write",
         {{{"port", Kind::u64}, {"data", Kind::hex}},
          {{"port", Kind::u64},
           {"length", Kind::u64},
           {"sha256", Kind::digest},
           {"head", Kind::hex}}},
         {{}, {{"error", Kind::text}}}},
        {"serial_read",
         {{{"port", Kind::u64},
           {"end", Kind::u8},
           {"timeout", Kind::number},
           {"max_bytes", Kind::u64}}},
         {{{"data", Kind::hex}, {"ended", Kind::ended}}, {{"error", Kind::text}}}},
        {"serial_close", {{{"port", Kind::u64}}}, {{}}},
        {"sleep", {{{"seconds", Kind::number}}}, {{}}},
        {"clock_now", {{}}, {{{"seconds", Kind::number}}}},
        {"line", {{{"text", Kind::text}}}, {{}}},
        {"end", {{{"status", Kind::integer}}}, {{}}},
    };
    // The HID calls take their names from the shared list. One without forms gets no row, so an
    // event that names it is refused as an unknown call.
    for (const auto& [call, name] : hidlink::HID_CALLS) {
        if (auto forms = hid_call_forms(call)) {
            table.push_back({name, std::move(forms->args), std::move(forms->result)});
        }
    }
    return table;
}

const std::vector<CallForms>& call_table() {
    // Built once, on first use; the rows are then only read, so pointers to them stay good.
    static const std::vector<CallForms> table = make_call_table();
    return table;
}

// What is wrong with a field, in words, for a failure text; nothing when it is of its kind. The
// line's text is at hand so that a bad hexadecimal digit can be shown at its column.
using Fault = std::optional<std::string>;

// The column (from 1) of the first digit of `digits` where it stands as a member's value in
// `line`; none when it is not written there plainly.
std::optional<std::size_t> value_column(std::string_view line, const std::string& digits) {
    // The raw line is searched for the digits in their quotes. If the line spells one of them with
    // a JSON escape, the text is not found and the failure simply carries no column.
    const std::string quoted = "\"" + digits + "\"";
    for (std::size_t at = line.find(quoted); at != std::string_view::npos;
         at = line.find(quoted, at + 1)) {
        // The character before the value, blanks aside, must be a colon, which tells a value from
        // a member name. At position 0 nothing stands before, and at - 1 would wrap round.
        const std::size_t before =
            at == 0 ? std::string_view::npos : line.find_last_not_of(" \t", at - 1);
        if (before != std::string_view::npos && line[before] == ':') {
            // One step passes the quote and one turns an offset from 0 into a column from 1: in
            // {"hex":"zz"} the quote is at offset 7 and the first z in column 9.
            return at + 2;
        }
    }
    return std::nullopt;
}

Fault hex_fault(const Json& value, std::string_view line) {
    if (!value.is_string()) {
        return "not a string of hexadecimal digits: " + value.dump();
    }
    const auto& digits = value.get_ref<const std::string&>();
    // Called only once a fault is found, so good lines are never searched. In {"data":"0x1f"} the
    // digits begin in column 10, and the x, at offset 1, is reported in column 11.
    const auto at = [&](std::size_t offset) {
        const auto column = value_column(line, digits);
        return column ? " at column " + std::to_string(*column + offset) : std::string();
    };
    const auto bad =
        std::find_if(digits.begin(), digits.end(), [](char c) { return hex_digit_value(c) < 0; });
    if (bad != digits.end()) {
        return std::string("not a hexadecimal digit '") + *bad + "'" +
               at(static_cast<std::size_t>(bad - digits.begin()));
    }
    // Tested after the digits, so a stray character is named before a wrong length is. An empty
    // string has no fault and stands for no bytes.
    if (digits.size() % 2 != 0) {
        return "odd number of hex digits (" + std::to_string(digits.size()) + ")" + at(0);
    }
    return std::nullopt;
}

Fault text_fault(const Json& value, std::string_view line) {
    if (value.is_string()) {
        return std::nullopt;
    }
    // The object may hold "hex" and nothing else, so that it cannot be taken for some other
    // structure.
    if (!value.is_object() || value.size() != 1 || !value.contains("hex")) {
        return "not a text (a string, or {\"hex\": ...}): " + value.dump();
    }
    if (auto fault = hex_fault(value.at("hex"), line)) {
        return "\"hex\": " + *fault;
    }
    return std::nullopt;
}

Fault unsigned_fault(const Json& value, std::uint64_t most) {
    // The parser stores whole numbers from 0 up as unsigned, so negative numbers and fractions
    // fail the first test. So does a number too large for 64 bits, which becomes a floating-point
    // one.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= most) {
        return std::nullopt;
    }
    return value.dump() + " is not a whole number from 0 to " + std::to_string(most);
}

// Declared ahead because the checks call each other in a ring: a form checks its fields' kinds, a
// list kind checks its items, and each item is checked against a form. It ends there, as the item
// forms hold no lists.
Fault form_fault(const Json& object, const Form& form, std::string_view line);

Fault list_fault(const Json& list, const Form& form, std::string_view line) {
    if (!list.is_array()) {
        return "not a list: " + list.dump();
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto fault = form_fault(list[i], form, line)) {
            // Items are counted from 1. A bad second device reads: "devices": item 2: "vendor_id":
            // 70000 is not a whole number from 0 to 65535.
            return "item " + std::to_string(i + 1) + ": " + *fault;
        }
    }
    return std::nullopt;
}

// The switch has no default, so that a compiler can warn of a kind without a case.
Fault kind_fault(const Json& value, Kind kind, std::string_view line) {
    switch (kind) {
        case Kind::boolean:
            return value.is_boolean() ? Fault() : value.dump() + " is not true or false";
        case Kind::u8:
            return unsigned_fault(value, 0xFF);
        case Kind::u16:
            return unsigned_fault(value, 0xFFFF);
        case Kind::u64:
            return value.is_number_unsigned()
                       ? Fault()
                       : value.dump() + " is not a whole number of 0 or more";
        case Kind::integer: {
            // An unsigned value can only be too large and a signed one, being negative when
            // parsed, only too small, so each needs one bound. Reading a huge unsigned value as
            // signed first could turn it negative and let it through.
            const bool fits = value.is_number_integer() &&
                              (value.is_number_unsigned()
                                   ? value.get<std::uint64_t>() <=
                                         static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                                   : value.get<std::int64_t>() >= std::numeric_limits<int>::min());
            return fits ? Fault() : value.dump() + " is not a whole number that fits an int";
        }
        case Kind::integer_or_null:
            return value.is_null() ? Fault() : kind_fault(value, Kind::integer, line);
        case Kind::number:
            return value.is_number() ? Fault() : value.dump() + " is not a number";
        case Kind::hex:
            return hex_fault(value, line);
        case Kind::digest:
            // A value that is not a string skips this test and is refused by hex_fault below.
            if (value.is_string() && value.get_ref<const std::string&>().size() != 64) {
                return std::to_string(value.get_ref<const std::string&>().size()) +
                       " digits, not the 64 of a SHA-256";
            }
            return hex_fault(value, line);
        case Kind::text:
            return text_fault(value, line);
        case Kind::text_or_null:
            return value.is_null() ? Fault() : text_fault(value, line);
        case Kind::ended:
            return value == "end" || value == "timeout" || value == "limit"
                       ? Fault()
                       : value.dump() + R"( is not "end", "timeout" or "limit")";
        case Kind::version:
            return value.is_string() &&
                           hidlink::parse_version(value.get_ref<const std::string&>()).has_value()
                       ? Fault()
                       : value.dump() + " is not a version A.B.C";
        case Kind::devices:
            return list_fault(value, device_fields(), line);
        case Kind::ports:
            return list_fault(value, port_fields(), line);
    }
    return "of no known kind";
}

std::string member_names(const Form& form) {
    std::string names = "{";
    for (const Field& field : form) {
        // The opening brace is already there, so a size above 1 means that a name has been added
        // and a comma is due.
        names += (names.size() > 1 ? ", " : "") + std::string(field.name);
    }
    return names + "}";
}

bool has_members_of(const Json& object, const Form& form) {
    // Equal size and every name present together mean exactly these members, given that no form
    // repeats a name.
    return object.size() == form.size() &&
           std::all_of(form.begin(), form.end(),
                       [&](const Field& field) { return object.contains(field.name); });
}

// The members are compared before the values, so at() below always finds its field, and an extra
// or missing member is reported as such. Only the first bad field is told.
Fault form_fault(const Json& object, const Form& form, std::string_view line) {
    if (!object.is_object()) {
        return "not an object: " + object.dump();
    }
    if (!has_members_of(object, form)) {
        return "members " + member_names(form) + " expected, not " + object.dump();
    }
    for (const Field& field : form) {
        if (auto fault = kind_fault(object.at(field.name), field.kind, line)) {
            return "\"" + std::string(field.name) + "\": " + *fault;
        }
    }
    return std::nullopt;
}

// Matches one of `forms`; else why not, told against the form with the same members, or the
// list of forms when none has them.
Fault forms_fault(const Json& object, const std::vector<Form>& forms, std::string_view line) {
    // The fault kept is that of the first form whose members fit but whose values do not; it says
    // more than a list of all the forms. A later form that matches fully still wins.
    Fault first;
    for (const Form& form : forms) {
        if (object.is_object() && has_members_of(object, form)) {
            Fault fault = form_fault(object, form, line);
            if (!fault) {
                return std::nullopt;
            }
            if (!first) {
                first = std::move(fault);
            }
        }
    }
    if (first) {
        return first;
    }
    // No form has these members, so all are shown: a serial_open result {} gives "members {port}
    // or {error} expected, not {}".
    std::string expected;
    for (const Form& form : forms) {
        expected += (expected.empty() ? "" : " or ") + member_names(form);
    }
    return "members " + expected + " expected, not " + object.dump();
}

// Ties a line's text to its file name and number for the failure texts. It keeps a reference to
// the name and a view of the text, so both must outlive it; parse_capture makes a new one for each
// line.
class LineReader {
public:
    LineReader(const std::string& name, std::size_t line, std::string_view text)
        : name_(name), line_(line), text_(text) {}
    [[noreturn]] void fail(const std::string& reason) const {
        throw CaptureError(name_ + ":" + std::to_string(line_) + ": " + reason);
    }
    // The reference returned points into the object given, which must therefore outlive it.
    const Json& member(const Json& object, const char* key) const {
        if (!object.is_object() || !object.contains(key)) {
            fail(std::string("no \"") + key + "\"");
        }
        return object.at(key);
    }
    [[nodiscard]] std::string_view text() const { return text_; }

private:
    const std::string& name_;
    std::size_t line_;
    std::string_view text_;
};

Header read_header(const Json& line, const LineReader& reader) {
    // The kind is checked before anything else, so a JSON file of another sort is told apart from
    // a damaged capture.
    if (!line.is_object() || !line.contains("capture") || line.at("capture") != CAPTURE_KIND) {
        reader.fail("not a capture header");
    }
    const Json& format = reader.member(line, "format");
    // Comes ahead of the other members, so that a capture of another format is refused for its
    // version and not for a member it may lack.
    if (format != FORMAT_VERSION) {
        reader.fail("unknown format version " + format.dump());
    }
    Header header;
    const Json& version = reader.member(line, "version");
    const Json& host = reader.member(line, "host");
    const Json& program = reader.member(line, "program");
    const Json& args = reader.member(line, "args");
    const Json& config = reader.member(line, "config");
    const Json& firmware = reader.member(line, "firmware");
    const Json& timeout = reader.member(line, "read_timeout");
    const Form firmware_form = {
        {"name", Kind::text}, {"size", Kind::u64}, {"sha256", Kind::digest}};
    // Throws on a fault and returns otherwise, so each check guards the lines after it. Unlike an
    // event, a header may hold members that are not looked at here.
    const auto check = [&](const char* key, Fault fault) {
        if (fault) {
            reader.fail("malformed header: \"" + std::string(key) + "\": " + *fault);
        }
    };
    check("version", version.is_string() ? Fault() : version.dump() + " is not a string");
    check("host", host == "linux" || host == "windows"
                      ? Fault()
                      : host.dump() + R"( is not "linux" or "windows")");
    check("program", text_fault(program, reader.text()));
    // Must precede the loop, which would otherwise walk the members of an object as if they were
    // arguments.
    check("args", args.is_array() ? Fault() : "not a list: " + args.dump());
    for (const auto& arg : args) {
        check("args", text_fault(arg, reader.text()));
    }
    check("config", kind_fault(config, Kind::text_or_null, reader.text()));
    check("firmware", list_fault(firmware, firmware_form, reader.text()));
    // The type is tested first because get<double>() throws on a value that is not a number.
    check("read_timeout", timeout.is_number() && timeout.get<double>() >= 0
                              ? Fault()
                              : timeout.dump() + " is not a number of seconds");
    header.version = version.get<std::string>();
    header.host = host.get<std::string>();
    // Kept since the build and its host were recorded; older captures have none of them.
    for (auto [key, field] :
         {std::pair{"build", &header.build}, std::pair{"revision", &header.revision},
          std::pair{"os", &header.os}, std::pair{"os_release", &header.os_release}}) {
        // An absent member leaves its field empty, but one that is present must be a string.
        if (line.contains(key)) {
            const Json& value = line.at(key);
            check(key, value.is_string() ? Fault() : value.dump() + " is not a string");
            *field = value.get<std::string>();
        }
    }
    header.program = text_of(program);
    for (const auto& arg : args) {
        header.args.push_back(text_of(arg));
    }
    if (!config.is_null()) {
        header.config = text_of(config);
    }
    for (const auto& file : firmware) {
        header.firmware.push_back({text_of(file.at("name")), file.at("size").get<std::uint64_t>(),
                                   file.at("sha256").get<std::string>()});
    }
    header.read_timeout_seconds = timeout.get<double>();
    return header;
}

Event read_event(const Json& line, const LineReader& reader) {
    if (!line.is_object()) {
        reader.fail(R"(not an object: an event is {"t", "call", "args", "result"})");
    }
    // Refuses extra members, while the member() calls below refuse missing ones; together they
    // hold an event to exactly four.
    for (const auto& [key, value] : line.items()) {
        if (key != "t" && key != "call" && key != "args" && key != "result") {
            reader.fail("unknown member \"" + key +
                        R"(": an event is {"t", "call", "args", "result"})");
        }
    }
    Event event;
    const Json& t = reader.member(line, "t");
    const Json& call = reader.member(line, "call");
    if (!t.is_number()) {
        reader.fail("\"t\" is not a number: " + t.dump());
    }
    if (!call.is_string()) {
        reader.fail("\"call\" is not a string: " + call.dump());
    }
    const auto& table = call_table();
    // The table is short, so a linear search does. The name is matched exactly, with its case.
    const auto forms = std::find_if(table.begin(), table.end(),
                                    [&](const CallForms& row) { return call == row.call; });
    if (forms == table.end()) {
        reader.fail("unknown call " + call.dump());
    }
    event.t = t.get<double>();
    event.call = call.get<std::string>();
    event.args = reader.member(line, "args");
    event.result = reader.member(line, "result");
    // The forms depend on the call, so this can only follow the table lookup. The arguments are
    // checked first, and a line with both parts bad reports only them.
    if (auto fault = forms_fault(event.args, forms->args, reader.text())) {
        reader.fail("bad arguments of " + event.call + ": " + *fault);
    }
    if (auto fault = forms_fault(event.result, forms->result, reader.text())) {
        reader.fail("bad result of " + event.call + ": " + *fault);
    }
    return event;
}

// Collects the names from all forms into one set, so a name that several forms share appears once.
// For a list kind it also goes into the item form: hid_enumerate's result gives "devices" and the
// members of a device, side by side.
void add_members(const std::vector<Form>& forms, std::set<std::string>& names) {
    for (const Form& form : forms) {
        for (const Field& field : form) {
            names.insert(field.name);
            if (field.kind == Kind::devices || field.kind == Kind::ports) {
                add_members({field.kind == Kind::devices ? device_fields() : port_fields()}, names);
            }
        }
    }
}

}  // namespace

std::vector<CallMembers> call_members() {
    std::vector<CallMembers> members;
    for (const CallForms& row : call_table()) {
        // The reference is used only until the next emplace_back, which may move the elements.
        CallMembers& call = members.emplace_back();
        call.call = row.call;
        add_members(row.args, call.args);
        add_members(row.result, call.result);
    }
    return members;
}

// The first line must be the header and every other line an event; a blank line is neither and
// fails as not JSON. Nothing is returned from a bad capture but the exception, except for a last
// line cut off, which is left out and noted in cut_line.
Capture parse_capture(std::string_view content, const std::string& name) {
    Capture capture;
    std::size_t line_number = 0;
    std::size_t at = 0;
    bool have_header = false;
    while (at < content.size()) {
        ++line_number;
        const std::size_t end = content.find('\n', at);
        const bool last_unended = end == std::string_view::npos;
        // With npos as its length, substr takes all that is left. The view points into content,
        // without the line end.
        const std::string_view text = content.substr(at, last_unended ? end : end - at);
        // Moved on before the line is examined, so that every path through the loop makes
        // progress.
        at = last_unended ? content.size() : end + 1;
        const LineReader reader(name, line_number, text);
        // Checked before parsing, so anything after the end event is refused, even a blank or
        // broken line that would otherwise count as cut off.
        if (capture.ended) {
            reader.fail("more after the end of the run");
        }
        // The last argument turns exceptions off; bad JSON comes back as a discarded value
        // instead.
        const Json line = Json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            // A run that is killed, or a disk that fills, leaves its last line unfinished: the
            // capture then ends with the event before it. A broken line that was ended is no
            // such thing.
            if (last_unended && have_header) {
                // The number is kept so that a caller can tell this from a capture that stops at a
                // whole line. In both cases ended stays false.
                capture.cut_line = line_number;
                break;
            }
            // The first line gets no such leave, since without a header the events cannot be used.
            // A last line that lacks its line end but is whole JSON never comes here and is read
            // as usual.
            reader.fail(last_unended ? "cut off in the middle of the header" : "not JSON");
        }
        if (!have_header) {
            capture.header = read_header(line, reader);
            have_header = true;
            continue;
        }
        Event event = read_event(line, reader);
        event.line = line_number;
        // Once this is true any further line throws above, so it tells whether the last event was
        // the end.
        capture.ended = event.call == "end";
        capture.events.push_back(std::move(event));
    }
    if (!have_header) {
        throw CaptureError(name + ":1: empty, no header");
    }
    return capture;
}

}  // namespace capture
