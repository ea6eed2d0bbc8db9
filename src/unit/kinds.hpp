#pragma once
// Every kind of unit that the program knows, one row each: what it is called, how it is reached,
// which firmware it takes, and how an update treats it. Below both links and the inventory: the
// HID link and the bootloader link read the IDs here, and nothing above them. The scan, the lookups
// by serial number and the update dispatch all read this table; a new kind is a new enumerator and
// a new row.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace unit {

enum EDeviceType : int {
    k_EDeviceType_Dravik_BL = 0,
    k_EDeviceType_Solmere_BL = 1,
    k_EDeviceType_Dravik_USB = 2,
    k_EDeviceType_Dravik_BLE = 3,
    k_EDeviceType_Dravik_ESB = 4,
    k_EDeviceType_Solmere_USB = 5,
    k_EDeviceType_Wispen_USB = 6,
    k_EDeviceType_Count  // keep last: the checks below count the kinds by it
};

enum EDeviceClass : int {
    k_EDeviceClass_Dravik = 0,
    k_EDeviceClass_Solmere = 1,
    k_EDeviceClass_Count  // keep last
};

// Every HID interface and bootloader port of these units carries this USB vendor ID.
inline constexpr std::uint16_t VENDOR_ID = 0x4B7C;

// How the host reaches a unit of a kind. The scan takes the routes in this order, and the kinds
// of one route in the order of their rows.
enum class Route {
    bootloader,  // a USB serial port of the unit's bootloader, recognised by its product ID
    dravik_hid,  // a running Dravik's own HID interfaces, asked with the Dravik queries
    radio_link,  // a running Dravik answering the Dravik queries on a dongle's HID interfaces
    dongle_hid,  // a running dongle's own HID interfaces, asked with the dongle queries
};

// The two firmware builds that the configuration names; each device class takes one of them.
enum class Firmware { dravik, solmere };

struct UnitKind {
    EDeviceType type;
    std::string_view name;  // the display name in the report and in the "Found" lines
    EDeviceClass device_class;
    Route route;
    // The product ID of the HID interfaces, or of the bootloader's port; none over the radio link,
    // which answers on the dongles' own interfaces.
    std::optional<std::uint16_t> product_id;
    // The line that opens an update of a unit of this kind, before its serial number. A kind
    // without one is never updated, and the scan for updateable units passes it over.
    std::optional<std::string_view> update_line;
};

inline constexpr std::array UNIT_KINDS = {
    UnitKind{k_EDeviceType_Dravik_BL, "Dravik BL", k_EDeviceClass_Dravik, Route::bootloader, 0x1005,
             "UPDATING DRAVIK IN BL - SN:\t"},
    // A Wispen in its bootloader presents the same port, and is listed as this kind.
    UnitKind{k_EDeviceType_Solmere_BL, "Solmere BL", k_EDeviceClass_Solmere, Route::bootloader,
             0x1007, "UPDATING SOLMERE IN BL - SN:\t"},
    UnitKind{k_EDeviceType_Dravik_USB, "Dravik USB", k_EDeviceClass_Dravik, Route::dravik_hid,
             0x1302, "UPDATING DRAVIK USB - SN:\t"},
    UnitKind{k_EDeviceType_Dravik_BLE, "Dravik BLE", k_EDeviceClass_Dravik, Route::dravik_hid,
             0x1303, std::nullopt},
    UnitKind{k_EDeviceType_Dravik_ESB, "Dravik ESB", k_EDeviceClass_Dravik, Route::radio_link,
             std::nullopt, std::nullopt},
    UnitKind{k_EDeviceType_Solmere_USB, "Solmere USB", k_EDeviceClass_Solmere, Route::dongle_hid,
             0x1304, "UPDATING SOLMERE - SN:\t"},
    UnitKind{k_EDeviceType_Wispen_USB, "Wispen USB", k_EDeviceClass_Solmere, Route::dongle_hid,
             0x1305, "UPDATING WISPEN - SN:\t"},
};

