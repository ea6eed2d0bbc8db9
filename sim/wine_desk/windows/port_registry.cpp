/*
 * Makes the serial ports registered with Windows match a wanted list, through the SetupAPI device
 * lists and each device's registry key. make_ports reads the registered ports, keeps exact
 * matches, removes the other named ones and has add_port create what is missing; registered_ports
 * only reads. Failed removals and additions become a RegistryError, while a property that cannot
 * be read comes back empty.
 */
#include <windows.h>
// Defines the class GUID here rather than taking it from a library.
#include <initguid.h>
// Must come after initguid.h.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>

#include "platform/utf8.hpp"
#include "port_registry.hpp"

namespace portreg {
namespace {

using platform::utf8_to_wide;
using platform::wide_to_utf8;

// Releases a device list when its DeviceList goes out of scope. A failed call gives
// INVALID_HANDLE_VALUE, which is not null and would be released too, so callers check for it
// before wrapping the handle.
struct DestroyList {
    void operator()(HDEVINFO list) const { ::SetupDiDestroyDeviceInfoList(list); }
};
using DeviceList = std::unique_ptr<void, DestroyList>;

struct CloseKey {
    void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, CloseKey>;

// The default argument is evaluated at the call, before anything in here can change the last
// error. Registry functions return their error instead of setting it, so their callers pass it in.
// Error 5 is shown as 0x00000005, followed by the system's text if there is one.
[[noreturn]] void fail(const char* call, DWORD error = ::GetLastError()) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);  // NOLINT
    // FormatMessageW allocates this buffer with LocalAlloc, so LocalFree must release it; on
    // failure the pointer stays null and nothing is freed.
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    char number[16];
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(error));
    throw RegistryError(std::string(call) + ": error " + number + " " + wide_to_utf8(text));
}

DeviceList all_ports() {
    // Every registered device of the class, present or not: a stale one must be found to go.
    HDEVINFO list = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, 0);
    if (list == INVALID_HANDLE_VALUE) {
        fail("SetupDiGetClassDevs");
    }
    return DeviceList(list);
}

// A text or multi-text property; for a multi-text, its first text.
std::string text_property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property) {
    // The property is read in two calls: the first, with no buffer, is expected to fail and serves
    // to learn the type and the size in bytes. A missing property leaves the size at 0.
    DWORD type = 0;
    DWORD size = 0;
    (void)::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) {
        return {};
    }
    // One extra character keeps the text terminated even if the stored value is not. A multi-text
    // holding AB takes 8 bytes, so 5 characters are reserved, and the cut at the first terminator
    // leaves 2.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type,
                                            reinterpret_cast<BYTE*>(text.data()),  // NOLINT
                                            size, nullptr) == 0) {
        return {};
    }
    text.resize(std::wcslen(text.c_str()));
    return wide_to_utf8(text);
}

std::optional<std::string> port_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
    HKEY raw = ::SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (raw == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const Key key(raw);
    wchar_t name[64] = {};
    // The size offered is one character short of the array, 126 of 128 bytes, so the zeroed last
    // character always ends the text. A longer name makes the query fail, and the device then
    // counts as having no name.
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                           &size) != ERROR_SUCCESS ||  // NOLINT
        type != REG_SZ) {
        return std::nullopt;
    }
    return wide_to_utf8(name);
}

std::string instance_id(HDEVINFO list, SP_DEVINFO_DATA& device) {
    wchar_t id[512] = {};
    if (::SetupDiGetDeviceInstanceIdW(list, &device, id, static_cast<DWORD>(std::size(id) - 1),
                                      nullptr) == 0) {
        return {};
    }
    return wide_to_utf8(id);
}

void set_text(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD property, const std::string& value,
              bool multi, const char* call) {
    // The stored size is in bytes and includes the terminators: AB takes 6 bytes as a plain text
    // and 8 as a multi-text, whose list ends with a second terminator.
    std::wstring data = utf8_to_wide(value);
    data.push_back(L'\0');
    if (multi) {
        data.push_back(L'\0');
    }
    if (::SetupDiSetDeviceRegistryPropertyW(list, &device, property,
                                            reinterpret_cast<const BYTE*>(data.c_str()),  // NOLINT
                                            static_cast<DWORD>(data.size() * sizeof(wchar_t))) ==
        0) {
        fail(call);
    }
}

