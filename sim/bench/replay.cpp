/*
 * Runs the program's entry function against a recorded capture and reports whether it made the
 * same calls in the same order. The text is parsed and the run's files are laid out first; then
 * the HID table, serial layer, clock and printed output are replaced by versions that forward to
 * one Replayer. Its take() compares a call with the next event and hands back the recorded result.
 * The forwarding code finds the Replayer through the `active` pointer, so one must exist before
 * the program starts. A difference, or the end of a capture that was cut short, unwinds the
 * program with ReplayStop, and the report is then written from what the Replayer noted.
 */
#include "replay.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "capture/format.hpp"
#include "capture/hex.hpp"
#include "capture/sha256.hpp"
#include "frontend/commands.hpp"
#include "frontend/entry.hpp"
#include "hidlink/hidapi_table.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/serial.hpp"
#include "platform/utf8.hpp"
#include "scratch_folder.hpp"

namespace sim {
namespace {

using capture::Json;

// Ends the program's run from inside one of its calls. Not a std::exception, so that nothing in
// the program takes it for a failure of its own.
struct ReplayStop {};

// Filled in at most once per replay: take() compares nothing further once it is set, so it
// describes the first call that differed and not one of its consequences.
struct Divergence {
    std::size_t event;  // index into the capture's events; the end when the capture has no more
    std::string expected;
    std::string actual;
    std::vector<std::string> detail;  // where the bytes of the two first differ, if they are bytes
};

// The text is put together by hand, which fixes `call` ahead of `args`; both parts are dumped as
// JSON, so quotes inside them come out escaped.
std::string shown_call(std::string_view call, const Json& args) {
    return "{\"call\":" + Json(call).dump() + ",\"args\":" + args.dump() + "}";
}

// A few bytes of `bytes` around `offset`, the byte there in brackets ("[end]" past the last).
std::string byte_window(ByteView bytes, std::size_t offset) {
    constexpr std::size_t AROUND = 4;
    // The offset is unsigned, so it is tested before the subtraction: 2 - 4 would wrap to a huge
    // number. In a long string, offset 10 shows bytes 6 to 14 and offset 2 shows bytes 0 to 6.
    const std::size_t from = offset > AROUND ? offset - AROUND : 0;
    const std::size_t to = std::min(bytes.size(), offset + AROUND + 1);
    std::string shown = from > 0 ? "..." : "";
    // The upper bound is at least offset + 1, so the loop reaches the offset even when it lies
    // just past the last byte. Three bytes with offset 3 give `to` = 3, yet the loop still runs
    // for i = 3 and prints "[end]".
    for (std::size_t i = from; i < std::max(to, offset + 1); ++i) {
        const std::string byte = i < bytes.size() ? to_hex(bytes.subspan(i, 1)) : "end";
        shown += (i > from ? " " : "") + (i == offset ? "[" + byte + "]" : byte);
    }
    return shown + (to < bytes.size() ? "..." : "");
}

// Where the bytes of a call's arguments first differ from the capture's, pointed at: a 64-byte
// report that differs in one byte is otherwise two long strings of digits to compare by eye.
std::vector<std::string> byte_difference(const Json& expected, const Json& actual) {
    // Only the first of the two keys that differs is described. When the difference lies in
    // another argument, such as `dev`, neither key qualifies and the result is empty.
    for (const char* key : {"data", "head"}) {
        if (!expected.contains(key) || !actual.contains(key) || expected[key] == actual[key]) {
            continue;
        }
        const auto capture_bytes = capture::from_hex(expected[key].get<std::string>());
        const auto program_bytes = capture::from_hex(actual[key].get<std::string>());
        // Text that does not decode as hex has no byte offset to point at, so it adds no detail;
        // the divergence itself is still reported.
        if (!capture_bytes || !program_bytes) {
            continue;
        }
        // This form of mismatch stops at the end of the shorter range. If 3 recorded bytes are the
        // start of 5 from the program, the offset is 3: the capture's window then shows "[end]"
        // and the program's shows its fourth byte.
        const auto parted = std::mismatch(capture_bytes->begin(), capture_bytes->end(),
                                          program_bytes->begin(), program_bytes->end());
        const auto offset = static_cast<std::size_t>(parted.first - capture_bytes->begin());
        // Equal lengths read as "at byte offset 5 of 64"; otherwise both lengths are spelled out,
        // since the length is then part of the difference.
        const std::string sizes =
            capture_bytes->size() == program_bytes->size()
                ? " of " + std::to_string(capture_bytes->size())
                : ": the capture has " + std::to_string(capture_bytes->size()) +
                      " bytes, the program " + std::to_string(program_bytes->size());
        return {"  first difference: \"" + std::string(key) + "\" at byte offset " +
                    std::to_string(offset) + sizes,
                "    capture: " + byte_window(*capture_bytes, offset),
                "    program: " + byte_window(*program_bytes, offset)};
    }
    return {};
}

class Replayer;
Replayer* active = nullptr;  // process-wide: the replay whose HID table is in use

// Walks the capture's events once, front to back. At most one of divergence_ and cut_ is ever set,
// and neither is cleared, so the first stop decides the outcome. The capture is held by reference
// and must outlive this object, as must anything in it that take() has returned.
class Replayer {
public:
    // Only one Replayer may live at a time: a second would take over `active`, and the end of
    // either would clear it for both.
    explicit Replayer(const capture::Capture& capture) : capture_(capture) { active = this; }
    ~Replayer() { active = nullptr; }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // The recorded result of the program's call, which must be the next event. Calls made while
    // the program cleans up (`cleanup`) never throw: they come from destructors.
    const Json& take(std::string_view call, const Json& args, bool cleanup = false) {
        // Static, because take() returns a reference that has to stay valid after it returns.
        static const Json nothing = Json::object();
        // Reached by calls made after the replay has stopped, such as those of destructors during
        // unwinding. An ordinary call throws again, so a program that swallowed the first
        // ReplayStop still cannot carry on; the divergence noted first is left as it is.
        if (divergence_ || cut_) {
            if (cleanup) {
                return nothing;
            }
            throw ReplayStop{};
        }
        // Running out of events has two meanings. With an end record in the capture, the program
        // did more than was recorded, which is a divergence. Without one, the recording simply
        // broke off and the program agreed with all of it.
        if (next_ == capture_.events.size()) {
            if (capture_.ended) {
                divergence_ = Divergence{next_, "nothing more", shown_call(call, args), {}};
            } else {
                cut_ = true;
            }
        } else if (const auto& event = capture_.events[next_];
                   event.call != call || event.args != args) {
            // next_ stays on the event that did not match, which is the place the report names.
            // Bytes are compared only when the call is the same, as the arguments of two different
            // calls have no common meaning.
            divergence_ =
                Divergence{next_, shown_call(event.call, event.args), shown_call(call, args),
                           event.call == call ? byte_difference(event.args, args)
                                              : std::vector<std::string>{}};
        } else {
            // The one place where next_ moves on: an event is used up only by a call that equals
            // it in name and arguments.
            return capture_.events[next_++].result;
        }
        // A cleanup call that differs has been noted above like any other; only the throw is held
        // back.
        if (cleanup) {
            return nothing;
        }
        throw ReplayStop{};
    }

