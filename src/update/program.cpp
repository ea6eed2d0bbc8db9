/*
 * Takes one unit from its current state to a written image, or to a single Failure. write_unit
 * runs the steps and catches what they throw: a running unit is first sent into its bootloader
 * over HID, then its serial port is found, opened and written. The helpers throw unit::Failed
 * instead of returning errors, so a step is reached only if those before it succeeded. Reports go
 * to the Receiver, and the PortSource supplies the port, so neither printing nor ending the
 * process happens here.
 */
#include "update/program.hpp"

#include <algorithm>
#include <cmath>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "hidlink/protocol.hpp"
#include "inventory/lookup.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/usb_path.hpp"
#include "platform/write_window.hpp"

namespace update {
namespace {

using inventory::EDeviceType;

// The room is only reserved capacity for the payload that the caller appends; the message returned
// holds just the code.
Bytes with_code(std::uint16_t code, std::size_t room) {
    Bytes message = bootlink::message_code(code);
    message.reserve(message.size() + room);
    return message;
}

// Leaves the serial empty on purpose: write_unit fills it in from the job.
[[noreturn]] void fail_unit(std::string line, std::string reason) {
    throw unit::Failed({.line = std::move(line), .reason = std::move(reason)});
}

// Sends the image in order, one acknowledged message per chunk. An empty image sends nothing and
// reports no progress.
void write_image(platform::SerialPort& port, ByteView image, Receiver& receiver) {
    std::size_t counter = 0;
    for (std::size_t offset = 0; offset < image.size(); offset += CHUNK_LEN) {
        const ByteView chunk = image.subspan(offset, std::min(CHUNK_LEN, image.size() - offset));
        // Counts a full chunk even for a short last one, and before it is sent. For an image of
        // 100000 bytes the counter runs 32768, 65536, 98304, 131072, which shows as 33, 66, 98 and
        // 100 percent.
        counter += CHUNK_LEN;
        receiver.on_step(
            {.step = Step::progress, .percent = progress_percent(counter, image.size())});
        Bytes message = with_code(bootlink::MESSAGE_FW_DATA, 2 + chunk.size());
        // The chunk's length goes first, low byte then high byte: a last chunk of 1696 bytes
        // (0x06A0) gives A0 06. A full chunk of 32768 gives 00 80, so CHUNK_LEN must stay below
        // 65536 to fit these two bytes.
        message.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFFU));
        message.push_back(static_cast<std::uint8_t>(chunk.size() >> 8U));
        message.insert(message.end(), chunk.begin(), chunk.end());
        bootlink::send_msg_and_expect_ack(port, message);
    }
}

// Tells the running unit to go into its bootloader; the unit then needs time to present its port.
void send_to_bootloader(const inventory::SerialNumber& serial_number,
                        const std::optional<std::string>& usb_path, PortSource& ports,
                        Receiver& receiver) {
    // A unit that gave no serial cannot be told apart from any other such unit: rebooting the
    // first interface that also gives none could send another unit into its bootloader. One that
    // was never given a serial could not be found there again: its bootloader has none to give.
    if (!serial_number) {
        fail_unit("ERROR: Entering BL - No device with serial number: None",
                  "the unit gave no serial number, so it cannot be told apart from another");
    }
    if (*serial_number == "Not Provisioned") {
        fail_unit("ERROR: Entering BL - No device with serial number: Not Provisioned",
                  "the unit has no serial number, so its bootloader could not be found again");
    }
    receiver.on_step({.step = Step::entering_bootloader});
    // The exchange captures by reference and may throw, so a PortSource that overrides use_hid has
    // to finish it, and pass its exception on, before returning.
    ports.use_hid([&] {
        auto found = inventory::find_attached_device_by_serial_number(*serial_number, usb_path);
        if (!found) {
            fail_unit("ERROR: Entering BL - No device with serial number: " + *serial_number,
                      "no running unit answers with this serial over USB" +
                          (usb_path ? " at USB port path " + *usb_path : std::string()));
        }
        hidlink::reboot_to_BL(found->device_class, found->handle);
        // Closed within the exchange, so this interface is not held open during the wait and the
        // search for the port that follow.
        found->handle.close();
    });
}

platform::SerialPort open_bootloader_port(const std::string& port_name) {
    auto port = bootlink::open_comport(port_name);
    // Bytes left over from an earlier exchange could otherwise be read as the answer to the first
    // message of the write.
    bootlink::discard_pending_input(port);
    return port;
}

