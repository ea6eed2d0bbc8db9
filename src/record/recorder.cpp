/*
 * Runs the updater's entry function with its serial ports, clock, line output and HID library
 * wrapped, so that calls reach the real ones and leave events in a capture. record_main checks the
 * command line and creates the writer; run_recorded writes the header, then builds the Recorder
 * that puts the wrappers in place, runs the program and notes its status. The wrappers share one
 * CaptureWriter, which must outlive them. Open ports and devices appear in events as small
 * numbers, since their pointers mean nothing outside the process.
 */
#include "record/recorder.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "build/build_info.hpp"
#include "capture/hex.hpp"
#include "capture/sha256.hpp"
#include "frontend/commands.hpp"
#include "frontend/config.hpp"
#include "hidlink/hidapi_table.hpp"
#include "inventory/types.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/serial.hpp"

namespace record {
namespace {

using capture::Json;

// A null pointer is kept as JSON null, so that a string the library did not give stays distinct
// from an empty one.
Json text_or_null(const wchar_t* text) {
    return text == nullptr ? Json(nullptr) : capture::text_value(hidlink::narrow_text(text));
}

// `bus_type` only from a library whose structure has it: an older one's ends at `next`.
Json device_record(const hid_device_info& info, bool has_bus_type) {
    // A null path is written as an empty text, while the null strings below stay null.
    return {{"path", capture::text_value(info.path != nullptr ? info.path : "")},
            {"vendor_id", info.vendor_id},
            {"product_id", info.product_id},
            {"serial_number", text_or_null(info.serial_number)},
            {"release_number", info.release_number},
            {"manufacturer_string", text_or_null(info.manufacturer_string)},
            {"product_string", text_or_null(info.product_string)},
            {"usage_page", info.usage_page},
            {"usage", info.usage},
            {"interface_number", info.interface_number},
            {"bus_type", has_bus_type ? Json(static_cast<int>(info.bus_type)) : Json(nullptr)}};
}

// How a read ended, as the caller of read_until tells it apart.
const char* read_ending(const Bytes& data, std::uint8_t end, std::size_t max_bytes) {
    // The end byte is checked before the length. With max_bytes 4, data whose last byte is `end`
    // gives "end" at whatever length; otherwise five bytes give "limit", and four or fewer, none
    // included, give "timeout".
    if (!data.empty() && data.back() == end) {
        return "end";
    }
    return data.size() > max_bytes ? "limit" : "timeout";
}

// The recording wrappers of one run. The HID table is made of plain function pointers, so the
// recorder whose table is in use is a process-wide value while it lives.
class Recorder;
// Set by the Recorder's constructor and cleared by its destructor. The static table functions use
// it without a null check, so the table may be called only while a Recorder lives, and only one
// Recorder may live at a time.
Recorder* active = nullptr;  // process-wide

// Owns the real channel and writes each event after the real call has returned or failed, so that
// the event can carry the outcome. A SerialIoError is recorded and rethrown, so the caller sees
// the same failure as without recording; other exceptions pass through without an event.
class RecordingChannel final : public platform::SerialChannel {
public:
    RecordingChannel(capture::CaptureWriter& writer, std::uint64_t id,
                     std::unique_ptr<platform::SerialChannel> inner)
        : writer_(writer), id_(id), inner_(std::move(inner)) {}
    ~RecordingChannel() override {
        // The real channel is destroyed before the event is written, so "serial_close" stands for
        // a close that has already taken place.
        inner_.reset();
        writer_.write_event("serial_close", {{"port", id_}}, Json::object());
    }
    RecordingChannel(const RecordingChannel&) = delete;
    RecordingChannel& operator=(const RecordingChannel&) = delete;