    [[nodiscard]] const std::optional<Divergence>& divergence() const { return divergence_; }
    [[nodiscard]] bool cut() const { return cut_; }

    // ---- The HID library, as the program's table reaches it ----------------------------------

    static int init() { return active->take("hid_init", Json::object()).at("ret").get<int>(); }
    // The default of 0 is needed because a cleanup call may get the empty object, which has no
    // `ret`.
    static int exit() { return active->take("hid_exit", Json::object(), true).value("ret", 0); }
    static hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) {
        const Json& result =
            active->take("hid_enumerate", {{"vendor_id", vendor_id}, {"product_id", product_id}});
        return active->enumeration(result.at("devices"));
    }
    // The head pointer is the key of the list's owner, so erasing it frees the nodes and their
    // texts together. A null list, as given for no devices, is no key and erases nothing. Once the
    // Replayer is gone its lists went with it, hence the test of `active`.
    static void free_enumeration(hid_device_info* list) {
        if (active != nullptr) {
            active->enumerations_.erase(list);
        }
    }
    static hid_device* open_path(const char* path) {
        const Json& result = active->take("hid_open_path", {{"path", capture::text_value(path)}});
        return active->handle_of(result.at("dev").get<std::uint64_t>());
    }
    // The whole report takes part in the match as hex digits, so a single changed byte ends the
    // replay at this call.
    static int send_feature_report(hid_device* dev, const unsigned char* data, std::size_t length) {
        const Json& result =
            active->take("hid_send_feature_report",
                         {{"dev", active->id_of(dev)}, {"data", to_hex({data, length})}});
        return result.at("ret").get<int>();
    }
    // The buffer is input as well as output: what it holds before the call is matched under
    // `data`, and only then is it overwritten with the recorded bytes. The return value is the
    // recorded one, not the number of bytes copied.
    static int get_feature_report(hid_device* dev, unsigned char* data, std::size_t length) {
        const Json& result =
            active->take("hid_get_feature_report",
                         {{"dev", active->id_of(dev)}, {"data", to_hex({data, length})}});
        const auto bytes = capture::from_hex(result.at("data").get<std::string>());
        // Copies no more than the program's buffer can take; when the recording is shorter, the
        // rest of the buffer keeps what it held.
        std::copy_n(bytes->begin(), std::min(bytes->size(), length), data);
        return result.at("ret").get<int>();
    }
    static const wchar_t* error(hid_device* dev) {
        const Json& result = active->take("hid_error", {{"dev", active->id_of(dev)}});
        if (result.at("text").is_null()) {
            return nullptr;
        }
        // Kept in a member so that the pointer outlives this call. The next error text replaces
        // it, so a pointer from an earlier call must not be used after that.
        active->error_text_ = platform::utf8_to_wide(capture::text_of(result.at("text")));
        return active->error_text_.c_str();
    }
    static void close(hid_device* dev) {
        (void)active->take("hid_close", {{"dev", active->id_of(dev)}}, true);
    }

private:
    // Owns the nodes of one returned list and the texts they point to, so that the program can
    // keep plain pointers until it frees the list.
    struct Enumeration {
        std::vector<hid_device_info> infos;
        std::deque<std::string> paths;  // deques keep each text where its info points
        std::deque<std::wstring> texts;
    };

