#pragma once
// Serial ports: listing and raw I/O on a port. On Linux the listing reads sysfs, whose roots are
// process-wide values so that the simulated bench can lay a tree of its own; on Windows it asks
// the system's device setup for the present ports.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace platform {

struct PortInfo {
    std::string device;       // /dev/NAME under the dev root; \\.\COMn on Windows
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

// The host's serial ports, in a stable order (by device name; on Windows by port number).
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
    // Everything read until `end` has arrived (included), `timeout_seconds` have passed since the
    // call began, or more than `max_bytes` have come without `end`; the caller tells these apart
    // by the last byte and the length. Bytes after `end` stay for the next read.
    Bytes read_until(std::uint8_t end, double timeout_seconds,
                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // The host's handle: a file descriptor, or a Windows HANDLE; NO_HANDLE (-1 on both) for none.
    static constexpr std::intptr_t NO_HANDLE = -1;
    explicit SerialPort(std::intptr_t handle) : handle_(handle) {}
    static Deadline deadline_after(double seconds);
    // Reads what has arrived into `buffer`, waiting for the first byte until `deadline`; 0 when
    // nothing came by then.
    std::size_t read_some(std::span<std::uint8_t> buffer, Deadline deadline);
    void close();

    std::intptr_t handle_;
    Bytes pending_;  // bytes read past a previous `end`, served first
};

}  // namespace platform
