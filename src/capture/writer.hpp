#pragma once
// Writes a capture line by line, each flushed at once, so that a run that is killed, hangs or
// crashes leaves everything up to that moment.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "capture/format.hpp"
#include "platform/files.hpp"

namespace capture {

class CaptureWriter {
public:
    // Creates (or empties) `path`; no value when it cannot be, with the system's reason in
    // `reason`.
    static std::optional<CaptureWriter> create(const std::string& path, std::string& reason);

    void write_header(const Header& header);
    // One event, stamped with the seconds since the writer was created.
    void write_event(std::string_view call, const Json& args, const Json& result);

    // The first write that failed, if one did; nothing is written after it.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

private:
    explicit CaptureWriter(platform::FilePtr file);
    void write_line(const std::string& line);

    platform::FilePtr file_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::string> failure_;
};

}  // namespace capture
