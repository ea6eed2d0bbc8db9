#pragma once
// Serial ports: listing and raw I/O on a port. Each host lists its ports its own way: Linux reads
// sysfs (serial_linux.hpp), Windows asks the system's device setup for the present ports.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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

// Why a port could not be opened, where the system's answer tells: the user lacks the right to
// it, another program holds it, or the device is gone (unplugged).
enum class OpenCause { other, no_permission, busy, gone };

// The port could not be opened or configured. The text names the port and gives the system's
// reason.
class SerialOpenError : public std::runtime_error {
public:
    explicit SerialOpenError(const std::string& text, OpenCause cause = OpenCause::other)
        : std::runtime_error(text), cause_(cause) {}
    [[nodiscard]] OpenCause cause() const { return cause_; }

private:
    OpenCause cause_;
};

// The cause that a POSIX error number of an open stands for.
OpenCause open_cause_of_errno(int error_number);

// The port failed once open (unplugged, I/O error); the text is the system's reason.
class SerialIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One open port's operations. Failures throw SerialIoError.
class SerialChannel {
public:
    SerialChannel() = default;
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;
    virtual ~SerialChannel() = default;  // closes the port

    virtual void discard_input() = 0;
    virtual void write_all(ByteView bytes) = 0;
    // Everything read until `end` has arrived (included), `timeout_seconds` have passed since the
    // call began, or more than `max_bytes` have come without `end`; the caller tells these apart
    // by the last byte and the length. Bytes after `end` stay for the next read.
    virtual Bytes read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) = 0;
};

// Listing and opening ports: the host's own, or whatever stands in for them (a recording
// wrapper, a replayed capture).
class SerialLayer {
public:
    SerialLayer() = default;
    SerialLayer(const SerialLayer&) = delete;
    SerialLayer& operator=(const SerialLayer&) = delete;
    virtual ~SerialLayer() = default;

    // The ports, in a stable order (by device name; on Windows by port number).
    virtual std::vector<PortInfo> list_ports() = 0;
    // Opens `device` for exclusive raw use (8N1, no echo, no line-end translation); throws
    // SerialOpenError.
    virtual std::unique_ptr<SerialChannel> open(const std::string& device) = 0;
};

// The layer in use by this process: the host's unless a ScopedSerialLayer lives.
SerialLayer& serial_layer();

class ScopedSerialLayer {
public:
    explicit ScopedSerialLayer(SerialLayer& replacement);
    ~ScopedSerialLayer();
    ScopedSerialLayer(const ScopedSerialLayer&) = delete;
    ScopedSerialLayer& operator=(const ScopedSerialLayer&) = delete;

private:
    SerialLayer* previous_;
};

// The ports of the layer in use.
std::vector<PortInfo> list_serial_ports();

// An open port of the layer in use, closed when its owner goes.
class SerialPort {
public:
    static SerialPort open(const std::string& device);
    explicit SerialPort(std::unique_ptr<SerialChannel> channel, std::string device = {})
        : channel_(std::move(channel)), device_(std::move(device)) {}

    // The name it was opened by; empty when not known.
    [[nodiscard]] const std::string& device() const { return device_; }

    void discard_input() { channel_->discard_input(); }
    void write_all(ByteView bytes) { channel_->write_all(bytes); }
    Bytes read_until(std::uint8_t end, double timeout_seconds,
                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
        return channel_->read_until(end, timeout_seconds, max_bytes);
    }

private:
    std::unique_ptr<SerialChannel> channel_;
    std::string device_;
};

}  // namespace platform