    hid_device_info* enumeration(const Json& devices) {
        if (devices.empty()) {
            return nullptr;
        }
        auto list = std::make_unique<Enumeration>();
        // Sized in full before any address in it is taken: growing the vector later would move the
        // nodes and leave the `next` pointers dangling.
        list->infos.resize(devices.size());
        // A recorded null stays a null pointer, distinct from an empty text. Anything else is
        // stored in the list, and the pointer is good for as long as the list is.
        auto wide = [&](const Json& text) -> wchar_t* {
            if (text.is_null()) {
                return nullptr;
            }
            return list->texts.emplace_back(platform::utf8_to_wide(capture::text_of(text))).data();
        };
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Json& device = devices[i];
            hid_device_info& info = list->infos[i];
            info.path = list->paths.emplace_back(capture::text_of(device.at("path"))).data();
            info.vendor_id = device.at("vendor_id").get<unsigned short>();
            info.product_id = device.at("product_id").get<unsigned short>();
            info.serial_number = wide(device.at("serial_number"));
            info.release_number = device.at("release_number").get<unsigned short>();
            info.manufacturer_string = wide(device.at("manufacturer_string"));
            info.product_string = wide(device.at("product_string"));
            info.usage_page = device.at("usage_page").get<unsigned short>();
            info.usage = device.at("usage").get<unsigned short>();
            info.interface_number = device.at("interface_number").get<int>();
            const Json& bus_type = device.at("bus_type");
            // A null bus type is mapped here because get<int>() would throw on it.
            info.bus_type = bus_type.is_null() ? HID_API_BUS_UNKNOWN
                                               : static_cast<hid_bus_type>(bus_type.get<int>());
            info.next = i + 1 < devices.size() ? &list->infos[i + 1] : nullptr;
        }
        // Moving the unique_ptr hands over ownership without moving the nodes, so the head stays
        // valid both as the key and as the program's pointer.
        hid_device_info* head = list->infos.data();
        enumerations_.emplace(head, std::move(list));
        return head;
    }

