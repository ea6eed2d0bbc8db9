#pragma once
// A failure of one unit's step, as a value: the line that the output contract gives it, and the
// detail that tells the user which unit, where, what the system said and, where the cause is
// known, what to do. A failure ends the unit it belongs to; each program decides what else ends.
#include <exception>
#include <optional>
#include <string>

#include "platform/serial.hpp"

namespace unit {

struct Failure {
    std::string line{};                   // "ERROR: ..." exactly as the program prints it
    std::optional<std::string> serial{};  // the unit's serial, where it is known
    std::string place{};                  // the port, the HID interface's path, or the file
    std::string reason{};                 // what the system or the unit said
    platform::OpenCause cause = platform::OpenCause::other;
    // True for a failure that passes one port over and lets the run go on (a bootloader whose
    // provisioning record is bad); false for one that ends the unit.
    bool passes_over = false;
};

// One line: "unit SN, port /dev/ttyACM0: Permission denied; <what to do>". Parts that are not
// known are left out.
std::string detail_text(const Failure& failure);

// How a failure travels from the step that meets it to the sequence that reports it. Nothing
// outside a unit's sequence and the programs' front ends catches it.
class Failed : public std::exception {
public:
    explicit Failed(Failure failure) : failure_(std::move(failure)) {}
    [[nodiscard]] const char* what() const noexcept override { return failure_.line.c_str(); }
    [[nodiscard]] const Failure& failure() const { return failure_; }
    [[nodiscard]] Failure& failure() { return failure_; }

private:
    Failure failure_;
};

}  // namespace unit
