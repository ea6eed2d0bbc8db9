#pragma once
// Serial ports: listing from sysfs and raw I/O on a port. The sysfs and /dev roots are
// process-wide values so that the simulated bench can lay a tree of its own.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace platform {

struct PortInfo {
    std::string device;       // /dev/NAME under the dev root
    std::string description;  // the USB product string, or NAME
    std::string hwid;         // "USB VID:PID=XXXX:XXXX SER=... LOCATION=...", or "n/a"
};

struct SerialRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

const SerialRoots& serial_roots();

class ScopedSerialRoots {
public:
    explicit ScopedSerialRoots(SerialRoots roots);
    ~ScopedSerialRoots();
    ScopedSerialRoots(const ScopedSerialRoots&) = delete;
    ScopedSerialRoots& operator=(const ScopedSerialRoots&) = delete;

private:
    std::optional<SerialRoots> previous_;
};

// The host's serial ports, in a stable order (by device name).
std::vector<PortInfo> list_serial_ports();

// The port could not be opened or configured.
class SerialOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The port failed once open (unplugged, I/O error); the text is the system's reason.
class SerialIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SerialPort {
public:
    // Opens `device` for exclusive raw use (8N1, no echo, no line-end translation).
    static SerialPort open(const std::string& device);
    ~SerialPort();
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void discard_input();
    void write_all(ByteView bytes);
    // Everything read until `end` has arrived (included) or `timeout_seconds` have passed since the
    // call began. Bytes after `end` stay for the next read.
    Bytes read_until(std::uint8_t end, double timeout_seconds);

private:
    explicit SerialPort(int fd) : fd_(fd) {}
    int fd_;
    Bytes pending_;  // bytes read past a previous `end`, served first
};

}  // namespace platform