    void discard_input() override {
        const Json args = {{"port", id_}};
        try {
            inner_->discard_input();
        } catch (const platform::SerialIoError& error) {
            writer_.write_event("serial_discard", args, failure(error));
            throw;
        }
        writer_.write_event("serial_discard", args, Json::object());
    }
    void write_all(ByteView bytes) override {
        Json args = {{"port", id_}};
        // Added to the arguments before the write, so that the event of a failed write also shows
        // what was to be sent.
        capture::put_write_data(args, bytes);
        try {
            inner_->write_all(bytes);
        } catch (const platform::SerialIoError& error) {
            writer_.write_event("serial_write", args, failure(error));
            throw;
        }
        writer_.write_event("serial_write", args, Json::object());
    }
    Bytes read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) override {
        const Json args = {
            {"port", id_}, {"end", end}, {"timeout", timeout_seconds}, {"max_bytes", max_bytes}};
        Bytes data;
        try {
            data = inner_->read_until(end, timeout_seconds, max_bytes);
        } catch (const platform::SerialIoError& error) {
            // The event of a failed read holds the error alone: the call threw, so `data` received
            // nothing.
            writer_.write_event("serial_read", args, failure(error));
            throw;
        }
        // The channel returns only bytes, so how the read ended is worked out from them and the
        // limits asked for.
        writer_.write_event("serial_read", args,
                            {{"data", to_hex(data)}, {"ended", read_ending(data, end, max_bytes)}});
        return data;
    }

private:
    // The result of a failed call is an object with just "error", which keeps it distinct from the
    // empty object or the data that a success gives.
    static Json failure(const std::exception& error) {
        return {{"error", capture::text_value(error.what())}};
    }

    capture::CaptureWriter& writer_;
    std::uint64_t id_;
    std::unique_ptr<platform::SerialChannel> inner_;
};

// Passes calls to the layer that was in use before, and wraps each channel it opens. The channels
// hold the writer themselves and do not refer back to this object.
class RecordingSerial final : public platform::SerialLayer {
public:
    RecordingSerial(capture::CaptureWriter& writer, platform::SerialLayer& inner)
        : writer_(writer), inner_(inner) {}

    std::vector<platform::PortInfo> list_ports() override {
        auto ports = inner_.list_ports();
        Json listed = Json::array();
        for (const auto& port : ports) {
            listed.push_back({{"device", capture::text_value(port.device)},
                              {"description", capture::text_value(port.description)},
                              {"hwid", capture::text_value(port.hwid)}});
        }
        writer_.write_event("serial_list", Json::object(), {{"ports", listed}});
        return ports;
    }
    std::unique_ptr<platform::SerialChannel> open(const std::string& device) override {
        const Json args = {{"device", capture::text_value(device)}};
        std::unique_ptr<platform::SerialChannel> channel;
        try {
            channel = inner_.open(device);
        } catch (const platform::SerialOpenError& error) {
            writer_.write_event("serial_open", args,
                                {{"error", capture::text_value(error.what())}});
            throw;
        }
        // Counted only after the open succeeded, so failures use up no number: a success, a
        // failure and a success give ports 1 and 2. A device opened again gets a new number.
        const std::uint64_t id = ++opened_;
        writer_.write_event("serial_open", args, {{"port", id}});
        return std::make_unique<RecordingChannel>(writer_, id, std::move(channel));
    }

private:
    capture::CaptureWriter& writer_;
    platform::SerialLayer& inner_;
    std::uint64_t opened_ = 0;
};

class RecordingClock final : public platform::Clock {
public:
    RecordingClock(capture::CaptureWriter& writer, platform::Clock& inner)
        : writer_(writer), inner_(inner) {}
    double now() override {
        const double seconds = inner_.now();
        // The value recorded is the one returned; a second reading of the clock would give a
        // different time from the one the run acted on.
        writer_.write_event("clock_now", Json::object(), {{"seconds", seconds}});
        return seconds;
    }
    void sleep(double seconds) override {
        // Written before the wait, so that a run killed while it waits shows what it waited for.
        writer_.write_event("sleep", {{"seconds", seconds}}, Json::object());
        inner_.sleep(seconds);
    }

private:
    capture::CaptureWriter& writer_;
    platform::Clock& inner_;
};

// Puts itself in place as the line sink through scope_ and hands each line on to the sink that was
// there before.
class RecordingSink final : public platform::LineSink {
public:
    explicit RecordingSink(capture::CaptureWriter& writer) : writer_(writer), scope_(*this) {}
    void write_line(std::string_view line) override {
        // Written before the line is passed on, so that it is in the capture even when the
        // previous sink throws.
        writer_.write_event("line", {{"text", capture::text_value(line)}}, Json::object());
        scope_.previous().write_line(line);
    }

private:
    capture::CaptureWriter& writer_;
    // Declared after writer_, so that the writer reference is set before this object is handed out
    // as the sink.
    platform::ScopedLineSink scope_;
};

// Holds everything one recorded run needs: the wrappers, the scopes that put them in place, the
// real HID library and the numbers of its open devices.
class Recorder {
public:
    explicit Recorder(capture::CaptureWriter& writer)
        : writer_(writer),
          serial_(writer, platform::serial_layer()),
          serial_scope_(serial_),
          clock_(writer, platform::clock()),
          clock_scope_(clock_),
          sink_(writer) {
        active = this;
    }
    ~Recorder() { active = nullptr; }
    // No copies, because `active` and the scopes hold the addresses of this object and its
    // members.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The loader for the entry function: the real one's library behind the recording table.
    std::optional<hidlink::HidLibrary> load(const frontend::HidLoader& load_hid) {
        // Kept here because the table handed out has only static functions, which find the real
        // library through `active` and this member.
        inner_library_ = load_hid();
        if (!inner_library_) {
            writer_.write_event("hid_load", Json::object(), {{"loaded", false}});
            return std::nullopt;
        }
        const hidlink::HidVersion version = inner_library_->version();
        writer_.write_event("hid_load", Json::object(),
                            {{"loaded", true}, {"version", hidlink::version_text(version)}});
        hidlink::HidApi table = hidlink::table_of<Recorder>();
        // This is a property and not a call, so it is copied from the real table; the caller then
        // sees the same value with and without recording.
        table.reads_usage_pages = inner_library_->api().reads_usage_pages;
        return hidlink::HidLibrary(table, version);
    }