struct DeviceClassRow {
    EDeviceClass device_class;
    Firmware firmware;  // the timestamp that the scan compares, and the file that an update writes
};

inline constexpr std::array DEVICE_CLASSES = {
    DeviceClassRow{k_EDeviceClass_Dravik, Firmware::dravik},
    DeviceClassRow{k_EDeviceClass_Solmere, Firmware::solmere},
};

// The row of a type; no value for a number that names no kind.
constexpr std::optional<UnitKind> find_kind(EDeviceType type) {
    for (const auto& kind : UNIT_KINDS) {
        if (kind.type == type) {
            return kind;
        }
    }
    return std::nullopt;
}

constexpr Firmware firmware_of(EDeviceClass device_class) {
    for (const auto& row : DEVICE_CLASSES) {
        if (row.device_class == device_class) {
            return row.firmware;
        }
    }
    return Firmware::dravik;  // not reached: every class has its row (checked below)
}

// The product ID of the bootloader port through which a class's firmware is written.
constexpr std::uint16_t bootloader_product_id(EDeviceClass device_class) {
    for (const auto& kind : UNIT_KINDS) {
        if (kind.route == Route::bootloader && kind.device_class == device_class) {
            return kind.product_id.value_or(0);
        }
    }
    return 0;  // not reached: every class has its bootloader (checked below)
}

// A running Dravik: prep and reboot by serial number take it, on whichever route it answers.
constexpr bool is_running_dravik(EDeviceType type) {
    const auto kind = find_kind(type);
    return kind && (kind->route == Route::dravik_hid || kind->route == Route::radio_link);
}

namespace kinds_check {

// Counts the rows whose key equals `value`.
template <typename Rows, typename Key>
constexpr int rows_with(const Rows& rows, int value, Key key) {
    int count = 0;
    for (const auto& row : rows) {
        count += static_cast<int>(key(row)) == value ? 1 : 0;
    }
    return count;
}

constexpr bool every_type_has_one_row() {
    for (int type = 0; type < k_EDeviceType_Count; ++type) {
        if (rows_with(UNIT_KINDS, type, [](const UnitKind& kind) { return kind.type; }) != 1) {
            return false;
        }
    }
    return UNIT_KINDS.size() == k_EDeviceType_Count;
}

constexpr bool every_class_has_one_firmware_and_one_bootloader() {
    for (int device_class = 0; device_class < k_EDeviceClass_Count; ++device_class) {
        const auto class_of = [](const auto& row) { return row.device_class; };
        if (rows_with(DEVICE_CLASSES, device_class, class_of) != 1) {
            return false;
        }
        int bootloaders = 0;
        for (const auto& kind : UNIT_KINDS) {
            bootloaders += kind.route == Route::bootloader && kind.device_class == device_class;
        }
        if (bootloaders != 1) {
            return false;
        }
    }
    return DEVICE_CLASSES.size() == k_EDeviceClass_Count;
}

// Only the radio link has no product ID of its own. Only a running Dravik may lack an update of
// its own (it is updated over USB or in its bootloader): any other kind without one is a row
// left half written.
constexpr bool every_row_is_whole() {
    for (const auto& kind : UNIT_KINDS) {
        if (kind.product_id.has_value() == (kind.route == Route::radio_link) || kind.name.empty()) {
            return false;
        }
        if (!kind.update_line && kind.route != Route::dravik_hid &&
            kind.route != Route::radio_link) {
            return false;
        }
    }
    return true;
}

static_assert(every_type_has_one_row(), "every EDeviceType needs exactly one row in UNIT_KINDS");
static_assert(every_class_has_one_firmware_and_one_bootloader(),
              "every EDeviceClass needs one row in DEVICE_CLASSES and one bootloader kind");
static_assert(every_row_is_whole(), "a row of UNIT_KINDS lacks a product ID, a name or an update");

}  // namespace kinds_check

}  // namespace unit
