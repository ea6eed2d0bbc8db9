#include "platform/output.hpp"

#include <cstdio>
#include <utility>

namespace platform {
namespace {

class StdoutSink final : public LineSink {
public:
    void write_line(std::string_view line) override {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

StdoutSink stdout_sink;
LineSink* current_sink = &stdout_sink;  // process-wide: where lines go

}  // namespace

void print_line(std::string_view line) {
    current_sink->write_line(line);
}

void make_output_line_flushed() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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

std::string CapturedOutput::text() const {
    std::string all;
    for (const auto& line : lines_) {
        all += line;
        all += '\n';
    }
    return all;
}

}  // namespace platform