    void end(int status) { writer_.write_event("end", {{"status", status}}, Json::object()); }

    // The calls of the recording HID table: each reaches the real library, then writes its event.
    static int init() {
        const int ret = active->inner().init();
        active->writer_.write_event("hid_init", Json::object(), {{"ret", ret}});
        return ret;
    }
    static int exit() {
        const int ret = active->inner().exit();
        active->writer_.write_event("hid_exit", Json::object(), {{"ret", ret}});
        return ret;
    }
    static hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) {
        hid_device_info* list = active->inner().enumerate(vendor_id, product_id);
        Json devices = Json::array();
        // The walk only reads the list, and the caller gets the same pointer back to free through
        // free_enumeration. A null list is recorded as an empty array.
        for (const hid_device_info* info = list; info != nullptr; info = info->next) {
            devices.push_back(device_record(*info, active->inner_library_->has_bus_type()));
        }
        active->writer_.write_event("hid_enumerate",
                                    {{"vendor_id", vendor_id}, {"product_id", product_id}},
                                    {{"devices", devices}});
        return list;
    }
    static void free_enumeration(hid_device_info* list) {
        active->inner().free_enumeration(list);  // memory only: not an event
    }
    static hid_device* open_path(const char* path) {
        hid_device* dev = active->inner().open_path(path);
        // 0 in the event stands for a failed open; opened devices count from 1. If the library
        // hands out the same pointer again after a close, it gets a new number, as close has
        // erased the old entry: open, close, open gives 1, then 2.
        std::uint64_t id = 0;
        if (dev != nullptr) {
            id = ++active->opened_;
            active->devices_[dev] = id;
        }
        active->writer_.write_event("hid_open_path", {{"path", capture::text_value(path)}},
                                    {{"dev", id}});
        return dev;
    }
    static int send_feature_report(hid_device* dev, const unsigned char* data, std::size_t length) {
        const Json args = {{"dev", active->id_of(dev)}, {"data", to_hex(ByteView(data, length))}};
        const int ret = active->inner().send_feature_report(dev, data, length);
        active->writer_.write_event("hid_send_feature_report", args, {{"ret", ret}});
        return ret;
    }
    static int get_feature_report(hid_device* dev, unsigned char* data, std::size_t length) {
        // The buffer is turned to hex before the call because the call overwrites it, and hidapi
        // takes the wanted report ID from its first byte.
        const Json args = {{"dev", active->id_of(dev)}, {"data", to_hex(ByteView(data, length))}};
        const int ret = active->inner().get_feature_report(dev, data, length);
        // All `length` bytes are recorded whatever `ret` is, so after a short or failed read the
        // event still shows the buffer as the caller finds it.
        active->writer_.write_event("hid_get_feature_report", args,
                                    {{"ret", ret}, {"data", to_hex(ByteView(data, length))}});
        return ret;
    }
    static const wchar_t* error(hid_device* dev) {
        const wchar_t* text = active->inner().error(dev);
        active->writer_.write_event("hid_error", {{"dev", active->id_of(dev)}},
                                    {{"text", text_or_null(text)}});
        return text;
    }
    static void close(hid_device* dev) {
        // Looked up before the entry is erased, since id_of would give 0 afterwards.
        const std::uint64_t id = active->id_of(dev);
        active->devices_.erase(dev);
        active->inner().close(dev);
        active->writer_.write_event("hid_close", {{"dev", id}}, Json::object());
    }

private:
    // Valid only once load has succeeded, as the optional is read without a check.
    [[nodiscard]] const hidlink::HidApi& inner() const { return inner_library_->api(); }

