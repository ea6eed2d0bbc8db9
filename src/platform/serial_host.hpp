#pragma once
// The host's own serial ports, behind the serial layer. Included by the serial implementation
// files only; the rest of the program holds a platform::SerialPort.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/serial.hpp"

namespace platform {

// The host's serial ports, in a stable order (by device name; on Windows by port number).
std::vector<PortInfo> list_host_serial_ports();

class HostSerialPort final : public SerialChannel {
public:
    // Opens `device` for exclusive raw use (8N1, no echo, no line-end translation).
    static HostSerialPort open(const std::string& device);
    ~HostSerialPort() override;
    HostSerialPort(HostSerialPort&& other) noexcept;
    HostSerialPort& operator=(HostSerialPort&& other) noexcept;
    HostSerialPort(const HostSerialPort&) = delete;
    HostSerialPort& operator=(const HostSerialPort&) = delete;

    void discard_input() override;
    void write_all(ByteView bytes) override;
    Bytes read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) override;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // The host's handle: a file descriptor, or a Windows HANDLE; NO_HANDLE (-1 on both) for none.
    static constexpr std::intptr_t NO_HANDLE = -1;
    explicit HostSerialPort(std::intptr_t handle) : handle_(handle) {}
    static Deadline deadline_after(double seconds);
    // Reads what has arrived into `buffer`, waiting for the first byte until `deadline`; 0 when
    // nothing came by then.
    std::size_t read_some(std::span<std::uint8_t> buffer, Deadline deadline);
    void close();

    std::intptr_t handle_;
    Bytes pending_;  // bytes read past a previous `end`, served first
};

}  // namespace platform
