#pragma once
// The program's own side of one unit: update by device type, prep and reboot of a running Dravik.
// Here the sequence's reports become the program's lines, and a failure its last "ERROR: " line,
// its detail on standard error and the end of the run.
#include <functional>
#include <optional>
#include <string>

#include "inventory/types.hpp"
#include "unit/failure.hpp"
#include "update/program.hpp"

namespace update {

// What the front end says of a firmware file as read, before any unit is sent anything: the
// failure that ends the run, or none when it may be written.
using FileCheck = std::function<std::optional<unit::Failure>(const FirmwareFile& file)>;

// The two firmware file names formed at start-up from the configured timestamps, and the check
// each file passes when a unit needs it (none: every file as it is).
struct FirmwareFiles {
    std::string DRAVIK_FW_FILENAME;
    std::string SOLMERE_FW_FILENAME;
    FileCheck check{};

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

// Prints a failure that passed a port over, with its detail; the run goes on.
void print_note(const unit::Failure& note);

// Prints the failure's line, then its detail on standard error, and ends the run.
[[noreturn]] void end_run_with(const unit::Failure& failure);

// Reads the file, then writes the unit through the host's listing with the program's lines.
// Returns after "SUCCESS"; every failure ends the run.
void program_by_serial(inventory::EDeviceType device_type,
                       const inventory::SerialNumber& serial_number,
                       const std::string& app_filename, const FileCheck& check = {});

void program_by_type_sn(inventory::EDeviceType device_type, const inventory::SerialNumber& sn,
                        const FirmwareFiles& files);
void prep_by_serial(const std::string& serial_number);
void reboot_by_serial(const std::string& serial_number);

}  // namespace update
