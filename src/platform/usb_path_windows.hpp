#pragma once
// Where a device sits on USB, read from the device tree of the configuration manager. The two
// calls that read the tree are in one table that tests replace to play trees that no machine at
// hand has: a composite device, a property that grows between two reads, a parent that loops.
// Included by the *_windows.cpp files and their tests only.
#include <windows.h>
// Must come after windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <memory>
#include <optional>
#include <string>

namespace platform::win32 {

struct DeviceTreeCalls {
    decltype(&::CM_Get_DevNode_PropertyW) get_property;
    decltype(&::CM_Get_Parent) get_parent;
};

// The calls in use: the system's, unless a ScopedDeviceTreeCalls has put others in their place.
const DeviceTreeCalls& device_tree_calls();

class ScopedDeviceTreeCalls {
public:
    explicit ScopedDeviceTreeCalls(const DeviceTreeCalls& calls);
    ~ScopedDeviceTreeCalls();
    ScopedDeviceTreeCalls(const ScopedDeviceTreeCalls&) = delete;
    ScopedDeviceTreeCalls& operator=(const ScopedDeviceTreeCalls&) = delete;

private:
    const DeviceTreeCalls* previous_;
};

// An owned device information set, destroyed when its owner goes. A device node taken from one
// is read while the set lives.
struct DestroyDeviceList {
    void operator()(HDEVINFO list) const {
        if (list != INVALID_HANDLE_VALUE) {
            ::SetupDiDestroyDeviceInfoList(list);
        }
    }
};
using UniqueDeviceList = std::unique_ptr<void, DestroyDeviceList>;

// The location path of the USB device that `node` is, or sits below (an interface of a composite
// device, a HID collection): from `node` up through its parents to the first whose location paths
// name a USB port. No value when none does, or when the tree cannot be read.
std::optional<std::string> usb_location_of_node(DEVINST node);

}  // namespace platform::win32
