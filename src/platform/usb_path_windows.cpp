#include <windows.h>
// Defines the property keys here rather than taking them from a library.
#include <initguid.h>
// Must come after initguid.h.
#include <devpkey.h>
#include <hidclass.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/usb_path.hpp"
#include "platform/usb_path_windows.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace win32 {
namespace {

const DeviceTreeCalls system_device_tree_calls{&::CM_Get_DevNode_PropertyW, &::CM_Get_Parent};

const DeviceTreeCalls* current_device_tree_calls = &system_device_tree_calls;  // process-wide

// A property may change between the call that gives its size and the one that reads it (a device
// arriving below a hub); a few tries, then it counts as unread.
constexpr int PROPERTY_TRIES = 4;

// Deeper than any real tree (USB allows five hubs below a root): a loop in a tree misreported
// ends here.
constexpr int DEEPEST_NODE = 64;

// Each text of a string-list property, in order. The list ends at its first empty text (the
// double zero) or at the end of what was read, whichever comes first.
std::vector<std::wstring> texts_of(const std::vector<BYTE>& bytes) {
    std::wstring all(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(all.data(), bytes.data(), all.size() * sizeof(wchar_t));
    std::vector<std::wstring> texts;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = std::min(all.find(L'\0', start), all.size());
        if (end == start) {
            break;
        }
        texts.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

// The location paths of `node`: none where it has none; no value where they cannot be read.
std::optional<std::vector<std::wstring>> location_paths(DEVINST node) {
    std::vector<BYTE> buffer;
    for (int attempt = 0; attempt < PROPERTY_TRIES; ++attempt) {
        DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
        ULONG size = static_cast<ULONG>(buffer.size());
        const CONFIGRET result =
            device_tree_calls().get_property(node, &DEVPKEY_Device_LocationPaths, &type,
                                             buffer.empty() ? nullptr : buffer.data(), &size, 0);
        if (result == CR_NO_SUCH_VALUE) {
            return std::vector<std::wstring>{};
        }
        if (result == CR_SUCCESS) {
            if (type != DEVPROP_TYPE_STRING_LIST && type != DEVPROP_TYPE_STRING) {
                return std::nullopt;
            }
            buffer.resize(std::min<std::size_t>(size, buffer.size()));
            return texts_of(buffer);
        }
        if (result != CR_BUFFER_SMALL || size <= buffer.size()) {
            return std::nullopt;
        }
        buffer.assign(size, 0);
    }
    return std::nullopt;
}

}  // namespace

const DeviceTreeCalls& device_tree_calls() {
    return *current_device_tree_calls;
}

ScopedDeviceTreeCalls::ScopedDeviceTreeCalls(const DeviceTreeCalls& calls)
    : previous_(std::exchange(current_device_tree_calls, &calls)) {}

ScopedDeviceTreeCalls::~ScopedDeviceTreeCalls() {
    current_device_tree_calls = previous_;
}

// Only a node without a location path, or with none on USB, is passed for its parent: a USB device
// whose paths cannot be read would otherwise be taken for the hub above it, which other units
// share.
std::optional<std::string> usb_location_of_node(DEVINST node) {
    for (int depth = 0; depth < DEEPEST_NODE; ++depth) {
        const auto paths = location_paths(node);
        if (!paths) {
            return std::nullopt;
        }
        for (const std::wstring& path : *paths) {
            if (auto device = usb_device_of_location_path(wide_to_utf8(path))) {
                return device;
            }
        }
        DEVINST parent = 0;
        if (device_tree_calls().get_parent(&parent, node, 0) != CR_SUCCESS || parent == 0 ||
            parent == node) {
            return std::nullopt;
        }
        node = parent;
    }
    return std::nullopt;
}

}  // namespace win32

namespace {

// The device path of the interface `found` of `list`, and the device it belongs to; no value where
// it cannot be read.
std::optional<std::wstring> interface_path(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& found,
                                           SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    (void)::SetupDiGetDeviceInterfaceDetailW(list, &found, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return std::nullopt;
    }
    // Whole DWORDs: the structure is read in place, at its own alignment.
    std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());  // NOLINT
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    device.cbSize = sizeof device;
    if (::SetupDiGetDeviceInterfaceDetailW(list, &found, detail, size, nullptr, &device) == 0) {
        return std::nullopt;
    }
    const auto* begin = static_cast<const wchar_t*>(detail->DevicePath);
    const auto* end = reinterpret_cast<const wchar_t*>(        // NOLINT
        reinterpret_cast<const BYTE*>(buffer.data()) + size);  // NOLINT
    return std::wstring(begin, std::find(begin, end, L'\0'));
}

// The present HID interfaces, one by one, until one has `path` (interface paths are compared
// without regard to case, as the system compares them).
std::optional<std::string> usb_location_of_listed_hid(const std::wstring& path) {
    const win32::UniqueDeviceList list(::SetupDiGetClassDevsW(
        &GUID_DEVINTERFACE_HID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (list.get() == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    SP_DEVICE_INTERFACE_DATA found{};
    found.cbSize = sizeof found;
    for (DWORD index = 0; ::SetupDiEnumDeviceInterfaces(list.get(), nullptr, &GUID_DEVINTERFACE_HID,
                                                        index, &found) != 0;
         ++index) {
        SP_DEVINFO_DATA device{};
        const auto listed = interface_path(list.get(), found, device);
        if (listed &&
            ::CompareStringOrdinal(listed->c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) {
            return win32::usb_location_of_node(device.DevInst);
        }
    }
    return std::nullopt;
}

}  // namespace

// The HID library lists an interface by its device interface path ("\\?\HID#VID_...#{...}"). The
// set that opens it by that path holds the one device that the interface belongs to. Where the
// system cannot open an interface by its path (wine's setup does not), the present HID interfaces
// are looked through for it: the same answer, at the cost of listing them all.
std::optional<std::string> usb_port_path_of_hid(const std::string& hid_path) {
    if (hid_path.empty()) {
        return std::nullopt;
    }
    const std::wstring path = utf8_to_wide(hid_path);
    const win32::UniqueDeviceList list(::SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (list.get() == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    SP_DEVICE_INTERFACE_DATA opened{};
    opened.cbSize = sizeof opened;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (::SetupDiOpenDeviceInterfaceW(list.get(), path.c_str(), 0, &opened) == 0 ||
        ::SetupDiEnumDeviceInfo(list.get(), 0, &device) == 0) {
        return usb_location_of_listed_hid(path);
    }
    return win32::usb_location_of_node(device.DevInst);
}

}  // namespace platform
