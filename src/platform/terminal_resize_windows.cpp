// A console resize reaches a program only through the console's input events, which the station
// does not read (its standard input may be anything): the table reads the console's size at each
// drawing instead, every half second at most.
#include "platform/terminal_resize.hpp"

namespace platform {

struct TerminalResizeWatch::Host {};

TerminalResizeWatch::TerminalResizeWatch(std::function<void()> /*resized*/) {}

TerminalResizeWatch::~TerminalResizeWatch() = default;

}  // namespace platform
