/*
 * Reads a JSON description of a simulated desk and builds the units on it. parse_scenario() takes
 * what is needed to set up a run, namely the files, the clock, the timeout and the release file,
 * and keeps the text; populate() parses that text again and adds the HID units, bootloaders and
 * other ports to a Desk. A mistake in a unit therefore comes to light only in populate(). Both
 * turn exceptions of the JSON library into ScenarioError, so the small readers they use can let
 * those pass. The remaining functions prepare the settings and command lines of a run.
 */
#include "scenario.hpp"

#include <nlohmann/json.hpp>

#include "frontend/config.hpp"
#include "hidlink/device.hpp"
#include "update/program.hpp"

namespace sim {
namespace {

using Json = nlohmann::json;

// Takes an unsigned JSON number or a string that parse_timestamp_value() can read. Negative
// numbers, fractions, null and other types fall through to the error, which quotes the value and
// the name given in `what`.
std::uint32_t number(const Json& value, const char* what) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint32_t>();
    }
    if (value.is_string()) {
        if (const auto parsed = frontend::parse_timestamp_value(value.get<std::string>())) {
            return *parsed;
        }
    }
    throw ScenarioError(std::string("bad number for ") + what + ": " + value.dump());
}

// The fallback stands in for a missing key only; a key that is present but null or malformed is an
// error.
std::uint32_t number_or(const Json& object, const char* key, std::uint32_t fallback) {
    return object.contains(key) ? number(object.at(key), key) : fallback;
}

// A missing key and an explicit null both mean no serial, while an empty string is kept as a
// value.
std::optional<std::string> serial_of(const Json& object) {
    if (!object.contains("serial") || object.at("serial").is_null()) {
        return std::nullopt;
    }
    return object.at("serial").get<std::string>();
}

// Serves both the unit itself and the one under `linked`, so the two get the same defaults.
DravikIdentity identity_of(const Json& object) {
    return DravikIdentity{serial_of(object), number_or(object, "hw_id", 70),
                          number_or(object, "build_ts", 0)};
}

// The table is built on first use and returned by reference, so the iterators from find() and
// end() in separate calls belong to the same map and can be compared.
const std::map<std::string, std::uint16_t>& hid_kinds() {
    static const std::map<std::string, std::uint16_t> table = {
        {"dravik_usb", PID_DRAVIK_USB},
        {"dravik_ble", PID_DRAVIK_BLE},
        {"solmere", PID_SOLMERE},
        {"wispen", PID_WISPEN},
    };
    return table;
}

HidUnit hid_unit_of(const Json& object) {
    const auto kind = hid_kinds().find(object.at("kind").get<std::string>());
    if (kind == hid_kinds().end()) {
        throw ScenarioError("unknown HID unit kind: " + object.at("kind").dump());
    }
    HidUnit unit;
    unit.product_id = kind->second;
    unit.release_number = static_cast<std::uint16_t>(number_or(object, "bcd", 0x0100));
    unit.own = identity_of(object);
    // Optional fields are assigned only when present, so a missing one keeps the default that
    // HidUnit gives it.
    if (object.contains("usb_path")) {
        unit.usb_path = object.at("usb_path").get<std::string>();
    }
    if (object.contains("linked")) {
        unit.linked = identity_of(object.at("linked"));
    }
    if (object.contains("usage_pages")) {
        unit.usage_pages = object.at("usage_pages").get<std::vector<std::uint16_t>>();
    }
    // Without `faults`, an empty object goes through the same lines and turns every fault off.
    const Json faults = object.value("faults", Json::object());
    unit.faults.refuse_open = faults.value("refuse_open", false);
    unit.faults.fail_sends = faults.value("fail_sends", false);
    unit.faults.failing_reads = faults.value("failing_reads", 0);
    unit.faults.silent = faults.value("silent", false);
    unit.faults.garbage = faults.value("garbage", false);
    // The one fault whose key in the scenario, `link_down`, differs from the name of its field.
    unit.faults.fail_dravik_queries = faults.value("link_down", false);
    unit.faults.loses_reboot_to_bl = faults.value("loses_reboot_to_bl", false);
    return unit;
}

