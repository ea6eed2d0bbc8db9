#include "platform/output.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/host.hpp"

namespace platform {
namespace {

// `text` with the host's line end after it and in place of every line end inside it (the report
// is one text of many lines).
std::string with_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + LINE_END.size());
    for (const char c : text) {
        if (c == '\n') {
            out += LINE_END;
        } else {
            out += c;
        }
    }
    out += LINE_END;
    return out;
}

class StdoutSink final : public LineSink {
public:
    StdoutSink() noexcept { make_output_binary(); }
    void write_line(std::string_view line) override {
        write_to_standard_output(with_line_ends(line));
    }
};

StdoutSink stdout_sink;
LineSink* current_sink = &stdout_sink;  // process-wide: where lines go

}  // namespace

void LineSink::write_detail(std::string_view line) {
    // Standard error is the host's, as the other notes of a run are (the run lock's, the HID
    // library's): text as it is, one line end of the host's own.
    const std::string text = std::string(line) + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void print_line(std::string_view line) {
    current_sink->write_line(line);
}

void print_detail(std::string_view line) {
    current_sink->write_detail(line);
}

LineSink& current_line_sink() {
    return *current_sink;
}

ScopedLineSink::ScopedLineSink(LineSink& sink) : previous_(current_sink) {
    current_sink = &sink;
}

ScopedLineSink::~ScopedLineSink() {
    current_sink = previous_;
}

CapturedOutput::CapturedOutput(std::function<void(const std::string&)> on_line)
    : on_line_(std::move(on_line)), previous_(current_sink) {
    current_sink = this;
}

CapturedOutput::~CapturedOutput() {
    current_sink = previous_;
}

void CapturedOutput::write_line(std::string_view line) {
    lines_.emplace_back(line);
    if (on_line_) {
        on_line_(lines_.back());
    }
}

void CapturedOutput::write_detail(std::string_view line) {
    details_.emplace_back(line);
}

std::string CapturedOutput::text() const {
    std::string all;
    for (const auto& line : lines_) {
        all += with_line_ends(line);
    }
    return all;
}

}  // namespace platform