void write_firmware(platform::SerialPort& port, const FirmwareFile& file, Receiver& receiver) {
    const ByteView header = file.header();
    // Checked here as well because a unit already in its bootloader skips the earlier check in
    // write_unit_steps. It has to come before the erase.
    if (!header_is_valid(header)) {
        throw unit::Failed(invalid_firmware(file));
    }
    receiver.on_step({.step = Step::erasing});
    // From the erase on, only the link itself may stop the write: a unit left half-written waits
    // in its bootloader until someone updates it again.
    platform::WriteWindow window;
    bootlink::send_msg_and_expect_ack(port, bootlink::message_code(bootlink::MESSAGE_FW_BEGIN));
    receiver.on_step({.step = Step::programming, .file = file.name});
    write_image(port, file.image(), receiver);
    // The header travels last, in the end message, and is not part of the chunks that write_image
    // sends.
    Bytes end = with_code(bootlink::MESSAGE_FW_END, header.size());
    end.insert(end.end(), header.begin(), header.end());
    bootlink::send_msg_and_expect_ack(port, end);
    receiver.on_step({.step = Step::resetting});
    bootlink::send_msg_and_expect_ack(port, bootlink::message_code(bootlink::MESSAGE_RESET));
    // Reached only after the reset is acknowledged. When a message throws, the window is left to
    // its destructor and success is not reported.
    window.close();
    receiver.on_step({.step = Step::success});
}

void write_unit_steps(const UnitJob& job, PortSource& ports, Receiver& receiver,
                      std::optional<platform::SerialPort>& port) {
    if (runs_application(job.device_type)) {
        // A file that cannot be written must never leave a running unit in its bootloader.
        if (!header_is_valid(job.file.header())) {
            throw unit::Failed(invalid_firmware(job.file));
        }
        send_to_bootloader(job.serial_number, job.usb_path, ports, receiver);
        // ListedPorts goes through the listing once and does not retry, so the unit's port has to
        // be there when this wait ends.
        platform::clock().sleep(BL_ENTRY_WAIT_SECONDS);
    }
    const auto device_class = inventory::get_device_class(job.device_type);
    // The search goes by class, not type, because a Wispen in its bootloader shows the same port
    // as a Solmere.
    receiver.on_step({.step = Step::looking_for_port, .device_class = device_class});
    const auto port_name = ports.find_port(device_class, job.serial_number, job.usb_path, receiver);
    if (!port_name) {
        fail_unit("ERROR: No device with serial number: " +
                      inventory::serial_text(job.serial_number) + " found in BL",
                  "no bootloader port of device class " +
                      std::to_string(static_cast<int>(device_class)) + " answers with this serial" +
                      (job.usb_path ? " at USB port path " + *job.usb_path : std::string()));
    }
    receiver.on_step({.step = Step::port_found, .device_class = device_class});
    port.emplace(open_bootloader_port(*port_name));
    write_firmware(*port, job.file, receiver);
}

}  // namespace

bool header_is_valid(ByteView meta) {
    // A unit must never receive a truncated header, so a header shorter than its full length is
    // refused like one with a wrong magic.
    return meta.size() >= HEADER_LEN && (read_le32(meta, 0) == DRAVIK_FIRMWARE_HEADER_MAGIC ||
                                         read_le32(meta, 0) == SOLMERE_FIRMWARE_HEADER_MAGIC);
}

// Meant for a file that header_is_valid has refused: any content of at least 32 bytes is described
// as having a wrong magic.
unit::Failure invalid_firmware(const FirmwareFile& file) {
    return {.line = "ERROR: INVALID FIRMWARE FILE",
            .place = "file " + file.name,
            .reason = file.content.size() < HEADER_LEN
                          ? "shorter than its 32-byte header"
                          : "its header starts with neither firmware magic"};
}

int progress_percent(std::size_t counter, std::size_t size) {
    // The size must not be zero; write_image never calls this for an empty image. The cap is
    // needed because the counter can run past the size in the last chunk.
    double percentage = static_cast<double>(counter) / static_cast<double>(size) * 100.0;
    percentage = std::min(percentage, 100.0);
    // Rounded as printf rounds the exact binary value, halfway cases to even: 12.5 gives 12,
    // 37.5 gives 38.
    return static_cast<int>(std::nearbyint(percentage));
}