const std::map<std::string, std::uint16_t>& message_names() {
    static const std::map<std::string, std::uint16_t> table = {
        {"INFO", bootlink::MESSAGE_INFO},       {"FW_BEGIN", bootlink::MESSAGE_FW_BEGIN},
        {"FW_DATA", bootlink::MESSAGE_FW_DATA}, {"FW_END", bootlink::MESSAGE_FW_END},
        {"RESET", bootlink::MESSAGE_RESET},
    };
    return table;
}

// Only `message` is required: the reply defaults to "refuse" and `nth` to 1. An unknown message or
// reply is refused here, before the reply is dereferenced, and the error shows the whole object.
Fault fault_of(const Json& object) {
    const auto code = message_names().find(object.at("message").get<std::string>());
    const auto reply = reply_named(object.value("reply", std::string("refuse")));
    if (code == message_names().end() || !reply) {
        throw ScenarioError("bad bootloader fault: " + object.dump());
    }
    return Fault{code->second, object.value("nth", 1), *reply, std::nullopt};
}

}  // namespace

// Builds a header that starts with the magic, followed by `image_bytes` of generated image. A
// family other than the two known names is itself read as the magic, through number(), so a
// scenario can ask for a file with a magic of its own; text that is no number throws
// ScenarioError.
std::string firmware_file(const std::string& family, std::size_t image_bytes) {
    std::uint32_t magic = 0;
    if (family == "dravik") {
        magic = update::DRAVIK_FIRMWARE_HEADER_MAGIC;
    } else if (family == "solmere") {
        magic = update::SOLMERE_FIRMWARE_HEADER_MAGIC;
    } else {
        magic = number(Json(family), "magic");
    }
    std::string file;
    file.reserve(update::HEADER_LEN + image_bytes);
    // Writes the lowest byte first: a magic of 0x11223344 becomes the bytes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) {
        file += static_cast<char>((magic >> static_cast<unsigned>(shift)) & 0xFFU);
    }
    for (std::size_t i = 4; i < update::HEADER_LEN; ++i) {
        file += static_cast<char>(0xE0 + i);  // header bytes the unit checks, not the updater
    }
    // An image that is not all one value, so that a misplaced chunk shows.
    std::uint32_t state = 0x12345678;
    // The fixed seed and the wrapping 32-bit arithmetic give the same bytes on every run, and a
    // shorter image is the start of a longer one. The top eight bits are used because the low bits
    // of such a generator repeat after short cycles.
    for (std::size_t i = 0; i < image_bytes; ++i) {
        state = state * 1103515245U + 12345U;
        file += static_cast<char>(state >> 24U);
    }
    return file;
}

Scenario parse_scenario(const std::string& json_text) {
    Json document;
    try {
        document = Json::parse(json_text);
    } catch (const Json::exception& error) {
        throw ScenarioError(std::string("not JSON: ") + error.what());
    }
    Scenario scenario;
    scenario.text = json_text;
    try {
        if (document.contains("config")) {
            scenario.files["dravik-fwupdate.cfg"] = document.at("config").get<std::string>();
        }
        for (const auto& firmware : document.value("firmware", Json::array())) {
            // Files are keyed by name, so a later entry with the same name replaces the earlier
            // one.
            scenario.files[firmware.at("file").get<std::string>()] =
                firmware_file(firmware.value("magic", std::string("dravik")),
                              firmware.at("image_bytes").get<std::size_t>());
        }
        // Only the exact text "real" turns the virtual clock off.
        scenario.virtual_clock = document.value("clock", std::string("virtual")) != "real";
        scenario.read_timeout_seconds = document.value("read_timeout_seconds", 60.0);
        scenario.release_file = document.value("release_file", std::string());
    } catch (const Json::exception& error) {
        throw ScenarioError(error.what());
    }
    return scenario;
}

