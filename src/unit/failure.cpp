/*
 * Puts a failure into one line of text: the unit, the place, the reason, then a next step where
 * the cause has one.
 */
#include "unit/failure.hpp"

namespace unit {
namespace {

// The next step for a cause that the system's answer makes plain.
const char* advice(platform::OpenCause cause) {
    // Null means there is no advice to add, and detail_text then ends with the reason.
    switch (cause) {
        case platform::OpenCause::no_permission:
            return "no permission: add the user to the dialout group and log in again";
        case platform::OpenCause::busy:
            return "another program holds the port: close it and run again";
        case platform::OpenCause::gone:
            return "the device is gone: it was unplugged; plug it in and run again";
        case platform::OpenCause::other:
            break;
    }
    return nullptr;
}

}  // namespace

std::string detail_text(const Failure& failure) {
    // Each part brings its separator only when text stands before it: "unit A1, COM3: open
    // failed", but "COM3: open failed" without a serial.
    std::string text;
    if (failure.serial) {
        text = "unit " + *failure.serial;
    }
    if (!failure.place.empty()) {
        text += (text.empty() ? "" : ", ") + failure.place;
    }
    if (!failure.reason.empty()) {
        text += (text.empty() ? "" : ": ") + failure.reason;
    }
    if (const char* next = advice(failure.cause)) {
        text += (text.empty() ? "" : "; ") + std::string(next);
    }
    return text;
}

}  // namespace unit