bool runs_application(EDeviceType type) {
    const auto kind = inventory::find_kind(type);
    // A type without a row gives false, so it is handled like a unit already in its bootloader.
    return kind && kind->route != inventory::Route::bootloader;
}

ByteView FirmwareFile::header() const {
    const ByteView all = bytes_of(content);
    // The view points into content and is valid only while this object lives unchanged. A file of
    // 20 bytes gives a header of 20, which header_is_valid then refuses.
    return all.first(std::min(HEADER_LEN, all.size()));
}

ByteView FirmwareFile::image() const {
    // Starts after the bytes that header took, so a file shorter than a header gives an empty
    // image instead of an offset past the end.
    return bytes_of(content).subspan(header().size());
}

std::variant<FirmwareFile, unit::Failure> read_firmware_file(const std::string& app_filename) {
    auto file = platform::read_whole_file(app_filename);
    if (!file) {
        return unit::Failure{.line = "ERROR: Could not read firmware file: " + app_filename,
                             .place = "file " + app_filename,
                             .reason = "missing from the current folder, or not readable"};
    }
    return FirmwareFile{app_filename, std::move(*file)};
}

std::optional<std::string> find_bootloader_port(inventory::EDeviceClass device_class,
                                                const inventory::SerialNumber& serial_number,
                                                const inventory::PortGate& gate,
                                                const std::optional<std::string>& usb_path) {
    const std::uint16_t product_id = inventory::bootloader_product_id(device_class);
    // The tests run from cheap to binding: product ID, then USB path, then the gate. A port is
    // taken only when the others have passed, so a port skipped here has nothing to give back.
    for (const auto& port : gate.ports()) {
        // A port elsewhere is never opened for the unit, whatever serial it would give.
        if (!bootlink::is_bl_port(port, inventory::VENDOR_ID, product_id) ||
            (usb_path && platform::usb_port_path_of_port(port) != usb_path) ||
            !gate.take(port.device)) {
            continue;
        }
        // Stays empty when the port yields no information; the loop then gives the port back and
        // tries the next.
        std::optional<bootlink::BootloaderInfo> info;
        gate.ask(port.device, [&] {
            info = bootlink::get_info_from_bootloader(
                port.device, [&](const unit::Failure& note) { gate.note(note); });
        });
        if (info) {
            // Told before the comparison, so the gate learns the serial of a port that does not
            // match too.
            gate.tell(port.device, info->unit_serial);
        }
        if (info && info->unit_serial == serial_number) {
            // Returned without give_back: the matching port stays taken for the caller, who opens
            // it next.
            return port.device;
        }
        gate.give_back(port.device);
    }
    return std::nullopt;
}

std::optional<std::string> ListedPorts::find_port(inventory::EDeviceClass device_class,
                                                  const inventory::SerialNumber& serial_number,
                                                  const std::optional<std::string>& usb_path,
                                                  Receiver& receiver) {
    inventory::PortGate gate;
    // Passes notes about skipped ports on to the receiver while the search continues.
    gate.noted = [&receiver](const unit::Failure& note) { receiver.on_note(note); };
    return find_bootloader_port(device_class, serial_number, gate, usb_path);
}

std::optional<unit::Failure> write_unit(const UnitJob& job, PortSource& ports, Receiver& receiver) {
    std::optional<unit::Failure> failure;
    // Outlives the steps: open still when their failure is told.
    std::optional<platform::SerialPort> port;
    try {
        write_unit_steps(job, ports, receiver, port);
    } catch (const unit::Failed& failed) {
        // Copied out so that the failure outlives the exception and can be completed and reported
        // after the handlers.
        failure = failed.failure();
    } catch (const hidlink::HidError& error) {
        // A HID error has no output line of its own, so its text serves as both line and reason.
        // Exceptions of other types are not caught here and pass to the caller.
        failure = unit::Failure{
            .line = std::string("ERROR: ") + error.what(),
            .place = error.path().empty() ? std::string() : "HID interface " + error.path(),
            .reason = error.what()};
    }
    if (failure) {
        // A serial set by the step that failed is kept; only a missing one is taken from the job.
        if (!failure->serial) {
            failure->serial = inventory::serial_text(job.serial_number);
        }
        receiver.on_failure(*failure);
    }
    return failure;
}

}  // namespace update
