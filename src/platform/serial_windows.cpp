#include <windows.h>
// Defines the class GUID here rather than taking it from a library.
#include <initguid.h>
// Must come after initguid.h.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "platform/serial_host.hpp"
#include "platform/serial_windows.hpp"
#include "platform/usb_path_windows.hpp"
#include "platform/utf8.hpp"
#include "platform/win32.hpp"

namespace platform {
namespace win32 {
namespace {

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

const SerialCalls system_serial_calls{&::CreateFileW,     &::GetCommState, &::SetCommState,
                                      &::SetCommTimeouts, &::ReadFile,     &::ClearCommError,
                                      &::Sleep,           &steady_now};

const SerialCalls* current_serial_calls = &system_serial_calls;  // process-wide

}  // namespace

const SerialCalls& serial_calls() {
    return *current_serial_calls;
}

ScopedSerialCalls::ScopedSerialCalls(const SerialCalls& calls)
    : previous_(std::exchange(current_serial_calls, &calls)) {}

ScopedSerialCalls::~ScopedSerialCalls() {
    current_serial_calls = previous_;
}

}  // namespace win32

namespace {

// ---------------------------------------------------------------------------------------------
// Listing: the present devices of the Ports class

struct RegistryKey {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKey>;

// A text or multi-text property of a device; for a multi-text, its first text.
std::optional<std::wstring> device_property(HDEVINFO list, SP_DEVINFO_DATA& device,
                                            DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    (void)::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                            reinterpret_cast<BYTE*>(text.data()),  // NOLINT
                                            size, nullptr) == 0) {
        return std::nullopt;
    }
    text.resize(std::wcslen(text.c_str()));
    return text;
}

// The port name ("COM7") from the device's own registry key.
std::optional<std::wstring> port_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
    HKEY raw = ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (raw == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const UniqueKey key(raw);
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                           &size) != ERROR_SUCCESS ||  // NOLINT
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(name);
}

std::optional<std::wstring> instance_id(HDEVINFO list, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    if (::SetupDiGetDeviceInstanceIdW(list, &device, id, static_cast<DWORD>(std::size(id) - 1),
                                      nullptr) == 0) {
        return std::nullopt;
    }
    return std::wstring(id);
}

// The four hexadecimal digits after `key` ("VID_") in a hardware id.
std::optional<unsigned> id_after(std::wstring_view hardware_id, std::wstring_view key) {
    const auto at = hardware_id.find(key);
    if (at == std::wstring_view::npos || at + key.size() + 4 > hardware_id.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const wchar_t c : hardware_id.substr(at + key.size(), 4)) {
        if (std::iswxdigit(c) == 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10);
    }
    return value;
}

// "USB VID:PID=XXXX:XXXX SER=... LOCATION=..." as the Linux listing writes it, or "n/a" for a
// port that is not on USB. The serial is the last part of the instance id, unless the system
// made that part up itself (it then holds '&'). The location is the location path of the port's
// USB device, the same for every interface of it (the unit's HID interface too); the system's
// location text ("Port_#0002.Hub_#0004") is not, and repeats on every hub. Without a location
// path there is no LOCATION.
std::string hardware_text(HDEVINFO list, SP_DEVINFO_DATA& device) {
    const auto hardware_id = device_property(list, device, SPDRP_HARDWAREID);
    if (!hardware_id || hardware_id->rfind(L"USB\\", 0) != 0) {
        return "n/a";
    }
    const auto vid = id_after(*hardware_id, L"VID_");
    const auto pid = id_after(*hardware_id, L"PID_");
    if (!vid || !pid) {
        return "n/a";
    }
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB VID:PID=%04X:%04X", *vid, *pid);
    std::string text = ids;
    if (const auto id = instance_id(list, device)) {
        const std::wstring last = id->substr(id->find_last_of(L'\\') + 1);
        if (!last.empty() && last.find(L'&') == std::wstring::npos) {
            text += " SER=" + wide_to_utf8(last);
        }
    }
    if (const auto location = win32::usb_location_of_node(device.DevInst)) {
        text += " LOCATION=" + *location;
    }
    return text;
}

// COM2 before COM10.
unsigned port_number(const std::string& device) {
    unsigned number = 0;
    for (const char c : device.substr(device.find_last_not_of("0123456789") + 1)) {
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

// ---------------------------------------------------------------------------------------------
// I/O

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT: the handle is kept as an integer
}

[[noreturn]] void throw_io_error(const char* operation) {
    throw SerialIoError(std::string(operation) + ": " + win32::error_text(::GetLastError()));
}

// Whole milliseconds left until `deadline`, rounded up so that a wait never ends early.
DWORD millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - win32::serial_calls().now());
    return left.count() <= 0 ? 0
                             : static_cast<DWORD>(std::min<long long>(left.count(), 1000000000));
}

// Read time-outs: `wait_ms` for the next byte; or, with no wait, return at once with what the
// port holds. A write gives up after `write_wait_ms` in all.
void set_timeouts(HANDLE port, std::optional<DWORD> wait_ms, DWORD write_wait_ms) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = wait_ms ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = wait_ms.value_or(0);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_wait_ms;
    if (win32::serial_calls().set_comm_timeouts(port, &timeouts) == 0) {
        throw_io_error("SetCommTimeouts");
    }
}

// How long one read waits before the port's state is asked again. A driver whose device has gone
// may complete reads at once with nothing, fail them, or keep them waiting until their time-out:
// in slices, a removal is seen within one whatever the driver does.
constexpr DWORD READ_SLICE_MS = 250;
// The pause after a read that came back early with nothing from a port that looks healthy, so
// that such reads do not keep a processor busy until the deadline.
constexpr DWORD EMPTY_READ_PAUSE_MS = 10;

