#pragma once
// Linux only: the roots of the sysfs and /dev trees that the serial port listing reads. They are
// process-wide values so that the simulated bench can lay a tree of its own.
#include <optional>
#include <string>

#ifndef __linux__
#error "platform/serial_linux.hpp is for Linux hosts only"
#endif

namespace platform {

struct SerialRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

const SerialRoots& serial_roots();

// Puts `roots` in place of the listing's roots for as long as it lives.
class ScopedSerialRoots {
public:
    explicit ScopedSerialRoots(SerialRoots roots);
    ~ScopedSerialRoots();
    ScopedSerialRoots(const ScopedSerialRoots&) = delete;
    ScopedSerialRoots& operator=(const ScopedSerialRoots&) = delete;

private:
    std::optional<SerialRoots> previous_;
};

}  // namespace platform
