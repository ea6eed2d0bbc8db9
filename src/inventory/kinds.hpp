#pragma once
// The kinds of unit, as the inventory and the layers above it name them: the table itself lives
// below both links (unit/kinds.hpp).
#include "unit/kinds.hpp"

namespace inventory {

using unit::bootloader_product_id;
using unit::DEVICE_CLASSES;
using unit::DeviceClassRow;
using unit::EDeviceClass;
using unit::EDeviceType;
using unit::find_kind;
using unit::Firmware;
using unit::firmware_of;
using unit::is_running_dravik;
using unit::k_EDeviceClass_Count;
using unit::k_EDeviceClass_Dravik;
using unit::k_EDeviceClass_Solmere;
using unit::k_EDeviceType_Count;
using unit::k_EDeviceType_Dravik_BL;
using unit::k_EDeviceType_Dravik_BLE;
using unit::k_EDeviceType_Dravik_ESB;
using unit::k_EDeviceType_Dravik_USB;
using unit::k_EDeviceType_Solmere_BL;
using unit::k_EDeviceType_Solmere_USB;
using unit::k_EDeviceType_Wispen_USB;
using unit::Route;
using unit::UNIT_KINDS;
using unit::UnitKind;
using unit::VENDOR_ID;

}  // namespace inventory
