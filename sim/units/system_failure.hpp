#pragma once
// How a simulator that cannot set itself up fails: it names what it was doing, with the system's
// reason, to the test or the program that set it up.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

// Throws std::runtime_error("WHO: WHAT: " and the text of errno).
[[noreturn]] inline void system_failure(const std::string& who, const std::string& what) {
    const int error = errno;
    throw std::runtime_error(who + ": " + what + ": " + std::strerror(error));
}

}  // namespace sim
