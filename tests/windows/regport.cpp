// regport: registers serial ports as present devices of the Ports class, as the USB serial
// driver does when a bootloader is plugged in, so that a wine prefix can stand in for a host
// with bootloaders attached. The port itself is the prefix's dosdevices/comN link.
//
//   regport add COM7 "USB\VID_4B7C&PID_1005\BL0001" "Dravik Bootloader (COM7)"
//   regport remove COM7
//   regport list
//   regport ports
//
// `add` takes the device instance ID; the hardware ID is that ID less its last part (the serial
// number). `list` prints one line per present port: port name, friendly name, hardware IDs
// (joined by ';') and instance ID, separated by tabs. `ports` prints the program's own listing of
// the serial ports, one line each: device name, description and hardware-ID text.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// initguid.h makes devguid.h define the class GUIDs instead of only declaring them.
#include <initguid.h>
// Headers below rely on the two above.
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial.hpp"

namespace {

// Each command is one function that returns the exit status: 0 for success, 1 for a failed system
// call or a port not found, 2 for bad arguments. Adding, removing and listing work on device
// information sets of the Ports class, held by small owners that release their handles on every
// return path. The PortName value in a device's registry key ties them together: adding writes it
// last, while listing and removing read it back through the same helper. The `ports` command
// bypasses all this and prints what the program's own enumeration finds.
std::string to_utf8(std::wstring_view text) {
    // WideCharToMultiByte fails on a length of zero, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call only measures. The explicit length leaves the terminator out of the count, so
    // the string gets exactly the converted bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Prints "regport: <what>: <system text>" for the last error and returns the exit status 1.
int failed(const char* what) {
    // Must come first, as later calls may overwrite the last error. Callers return this function's
    // result directly, so it also runs before their handle owners are destroyed.
    const DWORD error = GetLastError();
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a pointer to its own buffer in `text`,
    // hence the cast of its address. The text is copied before LocalFree releases that buffer; if
    // there is no message, `text` stays null, which LocalFree accepts.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length != 0 ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
        message.pop_back();
    }
    std::fprintf(stderr, "regport: %s: error 0x%08lX %s\n", what, error, to_utf8(message).c_str());
    return 1;
}

// Owns a device information set. Copying is deleted because two owners would destroy the same
// handle twice.
class DeviceList {
public:
    explicit DeviceList(HDEVINFO handle) : handle_(handle) {}
    ~DeviceList() {
        if (valid()) {
            SetupDiDestroyDeviceInfoList(handle_);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    // The SetupDi functions that create a set report failure as INVALID_HANDLE_VALUE, not as null.
    [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HDEVINFO get() const { return handle_; }

private:
    HDEVINFO handle_;
};

// Owns an open registry key and closes it once, under the same no-copy rule as the device list.
class RegKey {
public:
    explicit RegKey(HKEY key) : key_(key) {}
    ~RegKey() {
        if (valid()) {
            RegCloseKey(key_);
        }
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    [[nodiscard]] bool valid() const { return key_ != INVALID_HANDLE_VALUE && key_ != nullptr; }
    [[nodiscard]] HKEY get() const { return key_; }

private:
    HKEY key_;
};

// Gives no value when the device has no key, or when PortName is missing, too long or not a
// REG_SZ. Callers decide what that means: the listing prints "-", removal passes the device over.
std::optional<std::wstring> port_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
    const RegKey key(SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
    if (!key.valid()) {
        return std::nullopt;
    }
    wchar_t value[256] = {};
    // Registry strings need not be stored with a terminator. Offering 510 of the 512 bytes keeps
    // the last character zero, so the array always ends as a string.
    DWORD size = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::wstring(value);
}

// A string or multi-string device property; the strings of a multi-string joined by ';'.
std::wstring string_property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    // The query is offered two characters less than the buffer holds, so two zeros always remain
    // at the end and the walk below stops even if the stored data lacks its terminators.
    std::vector<wchar_t> buffer(1024, L'\0');
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(
            list, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
            static_cast<DWORD>((buffer.size() - 2) * sizeof(wchar_t)), nullptr)) {
        return L"-";
    }
    std::wstring joined;
    // Steps over each string and its terminator until an empty string. The stored strings A and B
    // come out as "A;B".
    for (const wchar_t* part = buffer.data(); *part != L'\0'; part += wcslen(part) + 1) {
        if (!joined.empty()) {
            joined += L';';
        }
        joined += part;
        // A plain string ends at its first terminator; what follows it is not another entry.
        if (type != REG_MULTI_SZ) {
            break;
        }
    }
    return joined;
}

// Falls back to "-" as the property reader does, so a listing line keeps its four columns.
std::wstring instance_id(HDEVINFO list, SP_DEVINFO_DATA& device) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (!SetupDiGetDeviceInstanceIdW(list, &device, id, MAX_DEVICE_ID_LEN, nullptr)) {
        return L"-";
    }
    return id;
}

int list_ports() {
    const DeviceList list(
        SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
    if (!list.valid()) {
        return failed("SetupDiGetClassDevs");
    }
    SP_DEVINFO_DATA device{};
    // The setup functions check cbSize to tell the structure's layout, so it must be set before
    // the first enumeration call.
    device.cbSize = sizeof(device);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
        // The converted strings are temporaries that live until the end of this whole statement,
        // so their c_str() pointers hold while printf runs.
        std::printf("%s\t%s\t%s\t%s\n",
                    to_utf8(port_name(list.get(), device).value_or(L"-")).c_str(),
                    to_utf8(string_property(list.get(), device, SPDRP_FRIENDLYNAME)).c_str(),
                    to_utf8(string_property(list.get(), device, SPDRP_HARDWAREID)).c_str(),
                    to_utf8(instance_id(list.get(), device)).c_str());
    }
    return 0;
}

// The size is passed in bytes and includes the terminators. A multi-string needs a second one, the
// empty string that closes the list; without it a reader could run past the data.
bool set_string_property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property,
                         const std::wstring& value, bool multi) {
    std::wstring data = value;
    data.push_back(L'\0');
    if (multi) {
        data.push_back(L'\0');
    }
    return SetupDiSetDeviceRegistryPropertyW(
               list, &device, property, reinterpret_cast<const BYTE*>(data.c_str()),
               static_cast<DWORD>(data.size() * sizeof(wchar_t))) != 0;
}

int add_port(const std::wstring& port, const std::wstring& instance, const std::wstring& friendly) {
    // Splits at the last backslash: USB\VID_4B7C&PID_1005\BL0001 gives the hardware ID
    // USB\VID_4B7C&PID_1005. A position of 0 is refused because the hardware ID would be empty.
    const auto last = instance.rfind(L'\\');
    if (last == std::wstring::npos || last == 0) {
        std::fprintf(stderr, "regport: instance ID must read ENUMERATOR\\DEVICE\\INSTANCE\n");
        return 2;
    }
    const std::wstring hardware_id = instance.substr(0, last);
    const DeviceList list(SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr));
    if (!list.valid()) {
        return failed("SetupDiCreateDeviceInfoList");
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiCreateDeviceInfoW(list.get(), instance.c_str(), &GUID_DEVCLASS_PORTS, nullptr,
                                  nullptr, 0, &device)) {
        return failed("SetupDiCreateDeviceInfo");
    }
    if (!set_string_property(list.get(), device, SPDRP_HARDWAREID, hardware_id, true)) {
        return failed("SetupDiSetDeviceRegistryProperty(SPDRP_HARDWAREID)");
    }
    if (!set_string_property(list.get(), device, SPDRP_FRIENDLYNAME, friendly, false)) {
        return failed("SetupDiSetDeviceRegistryProperty(SPDRP_FRIENDLYNAME)");
    }
    // Until this call the device exists only in the in-memory set. It has to be registered before
    // its registry key can be created below.
    if (!SetupDiRegisterDeviceInfo(list.get(), &device, 0, nullptr, nullptr, nullptr)) {
        return failed("SetupDiRegisterDeviceInfo");
    }
    const RegKey key(SetupDiCreateDevRegKeyW(list.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                             nullptr, nullptr));
    if (!key.valid()) {
        return failed("SetupDiCreateDevRegKey");
    }
    // Counts bytes with the terminator: COM7 takes (4 + 1) * 2 = 10.
    const auto bytes = static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key.get(), L"PortName", 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(port.c_str()), bytes);
    if (status != ERROR_SUCCESS) {
        // Registry functions return their error instead of setting the last error, which is where
        // failed() looks.
        SetLastError(static_cast<DWORD>(status));
        return failed("RegSetValueEx(PortName)");
    }
    return 0;
}

