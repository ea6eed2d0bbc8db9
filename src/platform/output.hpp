#pragma once
// Every line the program writes goes through print_line: written whole and flushed at once,
// so a program that reads our output receives each line the moment it exists.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LineSink {
public:
    LineSink() = default;
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;
    virtual ~LineSink() = default;
    virtual void write_line(std::string_view line) = 0;
    // The detail that follows a failure's line: standard error, flushed at once.
    virtual void write_detail(std::string_view line);
};

void print_line(std::string_view line);

// One line on standard error with a failure's detail (which unit, where, the system's reason);
// standard output keeps the failure's "ERROR: " line as its last.
void print_detail(std::string_view line);

// Where print_line writes now.
LineSink& current_line_sink();

// Puts `sink` in place of the current one for as long as it lives; `sink` may pass each line on
// to the one it replaced.
class ScopedLineSink {
public:
    explicit ScopedLineSink(LineSink& sink);
    ~ScopedLineSink();
    ScopedLineSink(const ScopedLineSink&) = delete;
    ScopedLineSink& operator=(const ScopedLineSink&) = delete;
    [[nodiscard]] LineSink& previous() const { return *previous_; }

private:
    LineSink* previous_;
};

// Makes standard output line-buffered; print_line flushes after every line in any case.
void make_output_line_flushed();

// Standard output takes the bytes as they are given, with no line-end translation of its own
// (Windows translates by default). Done before the first line is written.
void make_output_binary() noexcept;

// Writes `text`, whole lines with their line ends, to standard output in one go and flushes it.
// A Windows console receives it as UTF-16 (it would show bytes in its own code page); pipes and
// files receive the UTF-8 bytes as they are.
void write_to_standard_output(std::string_view text);

// Whether standard output is a terminal that takes cursor movement and colour sequences; on
// Windows a console, whose sequence processing this turns on.
bool standard_output_is_terminal();

// The size of the terminal that standard output is, in character cells; no value off a terminal
// or where the system does not say. Asked again for each drawing: a window resized (SIGWINCH, a
// console resized) is drawn at its new size.
struct TerminalSize {
    std::size_t columns = 0;
    std::size_t rows = 0;
};
std::optional<TerminalSize> terminal_size();

// Collects the lines instead of writing them, for as long as it lives (whole-program tests).
class CapturedOutput final : public LineSink {
public:
    // `on_line`, if given, has each line as soon as it is kept, before the program goes on: a
    // whole-program test's way to act at a chosen point between two steps of a run.
    explicit CapturedOutput(std::function<void(const std::string&)> on_line = {});
    ~CapturedOutput() override;
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    void write_line(std::string_view line) override;
    void write_detail(std::string_view line) override;
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
    // The detail lines, which a run writes on standard error.
    [[nodiscard]] const std::vector<std::string>& details() const { return details_; }
    // Every line with the host's line end: the bytes standard output would have received.
    [[nodiscard]] std::string text() const;

private:
    std::vector<std::string> lines_;
    std::vector<std::string> details_;
    std::function<void(const std::string&)> on_line_;
    LineSink* previous_;
};

}  // namespace platform
