/*
 * Routes each line an update step prints to the listener of the thread that printed it, through a
 * thread-local pointer that Listening sets and puts back.
 */
#include "station/unit_lines.hpp"

#include <charconv>

namespace station {
namespace {

// Each thread has its own pointer, null until a Listening lives there, so no lock is needed to
// read it.
thread_local UnitListener* current_listener = nullptr;

}  // namespace

std::optional<int> progress_percent(std::string_view line) {
    constexpr std::string_view PREFIX = "PROGRESS: ";
    if (line.substr(0, PREFIX.size()) != PREFIX) {
        return std::nullopt;
    }
    line.remove_prefix(PREFIX.size());
    int percent = 0;
    // The number must start right after the prefix and only "%" may follow it; the range is not
    // checked, so "PROGRESS: 150%" gives 150.
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), percent);
    if (error != std::errc() || std::string_view(end, line.data() + line.size() - end) != "%") {
        return std::nullopt;
    }
    return percent;
}

void UnitLines::write_line(std::string_view line) {
    if (current_listener != nullptr) {
        current_listener->on_line(line);
    } else if (line.substr(0, 7) == "ERROR: ") {
        fallback_.write_line(line);
    }
}

UnitLines::Listening::Listening(UnitListener& listener) : previous_(current_listener) {
    current_listener = &listener;
}

UnitLines::Listening::~Listening() {
    // Putting back the previous listener lets these nest, provided they end in reverse order on
    // the thread that made them.
    current_listener = previous_;
}

}  // namespace station