// Returns the devices whose answers are withheld, in the order of the scenario. Units are added as
// they are read, so when this throws, the desk already holds those that came before the bad entry.
std::vector<std::string> populate(Desk& desk, const Scenario& scenario) {
    std::vector<std::string> held;
    try {
        const Json document = Json::parse(scenario.text);
        const Json after = document.value("after_update", Json::object());
        desk.dravik_ts_after_update = number_or(after, "dravik_ts", 0);
        desk.solmere_ts_after_update = number_or(after, "solmere_ts", 0);
        for (const auto& object : document.value("hid", Json::array())) {
            desk.add_running(hid_unit_of(object));
        }
        for (const auto& object : document.value("bootloaders", Json::array())) {
            const std::string kind = object.at("kind").get<std::string>();
            const std::string unit = object.value("unit_serial", std::string());
            const std::string pcba = object.value("pcba_serial", std::string());
            const std::uint32_t hw_id = number_or(object, "hw_id", 70);
            // A "wispen" entry gets the solmere bootloader as well; it differs in the running unit
            // set for it below.
            BootUnit port = kind == "dravik" ? dravik_bootloader(unit, pcba, hw_id)
                                             : solmere_bootloader(unit, pcba, hw_id);
            // The fallback is the magic the port already has, so a missing key changes nothing.
            port.magic = number_or(object, "magic", port.magic);
            if (object.contains("usb_path")) {
                port.usb_path = object.at("usb_path").get<std::string>();
            }
            for (const auto& fault : object.value("faults", Json::array())) {
                port.faults.push_back(fault_of(fault));
            }
            // Stays empty except for "wispen", whose running unit takes over the serial and hw_id
            // of this bootloader entry.
            std::optional<HidUnit> becomes;
            if (kind == "wispen") {
                becomes = dongle(PID_WISPEN, 0x0100, unit, hw_id, 0);
            }
            // The device name exists only once the port has been added, so the settings below,
            // which go by that name, have to follow.
            const std::string device = desk.add_bootloader(port, becomes);
            if (!object.value("openable", true)) {
                desk.boot.set_openable(device, false);
            }
            if (object.contains("hold")) {
                // {"message": "FW_DATA", "nth": 3}: the unit stops answering there, mid-image.
                const Json& hold = object.at("hold");
                const auto code = message_names().find(hold.at("message").get<std::string>());
                // A hold without a release_file is refused, as the scenario would then name
                // nothing that could end it.
                if (code == message_names().end() || scenario.release_file.empty()) {
                    throw ScenarioError("a hold needs a message and the scenario's release_file: " +
                                        hold.dump());
                }
                desk.boot.withhold_answers(device, code->second, hold.value("nth", 1));
                held.push_back(device);
            }
        }
        for (const auto& object : document.value("other_ports", Json::array())) {
            UsbTty port;
            // The defaults of UsbTty serve as fallbacks, so an empty entry adds a port with the
            // default ids.
            port.vendor_id =
                static_cast<std::uint16_t>(number_or(object, "vendor_id", port.vendor_id));
            port.product_id =
                static_cast<std::uint16_t>(number_or(object, "product_id", port.product_id));
            desk.boot.add_usb_tty(port);
        }
    } catch (const Json::exception& error) {
        throw ScenarioError(error.what());
    }
    return held;
}

ScenarioSettings::ScenarioSettings(const Scenario& scenario, const Desk& desk)
    : roots_(desk.boot.roots()), timeout_(scenario.read_timeout_seconds) {
    // With a real clock, clock_scope_ stays empty and the clock in use is left alone.
    if (scenario.virtual_clock) {
        clock_scope_.emplace(clock_);
    }
}

std::vector<std::vector<std::string>> split_command_lines(const std::vector<std::string>& args) {
    // Starts with one empty command line, so no arguments still give one line. "a b + c" gives {a,
    // b} and {c}, and a "+" at either end adds an empty line there.
    std::vector<std::vector<std::string>> lines(1);
    for (const auto& arg : args) {
        if (arg == "+") {
            lines.emplace_back();
        } else {
            lines.back().push_back(arg);
        }
    }
    return lines;
}

// Arguments are joined by single spaces without quoting, so the result is for display: "a b" as
// one argument looks the same as two.
std::string shown_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::string shown = "$ " + program;
    for (const auto& arg : args) {
        shown += " " + arg;
    }
    return shown;
}

}  // namespace sim