// Removes the devices at `indices` (ascending) of `list`, the last first, so that no removal
// moves a device still to be removed.
void remove_devices(HDEVINFO list, const std::vector<DWORD>& indices) {
    for (auto index = indices.rbegin(); index != indices.rend(); ++index) {
        SP_DEVINFO_DATA device{};
        // SetupAPI rejects the structure unless cbSize holds its size.
        device.cbSize = sizeof device;
        if (::SetupDiEnumDeviceInfo(list, *index, &device) == 0 ||
            ::SetupDiRemoveDevice(list, &device) == 0) {
            fail("SetupDiRemoveDevice");
        }
    }
}

}  // namespace

std::vector<Port> registered_ports() {
    const DeviceList list = all_ports();
    std::vector<Port> ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The enumeration returns zero past the last device, which ends the loop. Devices of the class
    // without a readable PortName are left out.
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list.get(), index, &device) != 0; ++index) {
        if (const auto name = port_name(list.get(), device)) {
            ports.push_back({*name, instance_id(list.get(), device),
                             text_property(list.get(), device, SPDRP_HARDWAREID),
                             text_property(list.get(), device, SPDRP_FRIENDLYNAME)});
        }
    }
    return ports;
}

void add_port(const Port& port) {
    // The order of steps matters: the device is created in the list, given its properties and
    // registered, and only then can its registry key be made. Creation fails if the instance id is
    // already registered, so an outdated entry must be removed beforehand.
    HDEVINFO raw = ::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        fail("SetupDiCreateDeviceInfoList");
    }
    const DeviceList list(raw);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The instance id is used as given: the system makes none up.
    if (::SetupDiCreateDeviceInfoW(list.get(), utf8_to_wide(port.instance_id).c_str(),
                                   &GUID_DEVCLASS_PORTS, nullptr, nullptr, 0, &device) == 0) {
        fail("SetupDiCreateDeviceInfo");
    }
    set_text(list.get(), device, SPDRP_HARDWAREID, port.hardware_id, true,
             "SetupDiSetDeviceRegistryProperty(SPDRP_HARDWAREID)");
    set_text(list.get(), device, SPDRP_FRIENDLYNAME, port.friendly_name, false,
             "SetupDiSetDeviceRegistryProperty(SPDRP_FRIENDLYNAME)");
    if (::SetupDiRegisterDeviceInfo(list.get(), &device, 0, nullptr, nullptr, nullptr) == 0) {
        fail("SetupDiRegisterDeviceInfo");
    }
    // This is the device's hardware key, the same one that port_name opens to read PortName.
    HKEY key_raw = ::SetupDiCreateDevRegKeyW(list.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                             nullptr, nullptr);
    if (key_raw == INVALID_HANDLE_VALUE) {
        fail("SetupDiCreateDevRegKey");
    }
    const Key key(key_raw);
    const std::wstring name = utf8_to_wide(port.com);
    // The size counts the terminator: COM3 is 5 characters, 10 bytes.
    const LSTATUS status =
        ::RegSetValueExW(key.get(), L"PortName", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(name.c_str()),  // NOLINT
                         static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        fail("RegSetValueEx(PortName)", static_cast<DWORD>(status));
    }
}

// Removal comes before adding because a changed port may keep its instance id, which must be free
// again. With COM3 and COM4 registered and an unchanged COM3 and a new COM5 wanted, COM3 is kept,
// COM4 removed and COM5 added. An entry must not appear twice in wanted: if missing, it would be
// added twice, and the second creation fails.
void make_ports(const std::vector<Port>& wanted) {
    std::vector<Port> kept;
    {
        const DeviceList list = all_ports();
        std::vector<DWORD> doomed;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        for (DWORD index = 0; ::SetupDiEnumDeviceInfo(list.get(), index, &device) != 0; ++index) {
            const auto name = port_name(list.get(), device);
            // A device of the class without a port name is neither kept nor removed.
            if (!name) {
                continue;
            }
            const Port port{*name, instance_id(list.get(), device),
                            text_property(list.get(), device, SPDRP_HARDWAREID),
                            text_property(list.get(), device, SPDRP_FRIENDLYNAME)};
            // A second registered device equal to one already kept is removed as a duplicate.
            if (std::find(wanted.begin(), wanted.end(), port) != wanted.end() &&
                std::find(kept.begin(), kept.end(), port) == kept.end()) {
                kept.push_back(port);
            } else {
                doomed.push_back(index);
            }
        }
        // Removal waits until the enumeration is over, since removing a device during it would
        // shift the indices still to come.
        remove_devices(list.get(), doomed);
    }
    for (const Port& port : wanted) {
        if (std::find(kept.begin(), kept.end(), port) == kept.end()) {
            add_port(port);
        }
    }
}

}  // namespace portreg