    // Gives 0 for a handle that is not in devices_, a null one included, so that a call without an
    // open device can still be recorded.
    std::uint64_t id_of(hid_device* dev) const {
        const auto found = devices_.find(dev);
        return found == devices_.end() ? 0 : found->second;
    }

    capture::CaptureWriter& writer_;
    // The order of these members matters: each wrapper is built before the scope that takes it
    // and, as members are destroyed in reverse, outlives that scope.
    RecordingSerial serial_;
    platform::ScopedSerialLayer serial_scope_;
    RecordingClock clock_;
    platform::ScopedClock clock_scope_;
    RecordingSink sink_;
    std::optional<hidlink::HidLibrary> inner_library_;
    std::map<hid_device*, std::uint64_t> devices_;
    // Counts HID devices only. RecordingSerial has its own count, so one capture can hold both a
    // device 1 and a port 1.
    std::uint64_t opened_ = 0;
};

// What --version prints: the build's version, and the commit it was built from when known.
std::string version_line() {
    // With version 1.2 and revision ab12 the line ends in "1.2 (ab12)"; an empty revision leaves
    // out the parentheses too.
    std::string line = "dravik-fwupdate-record " + std::string(build::VERSION);
    if (!build::REVISION.empty()) {
        line += " (" + std::string(build::REVISION) + ")";
    }
    return line;
}

// Goes straight to stderr and not through platform::print_line, with the line break joined on
// first so that one call writes both.
void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Gathers what the run starts from: build, host, arguments, config text and the firmware files the
// config leads to. What cannot be read is left out: without a config, or with one that does not
// parse, the firmware list stays empty, and a firmware file that cannot be read gets no entry.
capture::Header make_header(const std::vector<std::string>& argv) {
    capture::Header header;
    header.version = std::string(inventory::VERSION_NUMBER);
    header.host = std::string(platform::HOST_NAME);
    header.build = std::string(build::VERSION);
    header.revision = std::string(build::REVISION);
    auto system = platform::host_system();
    header.os = std::move(system.name);
    header.os_release = std::move(system.release);
    const auto names = frontend::make_program_names(argv.empty() ? "" : argv.front());
    header.program = names.script_name;
    // begin() + 1 exists only when there is a program name to skip; {"prog", "a", "b"} gives the
    // arguments "a" and "b".
    if (!argv.empty()) {
        header.args.assign(argv.begin() + 1, argv.end());
    }
    // The text is stored as read, before it is parsed, so a config that does not parse is still in
    // the header.
    header.config = platform::read_whole_file(names.cfg_name);
    header.read_timeout_seconds = platform::bootloader_read_timeout();
    const auto timestamps =
        header.config ? frontend::parse_config_text(*header.config) : std::nullopt;
    if (!timestamps) {
        return header;
    }
    const auto files = frontend::make_firmware_files(*timestamps);
    for (const auto& name : {files.DRAVIK_FW_FILENAME, files.SOLMERE_FW_FILENAME}) {
        if (const auto content = platform::read_whole_file(name)) {
            // Only the name, size and SHA-256 are kept: enough to tell which file was used,
            // without its content.
            header.firmware.push_back(
                {name, content->size(), capture::sha256_hex(bytes_of(*content))});
        }
    }
    return header;
}