    // Handles are addresses of our own that the program only passes back; id 0 is no handle.
    hid_device* handle_of(std::uint64_t id) {
        if (id == 0) {
            return nullptr;
        }
        // The slot holds the recorded id and its address is the handle. A deque does not move its
        // elements when it grows at the end, and slots are not removed, so id_of() can still read
        // a handle after later opens or after its own close.
        auto* slot = &handle_slots_.emplace_back(id);
        return reinterpret_cast<hid_device*>(slot);  // NOLINT: an opaque handle, never read
    }
    // Pointers vary between runs, so calls are matched on the recorded id instead. Null gives 0,
    // the reverse of handle_of().
    static std::uint64_t id_of(hid_device* dev) {
        return dev == nullptr ? 0 : *reinterpret_cast<std::uint64_t*>(dev);  // NOLINT
    }

    const capture::Capture& capture_;
    std::size_t next_ = 0;
    std::optional<Divergence> divergence_;
    bool cut_ = false;
    std::map<hid_device_info*, std::unique_ptr<Enumeration>> enumerations_;
    std::deque<std::uint64_t> handle_slots_;
    std::wstring error_text_;
};

// An open port, known by its recorded id. Destroying it is what closes it, so the moment at which
// the program drops the channel has to match too. The destructor takes its event as cleanup, since
// an exception leaving it would end the process.
class ReplayChannel final : public platform::SerialChannel {
public:
    explicit ReplayChannel(std::uint64_t id) : id_(id) {}
    ~ReplayChannel() override { (void)active->take("serial_close", {{"port", id_}}, true); }
    ReplayChannel(const ReplayChannel&) = delete;
    ReplayChannel& operator=(const ReplayChannel&) = delete;

    void discard_input() override { io_result(active->take("serial_discard", {{"port", id_}})); }
    void write_all(ByteView bytes) override {
        Json args = {{"port", id_}};
        capture::put_write_data(args, bytes);
        io_result(active->take("serial_write", args));
    }
    // Nothing waits or scans for the end byte here: the arguments serve only to match the call,
    // and the recorded bytes are returned as they are.
    Bytes read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) override {
        const Json& result = io_result(active->take(
            "serial_read",
            {{"port", id_}, {"end", end}, {"timeout", timeout_seconds}, {"max_bytes", max_bytes}}));
        return *capture::from_hex(result.at("data").get<std::string>());
    }

private:
    // A recorded failure is matched like any other event and then thrown as the serial layer's own
    // exception, so the program's error handling is replayed as well.
    static const Json& io_result(const Json& result) {
        if (result.contains("error")) {
            throw platform::SerialIoError(capture::text_of(result.at("error")));
        }
        return result;
    }
    std::uint64_t id_;
};

