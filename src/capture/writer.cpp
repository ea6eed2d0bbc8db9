/*
 * Writes a capture file through a single path: the header and event calls build a line, and
 * write_line writes and flushes it. The first failure is kept and turns later writes into no-ops,
 * so a caller learns of it only by asking failure().
 */
#include "capture/writer.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace capture {

std::optional<CaptureWriter> CaptureWriter::create(const std::string& path, std::string& reason) {
    platform::FilePtr file = platform::create_file(path);
    if (!file) {
        reason = std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
        return std::nullopt;
    }
    return CaptureWriter(std::move(file));
}

CaptureWriter::CaptureWriter(platform::FilePtr file)
    : file_(std::move(file)), start_(std::chrono::steady_clock::now()) {}

void CaptureWriter::write_header(const Header& header) {
    write_line(header_line(header));
}

void CaptureWriter::write_event(std::string_view call, const Json& args, const Json& result) {
    // The steady clock never goes back, so a change of the system time cannot disorder the stamps.
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    write_line(event_line(t, call, args, result));
}

void CaptureWriter::write_line(const std::string& line) {
    if (failure_) {
        return;
    }
    const std::string whole = line + "\n";
    if (std::fwrite(whole.data(), 1, whole.size(), file_.get()) != whole.size() ||
        std::fflush(file_.get()) != 0) {
        failure_ = std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
    }
}

}  // namespace capture