int remove_port(const std::wstring& port) {
    // Without DIGCF_PRESENT the set also holds devices that are registered but not present, so
    // those can be removed too.
    const DeviceList list(SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, 0));
    if (!list.valid()) {
        return failed("SetupDiGetClassDevs");
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    int removed = 0;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
        const auto name = port_name(list.get(), device);
        // Case is ignored, so com7 removes COM7. The loop goes on after a match and removes each
        // device that carries the name.
        if (name && _wcsicmp(name->c_str(), port.c_str()) == 0) {
            if (!SetupDiRemoveDevice(list.get(), &device)) {
                return failed("SetupDiRemoveDevice");
            }
            ++removed;
        }
    }
    if (removed == 0) {
        std::fprintf(stderr, "regport: no device has the port name %s\n", to_utf8(port).c_str());
        return 1;
    }
    return 0;
}

// Goes through the same function the program uses, so its output can be compared with `list` for
// the same devices.
int program_listing() {
    for (const auto& port : platform::list_serial_ports()) {
        std::printf("%s\t%s\t%s\n", port.device.c_str(), port.description.c_str(),
                    port.hwid.c_str());
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: regport add PORT INSTANCE-ID FRIENDLY-NAME | regport remove PORT | "
                 "regport list | regport ports\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Leaves out the program name. The counts below must match exactly, so a friendly name with
    // spaces has to be quoted into one argument, and a surplus argument leads to the usage text.
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == L"add") {
        return add_port(args[1], args[2], args[3]);
    }
    if (args.size() == 2 && args[0] == L"remove") {
        return remove_port(args[1]);
    }
    if (args.size() == 1 && args[0] == L"list") {
        return list_ports();
    }
    if (args.size() == 1 && args[0] == L"ports") {
        return program_listing();
    }
    return usage();
}
