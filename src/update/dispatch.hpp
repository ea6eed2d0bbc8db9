#pragma once
// Update by device type, prep and reboot of a running Dravik.
#include <string>

#include "inventory/types.hpp"

namespace update {

// The two firmware file names formed at start-up from the configured timestamps.
struct FirmwareFiles {
    std::string DRAVIK_FW_FILENAME;
    std::string SOLMERE_FW_FILENAME;

    [[nodiscard]] const std::string& of(inventory::Firmware firmware) const {
        switch (firmware) {
            case inventory::Firmware::dravik:
                return DRAVIK_FW_FILENAME;
            case inventory::Firmware::solmere:
                return SOLMERE_FW_FILENAME;
        }
        return DRAVIK_FW_FILENAME;
    }
};

void program_by_type_sn(inventory::EDeviceType device_type, const inventory::SerialNumber& sn,
                        const FirmwareFiles& files);
void prep_by_serial(const std::string& serial_number);
void reboot_by_serial(const std::string& serial_number);

}  // namespace update
