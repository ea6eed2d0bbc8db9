#pragma once
// The capture file: JSON Lines. The first line is the header, every further line one event: a
// call that the program made at one of its edges (the HID library, the serial ports, the clock,
// its output), with its arguments and its result, or the end of the run.
//
//   {"capture":"dravik-fwupdate","format":1,"version":"1.3","host":"linux","build":"1.3",
//    "revision":"3f2a9c1b7d04","os":"Linux","os_release":"6.1.0-18-amd64",...}
//   {"t":0.0012,"call":"hid_init","args":{},"result":{"ret":0}}
//   {"t":0.0019,"call":"hid_enumerate","args":{"vendor_id":19324,"product_id":4866},...}
//   ...
//   {"t":2.5106,"call":"end","args":{"status":0},"result":{}}
//
// Bytes are lower-case hexadecimal. A text is a JSON string when it is UTF-8, else {"hex":...}.
// A serial write longer than LONG_WRITE_BYTES keeps only its length, digest and first bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.hpp"

namespace capture {

using Json = nlohmann::json;

inline constexpr int FORMAT_VERSION = 1;
inline constexpr std::string_view CAPTURE_KIND = "dravik-fwupdate";
inline constexpr std::size_t LONG_WRITE_BYTES = 4096;
inline constexpr std::size_t LONG_WRITE_HEAD_BYTES = 64;

struct FirmwareFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hexadecimal
};

struct Header {
    std::string version;  // the program's
    std::string host;     // "linux" or "windows"
    // Who made the capture, for a problem report; captures from before these were kept have
    // them empty. The build's version and source revision (empty when built from no checkout),
    // and the operating system's name and release.
    std::string build;
    std::string revision;
    std::string os;
    std::string os_release;
    std::string program;  // the program's own file name, as its first argument
    std::vector<std::string> args;
    std::optional<std::string> config;  // the configuration file's text; none when unreadable
    std::vector<FirmwareFile> firmware;
    double read_timeout_seconds = 60.0;
};

struct Event {
    std::size_t line = 0;  // in the file, the header being line 1
    double t = 0.0;        // seconds since the start of the run
    std::string call;
    Json args;
    Json result;
};

struct Capture {
    Header header;
    std::vector<Event> events;
    bool ended = false;  // the last event is the end of the run; else the run was cut off
    // The last line, when it was cut off in the middle (a run killed while writing it) and so left
    // out: the capture ends with the event before it.
    std::optional<std::size_t> cut_line;
};

// A capture that cannot be read; the text names the file and the line.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `content` read as a capture; `name` is the file's name for the failure texts.
Capture parse_capture(std::string_view content, const std::string& name);

// The names of the members that a call's arguments and result may hold, as the reader accepts
// them: those of every form, a listed device's and port's among the result's.
struct CallMembers {
    std::string call;
    std::set<std::string> args;
    std::set<std::string> result;
};
std::vector<CallMembers> call_members();

// The header as its line holds it, and an event as its line holds it (without the line end).
std::string header_line(const Header& header);
std::string event_line(double t, std::string_view call, const Json& args, const Json& result);

// A text field: a JSON string when `text` is UTF-8, else {"hex": ...}.
Json text_value(std::string_view text);
// The text of a text field that parse_capture has accepted.
std::string text_of(const Json& value);

// The data of a serial write as a capture keeps it: "data" when short, else "length", "sha256"
// and "head". The program's writes are compared with the capture in this form.
void put_write_data(Json& args, ByteView bytes);

}  // namespace capture
