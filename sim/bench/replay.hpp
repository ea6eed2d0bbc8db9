#pragma once
// Replaying a capture: the program's entry function runs with the capture in place of the units,
// the ports and the clock. Each call the program makes must be the capture's next event, and gets
// that event's recorded result at once; the first call that differs ends the replay.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr int REPLAY_MATCHED = 0;
inline constexpr int REPLAY_BAD_INPUT = 2;  // the capture, or the firmware it names, is unusable
inline constexpr int REPLAY_DIVERGED = 3;

struct ReplayReport {
    int status = REPLAY_MATCHED;
    std::vector<std::string> lines;  // what the replay says of the run
};

// Replays the capture `text`, read from a file called `name`, with the firmware files that its
// header names taken from `firmware_dir`.
ReplayReport replay_capture(const std::string& text, const std::string& name,
                            const std::filesystem::path& firmware_dir);

// The same for the capture file `path`; the firmware folder defaults to the capture's own.
ReplayReport replay_file(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& firmware_dir);

}  // namespace sim
