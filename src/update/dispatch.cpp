/*
 * Carries out one command on one unit and turns its outcome into printed lines and an exit status.
 * An update goes from program_by_type_sn, which picks the opening line and the file, to
 * program_by_serial, which reads and checks that file before write_unit runs with PrintedSteps as
 * its receiver. Prep and reboot skip that path: they look up a running Dravik and send it one
 * command. Failures outside write_unit go through end_run_with, which does not return, so code
 * after such a call can rely on the value just tested.
 */
#include "update/dispatch.hpp"

#include "hidlink/protocol.hpp"
#include "inventory/lookup.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "update/program.hpp"

namespace update {
namespace {

using inventory::EDeviceType;

// A unit's reports as the program's lines.
class PrintedSteps final : public Receiver {
public:
    void on_step(const StepReport& report) override {
        // The class defaults to Dravik in a report that does not set it, so this flag means
        // something only for the steps that carry a class, such as port_found.
        const bool dravik = report.device_class == inventory::k_EDeviceClass_Dravik;
        switch (report.step) {
            case Step::entering_bootloader:
                platform::print_line("DEBUG: Putting device into BL");
                break;
            case Step::looking_for_port:
                platform::print_line("DEBUG: Looking for device class " +
                                     std::to_string(static_cast<int>(report.device_class)));
                break;
            case Step::port_found:
                platform::print_line(dravik ? "DEBUG: Found DRAVIK matching SN`"
                                            : "DEBUG: Found SOLMERE matching SN");
                break;
            case Step::erasing:
                platform::print_line("ERASING");
                break;
            case Step::programming:
                platform::print_line("PROGRAMMING: " + report.file);
                break;
            case Step::progress:
                platform::print_line("PROGRESS: " + std::to_string(report.percent) + "%");
                break;
            case Step::resetting:
                platform::print_line("RESETTING");
                break;
            case Step::success:
                platform::print_line("SUCCESS");
                break;
        }
    }
    void on_note(const unit::Failure& note) override { print_note(note); }
    // Prints without ending the run, so that write_unit can return and let its port go before
    // program_by_serial ends the process.
    void on_failure(const unit::Failure& failure) override { print_note(failure); }
};

// A failure of a lookup by serial, named by the serial sought.
unit::Failure not_found(const std::string& serial_number) {
    return {.line = "ERROR: No device with serial number: " + serial_number,
            .serial = serial_number,
            .reason = "no running Dravik answers with this serial over USB, BLE or a dongle"};
}

// Finds a running Dravik by any route; the run ends when none answers with the serial.
inventory::FoundDevice find_dravik_or_fail(const std::string& serial_number) {
    auto found = inventory::find_dravik_device_by_serial_number(serial_number);
    if (!found) {
        end_run_with(not_found(serial_number));
    }
    // Moves the device out of the optional, so the caller owns the open handle from here on.
    return std::move(*found);
}

}  // namespace

void print_note(const unit::Failure& note) {
    platform::print_line(note.line);
    platform::print_detail("dravik-fwupdate: " + unit::detail_text(note));
}

void end_run_with(const unit::Failure& failure) {
    platform::print_line(failure.line);
    platform::print_detail("dravik-fwupdate: " + unit::detail_text(failure));
    platform::end_process(platform::FAILURE_STATUS);
}

void program_by_serial(EDeviceType device_type, const inventory::SerialNumber& serial_number,
                       const std::string& app_filename, const FileCheck& check) {
    // Read, and checked as read, before anything touches a unit: a file that cannot be read, or
    // has changed since the run began, must never reach a unit.
    auto read = read_firmware_file(app_filename);
    if (auto* failure = std::get_if<unit::Failure>(&read)) {
        // read_firmware_file knows only the file name, so the unit's serial is added here for the
        // detail line.
        failure->serial = inventory::serial_text(serial_number);
        end_run_with(*failure);
    }
    // An empty check accepts the file as read.
    if (auto refused = check ? check(std::get<FirmwareFile>(read)) : std::nullopt) {
        refused->serial = inventory::serial_text(serial_number);
        end_run_with(*refused);
    }
    ListedPorts ports;
    PrintedSteps printed;
    // The job refers to the file inside read, which stays alive for the whole call. No USB path is
    // given, so the unit is matched by class and serial alone.
    if (write_unit({device_type, serial_number, std::get<FirmwareFile>(read)}, ports, printed)) {
        platform::end_process(platform::FAILURE_STATUS);  // its lines are printed
    }
}

void program_by_type_sn(EDeviceType device_type, const inventory::SerialNumber& sn,
                        const FirmwareFiles& files) {
    const auto kind = inventory::find_kind(device_type);
    // Two cases end here: a number with no row in UNIT_KINDS, and a kind without an update line,
    // such as Dravik BLE.
    if (!kind || !kind->update_line) {
        end_run_with({.line = "ERROR: UNKNOWN TYPE:\t" + inventory::serial_text(sn),
                      .serial = inventory::serial_text(sn),
                      .reason = "a unit of type " + std::to_string(static_cast<int>(device_type)) +
                                " cannot be updated: attach it by USB"});
    }
    platform::print_line(std::string(*kind->update_line) + inventory::serial_text(sn));
    // The class decides the file: a Wispen USB has the Solmere class, so it gets
    // SOLMERE_FW_FILENAME.
    program_by_serial(device_type, sn, files.of(inventory::firmware_of(kind->device_class)),
                      files.check);
}

void prep_by_serial(const std::string& serial_number) {
    platform::print_line("PREPPING DRAVIK - SN:\t" + serial_number);
    auto found = find_dravik_or_fail(serial_number);
    // Success is printed once this call returns; nothing here waits for the bootloader port to
    // appear.
    hidlink::reboot_to_BL(found.device_class, found.handle);
    platform::print_line("SUCCESS");
}

void reboot_by_serial(const std::string& serial_number) {
    platform::print_line("REBOOTING DRAVIK - SN:\t" + serial_number);
    auto found = find_dravik_or_fail(serial_number);
    hidlink::reboot(found.device_class, found.handle);
    platform::print_line("SUCCESS");
}

}  // namespace update
