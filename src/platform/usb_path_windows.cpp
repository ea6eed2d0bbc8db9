#include "platform/usb_path.hpp"

namespace platform {

// The interface's location path would come from the device's parent in the device tree
// (CM_Get_Parent, then DEVPKEY_Device_LocationPaths); not read yet: units are known by serial.
std::optional<std::string> usb_port_path_of_hid(const std::string& /*hid_path*/) {
    return std::nullopt;
}

}  // namespace platform
