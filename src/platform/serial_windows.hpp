#pragma once
// The Win32 calls with which the Windows serial port opens, sets up and reads a port, in one
// table that tests replace to play drivers that no port at hand behaves like: one that reports
// odd settings, completes reads early, or has lost its device. The clock of the read loop comes
// with them. Included by serial_windows.cpp and its tests only.
#include <windows.h>

#include <chrono>

namespace platform::win32 {

struct SerialCalls {
    decltype(&::CreateFileW) create_file;
    decltype(&::GetCommState) get_comm_state;
    decltype(&::SetCommState) set_comm_state;
    decltype(&::SetCommTimeouts) set_comm_timeouts;
    decltype(&::ReadFile) read_file;
    decltype(&::ClearCommError) clear_comm_error;
    decltype(&::Sleep) sleep;
    std::chrono::steady_clock::time_point (*now)();
};

// The calls in use: the system's, unless a ScopedSerialCalls has put others in their place.
const SerialCalls& serial_calls();

class ScopedSerialCalls {
public:
    explicit ScopedSerialCalls(const SerialCalls& calls);
    ~ScopedSerialCalls();
    ScopedSerialCalls(const ScopedSerialCalls&) = delete;
    ScopedSerialCalls& operator=(const ScopedSerialCalls&) = delete;

private:
    const SerialCalls* previous_;
};

}  // namespace platform::win32