int run_recorded(capture::CaptureWriter& writer, const std::vector<std::string>& argv,
                 const frontend::HidLoader& load_hid, const frontend::RunLockTaker& take_run_lock,
                 const frontend::TrustFolders& trust_folders) {
    // Done before the Recorder exists, so that gathering the header leaves no events and the
    // header comes ahead of all of them.
    writer.write_header(make_header(argv));
    Recorder recorder(writer);
    const int status = frontend::run_main(
        argv, [&] { return recorder.load(load_hid); }, frontend::real_actions, take_run_lock,
        trust_folders);
    // Reached only when run_main returns; an exception out of it leaves the capture without an
    // "end" event.
    recorder.end(status);
    return status;
}

int record_main(const std::vector<std::string>& args, const frontend::HidLoader& load_hid,
                const frontend::RunLockTaker& take_run_lock,
                const frontend::TrustFolders& trust_folders) {
    const std::string usage = "usage: dravik-fwupdate-record CAPTURE [ARGS...]";
    const std::string help_usage = "       dravik-fwupdate-record --help";
    const std::string version_usage = "       dravik-fwupdate-record --version";
    // args[0] is this program's own name, so fewer than two entries means that no capture file was
    // given.
    if (args.size() < 2) {
        say(usage);
        say(help_usage);
        say(version_usage);
        return 2;
    }
    const std::string& path = args[1];
    // Options are looked for in the first argument only: "CAPTURE --version" hands --version on to
    // the recorded run.
    if (path == "--version") {
        platform::print_line(version_line());
        return 0;
    }
    if (path == "--help" || path == "-h") {
        platform::print_line(usage);
        platform::print_line(help_usage);
        platform::print_line(version_usage);
        platform::print_line(
            "Runs dravik-fwupdate ARGS... and writes every call it makes to the "
            "units, the ports and the clock to the file CAPTURE.");
        return 0;
    }
    // Taken for a capture, a mistyped option would become a file and the run would go on
    // without it.
    if (path.starts_with('-')) {
        say("dravik-fwupdate-record: " + path +
            " is no capture file name: the first argument is the capture file, and it may not "
            "begin with \"-\" (write ./" +
            path + " for such a file)");
        return 2;
    }
    std::string reason;
    // Created before the run starts, so that a path that cannot be written ends here, before any
    // unit is touched.
    auto writer = capture::CaptureWriter::create(path, reason);
    if (!writer) {
        say("dravik-fwupdate-record: cannot create the capture file " + path + ": " + reason);
        return 2;
    }
    // The run gets the updater's file name as its program name, in place of this one's, and the
    // capture name is dropped: {"rec", "cap", "x"} becomes {PROGRAM_FILE_NAME, "x"}. The size
    // check above makes begin() + 2 valid.
    std::vector<std::string> argv{std::string(platform::PROGRAM_FILE_NAME)};
    argv.insert(argv.end(), args.begin() + 2, args.end());
    const int status = run_recorded(*writer, argv, load_hid, take_run_lock, trust_folders);
    // A capture that failed on the way is reported only after the run, and the status returned
    // stays the run's own.
    if (writer->failure()) {
        say("dravik-fwupdate-record: the capture " + path +
            " is incomplete: " + *writer->failure());
    }
    return status;
}

}  // namespace record