// Asks the driver for the port's state, which fails once its device has gone (unplugged, or
// gone from the bus as the unit resets).
void check_port(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (win32::serial_calls().clear_comm_error(port, &errors, &status) == 0) {
        throw_io_error("ClearCommError");
    }
}

DWORD read_into(HANDLE port, std::uint8_t* buffer, std::size_t size) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (win32::serial_calls().read_file(port, buffer, wanted, &got, nullptr) == 0) {
        throw_io_error("ReadFile");
    }
    return got;
}

}  // namespace

std::vector<PortInfo> list_host_serial_ports() {
    std::vector<PortInfo> ports;
    const win32::UniqueDeviceList list(
        ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
    if (list.get() == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list.get(), index, &device) != 0; ++index) {
        const auto name = port_name(list.get(), device);
        // The Ports class holds printer ports too.
        if (!name || name->rfind(L"COM", 0) != 0) {
            continue;
        }
        // The \\.\ form opens COM10 and up as well.
        PortInfo port{"\\\\.\\" + wide_to_utf8(*name), wide_to_utf8(*name), "n/a"};
        if (const auto friendly = device_property(list.get(), device, SPDRP_FRIENDLYNAME)) {
            port.description = wide_to_utf8(*friendly);
        }
        port.hwid = hardware_text(list.get(), device);
        ports.push_back(std::move(port));
    }
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
        return port_number(a.device) < port_number(b.device);
    });
    return ports;
}

namespace {

// What an error of CreateFileW or of the first calls on a port stands for. A COM port admits one
// opener: another program that holds it makes the open fail with access denied.
OpenCause open_cause_of(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenCause::busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
            return OpenCause::gone;
        default:
            return OpenCause::other;
    }
}

[[noreturn]] void throw_open_error(const std::string& device) {
    const DWORD error = ::GetLastError();
    throw SerialOpenError(device + ": " + win32::error_text(error), open_cause_of(error));
}

}  // namespace

HostSerialPort HostSerialPort::open(const std::string& device) {
    const win32::SerialCalls& calls = win32::serial_calls();
    // No sharing: nobody else may talk to the bootloader while we do.
    win32::UniqueHandle handle(calls.create_file(utf8_to_wide(device).c_str(),
                                                 GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
        throw_open_error(device);
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (calls.get_comm_state(handle.get(), &settings) == 0) {
        throw_open_error(device);
    }
    // 115200 baud, 8N1, binary, no flow control of any kind.
    settings.BaudRate = CBR_115200;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    // Unused with flow control off, but some USB serial drivers report both as 0, and
    // SetCommState refuses equal characters: the usual DC1 and DC3.
    settings.XonChar = 0x11;
    settings.XoffChar = 0x13;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.fAbortOnError = FALSE;
    if (calls.set_comm_state(handle.get(), &settings) == 0) {
        throw_open_error(device);
    }
    return HostSerialPort(reinterpret_cast<std::intptr_t>(handle.release()));  // NOLINT
}

void HostSerialPort::close() {
    if (handle_ != NO_HANDLE) {
        ::CloseHandle(native(std::exchange(handle_, NO_HANDLE)));
    }
}

void HostSerialPort::discard_input() {
    pending_.clear();
    if (::PurgeComm(native(handle_), PURGE_RXABORT | PURGE_RXCLEAR) == 0) {
        throw_io_error("PurgeComm");
    }
}

void HostSerialPort::write_all(ByteView bytes) {
    // A port that takes nothing for a whole read time-out is as good as gone.
    const auto stall_ms = millis_until(deadline_after(bootloader_read_timeout()));
    set_timeouts(native(handle_), std::nullopt, std::max<DWORD>(stall_ms, 1));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto wanted =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 20U));
        DWORD written = 0;
        if (::WriteFile(native(handle_), bytes.data() + done, wanted, &written, nullptr) == 0) {
            throw_io_error("WriteFile");
        }
        if (written == 0) {
            ::SetLastError(ERROR_TIMEOUT);
            throw_io_error("WriteFile");
        }
        done += written;
    }
}

std::size_t HostSerialPort::read_some(std::span<std::uint8_t> buffer, Deadline deadline) {
    const win32::SerialCalls& calls = win32::serial_calls();
    const HANDLE port = native(handle_);
    // One byte is waited for, then whatever else has come is taken without waiting: a read that
    // ends when its buffer is full, or at once, behaves alike on every serial driver, while "wait
    // for the first byte, then return" time-outs are not honoured everywhere.
    for (;;) {
        const DWORD wait = millis_until(deadline);
        if (wait == 0) {
            return 0;
        }
        const DWORD slice = std::min(wait, READ_SLICE_MS);
        const auto slice_end = calls.now() + std::chrono::milliseconds(slice);
        set_timeouts(port, slice, 0);
        if (read_into(port, buffer.data(), 1) == 1) {
            break;
        }
        // Nothing came: a port whose device has gone fails here. One that looks healthy but gave
        // up before its time is read again after a pause, not at once.
        check_port(port);
        if (calls.now() < slice_end) {
            calls.sleep(std::min(EMPTY_READ_PAUSE_MS, millis_until(deadline)));
        }
    }
    if (buffer.size() == 1) {
        return 1;
    }
    set_timeouts(port, std::nullopt, 0);
    return 1 + read_into(port, buffer.data() + 1, buffer.size() - 1);
}

}  // namespace platform
