#include "capture/format.hpp"

// Reading a capture: every line is checked against the form of its call before anything uses it,
// so that a bad file is one clear failure, never a crash. (Kept apart from the writing side, so
// that the recorder does not carry a JSON reader it never uses.)
#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "capture/hex.hpp"
#include "hidlink/hidapi_table.hpp"

namespace capture {
namespace {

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
    for (const auto& [call, name] : hidlink::HID_CALLS) {
        if (auto forms = hid_call_forms(call)) {
            table.push_back({name, std::move(forms->args), std::move(forms->result)});
        }
    }
    return table;
}

const std::vector<CallForms>& call_table() {
    static const std::vector<CallForms> table = make_call_table();
    return table;
}

bool is_text(const Json& value) {
    if (value.is_string()) {
        return true;
    }
    return value.is_object() && value.size() == 1 && value.contains("hex") &&
           value.at("hex").is_string() && from_hex(value.at("hex").get_ref<const std::string&>());
}

bool fits_unsigned(const Json& value, std::uint64_t most) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= most;
}

bool matches_form(const Json& object, const Form& form);

bool all_match(const Json& list, const Form& form) {
    return list.is_array() && std::all_of(list.begin(), list.end(), [&](const Json& item) {
               return matches_form(item, form);
           });
}

bool is_kind(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::boolean:
            return value.is_boolean();
        case Kind::u8:
            return fits_unsigned(value, 0xFF);
        case Kind::u16:
            return fits_unsigned(value, 0xFFFF);
        case Kind::u64:
            return value.is_number_unsigned();
        case Kind::integer:
            return value.is_number_integer() &&
                   (value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <=
                              static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                        : value.get<std::int64_t>() >= std::numeric_limits<int>::min());
        case Kind::integer_or_null:
            return value.is_null() || is_kind(value, Kind::integer);
        case Kind::number:
            return value.is_number();
        case Kind::hex:
            return value.is_string() && from_hex(value.get_ref<const std::string&>());
        case Kind::digest:
            return value.is_string() && value.get_ref<const std::string&>().size() == 64 &&
                   from_hex(value.get_ref<const std::string&>());
        case Kind::text:
            return is_text(value);
        case Kind::text_or_null:
            return value.is_null() || is_text(value);
        case Kind::ended:
            return value == "end" || value == "timeout" || value == "limit";
        case Kind::version:
            return value.is_string() &&
                   hidlink::parse_version(value.get_ref<const std::string&>()).has_value();
        case Kind::devices:
            return all_match(value, device_fields());
        case Kind::ports:
            return all_match(value, port_fields());
    }
    return false;
}

bool matches_form(const Json& object, const Form& form) {
    if (!object.is_object() || object.size() != form.size()) {
        return false;
    }
    return std::all_of(form.begin(), form.end(), [&](const Field& field) {
        return object.contains(field.name) && is_kind(object.at(field.name), field.kind);
    });
}

bool matches_any(const Json& object, const std::vector<Form>& forms) {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const Form& form) { return matches_form(object, form); });
}

class LineReader {
public:
    LineReader(const std::string& name, std::size_t line) : name_(name), line_(line) {}
    [[noreturn]] void fail(const std::string& reason) const {
        throw CaptureError(name_ + ":" + std::to_string(line_) + ": " + reason);
    }
    const Json& member(const Json& object, const char* key) const {
        if (!object.is_object() || !object.contains(key)) {
            fail(std::string("no \"") + key + "\"");
        }
        return object.at(key);
    }

private:
    const std::string& name_;
    std::size_t line_;
};

Header read_header(const Json& line, const LineReader& reader) {
    if (!line.is_object() || !line.contains("capture") || line.at("capture") != CAPTURE_KIND) {
        reader.fail("not a capture header");
    }
    const Json& format = reader.member(line, "format");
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
    if (!version.is_string() || !(host == "linux" || host == "windows") || !is_text(program) ||
        !args.is_array() || !std::all_of(args.begin(), args.end(), is_text) ||
        !is_kind(config, Kind::text_or_null) || !all_match(firmware, firmware_form) ||
        !timeout.is_number() || timeout.get<double>() < 0) {
        reader.fail("malformed header");
    }
    header.version = version.get<std::string>();
    header.host = host.get<std::string>();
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
    Event event;
    const Json& t = reader.member(line, "t");
    const Json& call = reader.member(line, "call");
    if (!t.is_number() || !call.is_string() || line.size() != 4) {
        reader.fail("malformed event");
    }
    const auto& table = call_table();
    const auto forms = std::find_if(table.begin(), table.end(),
                                    [&](const CallForms& row) { return call == row.call; });
    if (forms == table.end()) {
        reader.fail("unknown call " + call.dump());
    }
    event.t = t.get<double>();
    event.call = call.get<std::string>();
    event.args = reader.member(line, "args");
    event.result = reader.member(line, "result");
    if (!matches_any(event.args, forms->args)) {
        reader.fail("bad arguments of " + event.call + ": " + event.args.dump());
    }
    if (!matches_any(event.result, forms->result)) {
        reader.fail("bad result of " + event.call + ": " + event.result.dump());
    }
    return event;
}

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
        CallMembers& call = members.emplace_back();
        call.call = row.call;
        add_members(row.args, call.args);
        add_members(row.result, call.result);
    }
    return members;
}

Capture parse_capture(std::string_view content, const std::string& name) {
    Capture capture;
    std::size_t line_number = 0;
    std::size_t at = 0;
    bool have_header = false;
    while (at < content.size()) {
        ++line_number;
        const LineReader reader(name, line_number);
        const std::size_t end = content.find('\n', at);
        if (end == std::string_view::npos) {
            reader.fail("cut off in the middle of the line");
        }
        const std::string_view text = content.substr(at, end - at);
        at = end + 1;
        if (capture.ended) {
            reader.fail("more after the end of the run");
        }
        const Json line = Json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            reader.fail("not JSON");
        }
        if (!have_header) {
            capture.header = read_header(line, reader);
            have_header = true;
            continue;
        }
        Event event = read_event(line, reader);
        event.line = line_number;
        capture.ended = event.call == "end";
        capture.events.push_back(std::move(event));
    }
    if (!have_header) {
        throw CaptureError(name + ":1: empty, no header");
    }
    return capture;
}

}  // namespace capture