class ReplaySerial final : public platform::SerialLayer {
public:
    std::vector<platform::PortInfo> list_ports() override {
        std::vector<platform::PortInfo> ports;
        for (const Json& port : active->take("serial_list", Json::object()).at("ports")) {
            ports.push_back({capture::text_of(port.at("device")),
                             capture::text_of(port.at("description")),
                             capture::text_of(port.at("hwid"))});
        }
        return ports;
    }
    std::unique_ptr<platform::SerialChannel> open(const std::string& device) override {
        const Json& result = active->take("serial_open", {{"device", capture::text_value(device)}});
        // A failed open creates no channel, so no serial_close event is expected for it.
        if (result.contains("error")) {
            throw platform::SerialOpenError(capture::text_of(result.at("error")));
        }
        return std::make_unique<ReplayChannel>(result.at("port").get<std::uint64_t>());
    }
};

// Time does not pass by itself: each reading is the recorded one, and a sleep returns as soon as
// its length has matched. Even one extra now() in the program uses an event and so shows up as a
// divergence.
class ReplayClock final : public platform::Clock {
public:
    double now() override {
        return active->take("clock_now", Json::object()).at("seconds").get<double>();
    }
    void sleep(double seconds) override { (void)active->take("sleep", {{"seconds", seconds}}); }
};

// The files of the run's folder: the configuration from the capture, the firmware from `dir`,
// each as the capture's header describes it. A reason when one is missing or differs.
std::optional<std::string> lay_files(const capture::Capture& capture,
                                     const std::filesystem::path& dir,
                                     std::map<std::string, std::string>& files) {
    const auto names = frontend::make_program_names(capture.header.program);
    if (capture.header.config) {
        files[names.cfg_name] = *capture.header.config;
    }
    for (const auto& firmware : capture.header.firmware) {
        const auto path = dir / firmware.name;
        const auto content = platform::read_whole_file(path.string());
        if (!content) {
            return "firmware file " + firmware.name + ": missing in " + dir.string();
        }
        // Tested before the hash, so that a file of the wrong length is reported with both sizes
        // and not merely as a different hash.
        if (content->size() != firmware.size) {
            return "firmware file " + firmware.name + ": " + std::to_string(content->size()) +
                   " bytes, the capture's has " + std::to_string(firmware.size);
        }
        // Wrong firmware of the right size is caught before the run starts; otherwise it could
        // surface only as a puzzling divergence far into the run.
        if (capture::sha256_hex(bytes_of(*content)) != firmware.sha256) {
            return "firmware file " + firmware.name + ": SHA-256 differs from the capture's";
        }
        files[firmware.name] = *content;
    }
    return std::nullopt;
}

// Adds an "s" for any count but one: "0 events", "1 event", "2 events".
std::string counted(std::size_t count, const std::string& thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// Indexes count from 0 and the text from 1. In a capture of 12 events, index 11 is "event 12" with
// its line, and index 12, where the program did more than was recorded, is "event 13 (after the
// last line)".
std::string event_place(const capture::Capture& capture, std::size_t index) {
    if (index < capture.events.size()) {
        return "event " + std::to_string(index + 1) + " (line " +
               std::to_string(capture.events[index].line) + ")";
    }
    return "event " + std::to_string(index + 1) + " (after the last line)";
}

}  // namespace

