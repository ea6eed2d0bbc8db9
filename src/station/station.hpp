#pragma once
// The update station: every unit on the desk brought to the configured build at once, each by a
// worker of its own, one failing unit never holding back the others, and a record of each.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/entry.hpp"
#include "station/http_access.hpp"
#include "station/record_log.hpp"

namespace station {

// The program's own configuration, whatever the station's file is called.
inline constexpr const char* CONFIG_NAME = "dravik-fwupdate.cfg";

// Watching: how often the desk is looked at, in seconds of the process clock.
inline constexpr double LOOK_SECONDS = 0.5;
// A unit sent into its bootloader whose port has not appeared is looked for again this often, for
// this long, before it counts as failed: a host that installs a driver on first plug takes
// seconds to present the port.
inline constexpr double PORT_RETRY_SECONDS = 0.5;
// A port that another worker was querying is given back within one query: it is asked again
// after this much.
inline constexpr double HELD_PORT_RETRY_SECONDS = 0.05;
inline constexpr double PORT_WAIT_SECONDS = 30.0;
// A firmware file that changed during a watch is taken once two readings this far apart agree (a
// file being copied into place is never written half), and refused when it has not settled
// within the most.
inline constexpr double FILE_SETTLE_SECONDS = 1.0;
inline constexpr double FILE_SETTLE_MOST_SECONDS = 30.0;
// A log that refused a record is tried again this often, with no new unit started meanwhile.
inline constexpr double LOG_RETRY_SECONDS = 5.0;

// Exit statuses besides 0 (every unit seen ended updated) and platform::FAILURE_STATUS (the
// configuration, a firmware file, the HID library or the run lock).
inline constexpr int SOME_UNIT_FAILED = 1;
inline constexpr int USAGE_STATUS = 2;

struct Options {
    bool help = false;     // the usage line alone, and status 0
    bool version = false;  // the version line alone, and status 0
    bool once = false;
    bool json = false;
    bool check_files = false;  // the report of the firmware files alone; no unit is touched
    std::string log{DEFAULT_LOG};
    std::string station{};  // the name records give the station; empty: the host's name
    std::optional<std::string> slots{};  // the slot file
    bool list_slots = false;  // the USB port path of each unit attached now, and status 0
    // `--http [ADDRESS:]PORT`: the page, its events and the log over HTTP.
    std::optional<HttpAddress> http{};
    // `--http-token FILE`: where the page's access token is kept; empty: beside the log.
    std::string http_token{};
    std::vector<std::string> trust{};  // key files trusted for this run, besides the installed
    // A libpq connection string or URI: each record goes to that database too.
    std::optional<std::string> records{};
};

// The options that `args` (without the program's name) give; no value for a command line that
// is not the station's.
std::optional<Options> parse_options(const std::vector<std::string>& args);

std::string usage_text(std::string_view program_name);

// One line for each place a unit is plugged in now: its USB port path (or, where none can be
// read, its HID path), then what is there. `--list-slots` prints them, so that a slot file can be
// written by plugging units in one by one.
std::vector<std::string> attached_slots();

// What a test or the bench sets for a run.
struct Seams {
    frontend::RunLockTaker take_run_lock;
    // Watching: asked after each look at the desk, with the looks so far and how many units are
    // being written; true ends the watch as an interruption does. Called on the station's own
    // thread, between looks: the desk may be changed there.
    std::function<bool(std::size_t looks, std::size_t writing)> stop_watching;
    // Whether standard output takes the live table; no value: as the host says.
    std::optional<bool> terminal;
    // Where the lines for the person go that must not mix with standard output's (the records
    // that could not be written); standard error when not set.
    std::function<void(std::string_view text)> write_error;
    // The folders of installed trusted keys (the station on real units: the host's).
    frontend::TrustFolders trust_folders;
};

// `argv` as the process received it, the station's own path first. Returns the exit status.
int run_station(const std::vector<std::string>& argv, const frontend::HidLoader& load_hid,
                const Seams& seams = {});

}  // namespace station