ReplayReport replay_capture(const std::string& text, const std::string& name,
                            const std::filesystem::path& firmware_dir) {
    ReplayReport report;
    const std::string prefix = "replay: " + name + ": ";
    capture::Capture capture;
    try {
        capture = capture::parse_capture(text, name);
    } catch (const capture::CaptureError& error) {
        return {REPLAY_BAD_INPUT, {std::string("replay: ") + error.what()}};
    }
    std::map<std::string, std::string> files;
    if (const auto missing = lay_files(capture, firmware_dir, files)) {
        return {REPLAY_BAD_INPUT, {prefix + *missing}};
    }

    // The recorded program name takes the place of argv[0], with the recorded arguments after it.
    std::vector<std::string> argv{capture.header.program};
    argv.insert(argv.end(), capture.header.args.begin(), capture.header.args.end());
    // Declared outside the block below so that it outlives everything in it: channels closed
    // during unwinding still reach it, and its verdict is read after the block.
    Replayer replayer(capture);
    std::size_t lines = 0;  // printed and matched
    {
        // These are destroyed in reverse order at the end of the block, so the clock and the
        // serial layer each outlive the scope that refers to them. Keep each object ahead of its
        // scope.
        const ScratchFolder folder(ScratchFolder::Enter::yes, files);
        const platform::ScopedReadTimeout timeout(capture.header.read_timeout_seconds);
        ReplayClock clock;
        const platform::ScopedClock clock_scope(clock);
        ReplaySerial serial;
        const platform::ScopedSerialLayer serial_scope(serial);
        // A printed line is an event too, so both its text and its position among the other calls
        // must match. The count goes up only after take() returns, which leaves out a line that
        // differs.
        const platform::CapturedOutput output([&](const std::string& line) {
            (void)replayer.take("line", {{"text", capture::text_value(line)}});
            ++lines;
        });
        const auto load = [&]() -> std::optional<hidlink::HidLibrary> {
            const Json& result = replayer.take("hid_load", Json::object());
            if (!result.at("loaded").get<bool>()) {
                return std::nullopt;
            }
            // A capture made before the version was recorded came from a library whose
            // structure the recorder read whole.
            const auto version =
                result.contains("version")
                    ? hidlink::parse_version(result.at("version").get<std::string>())
                    : std::optional<hidlink::HidVersion>();
            return hidlink::HidLibrary(hidlink::table_of<Replayer>(),
                                       version.value_or(hidlink::HEADER_HID_VERSION));
        };
        try {
            const int status = frontend::run_main(argv, load);
            // The end record is the capture's last event: taking it matches the whole run.
            (void)replayer.take("end", {{"status", status}});
            report.lines.push_back(prefix + "match: " + counted(capture.events.size(), "event") +
                                   ", " + counted(lines, "line") + ", exit status " +
                                   std::to_string(status));
        } catch (const ReplayStop&) {
            // The replay has said why below.
        }
    }
    if (const auto& divergence = replayer.divergence()) {
        report.status = REPLAY_DIVERGED;
        report.lines.push_back(prefix + "diverged at " + event_place(capture, divergence->event));
        report.lines.push_back("  capture: " + divergence->expected);
        report.lines.push_back("  program: " + divergence->actual);
        report.lines.insert(report.lines.end(), divergence->detail.begin(),
                            divergence->detail.end());
    } else if (replayer.cut()) {
        // A cut capture leaves the status at REPLAY_MATCHED, because all the events it has were
        // matched. With no events, size() - 1 would wrap, so the header is named instead.
        const std::string last = capture.events.empty()
                                     ? std::string("its header")
                                     : event_place(capture, capture.events.size() - 1);
        const std::string why =
            capture.cut_line ? "line " + std::to_string(*capture.cut_line) +
                                   " was cut off in the middle, as a run killed while writing it "
                                   "leaves it"
                             : "no end record, as a run cut off there leaves it";
        report.lines.push_back(prefix + "match: " + counted(capture.events.size(), "event") + ", " +
                               counted(lines, "line") + ", cut after " + last + ": " + why);
    }
    return report;
}

ReplayReport replay_file(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& firmware_dir) {
    const auto text = platform::read_whole_file(path.string());
    if (!text) {
        return {REPLAY_BAD_INPUT, {"replay: cannot read " + path.string()}};
    }
    // A bare file name has no parent path, so the current folder is used; "runs/a.txt" gives
    // "runs".
    return replay_capture(
        *text, path.string(),
        firmware_dir.value_or(path.has_parent_path() ? path.parent_path()
                                                     : std::filesystem::path(".")));
}

}  // namespace sim
