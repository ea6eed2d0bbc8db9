#include "update/program.hpp"

#include <algorithm>
#include <cstdio>

#include "bootlink/info.hpp"
#include "bootlink/link.hpp"
#include "hidlink/protocol.hpp"
#include "inventory/lookup.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/write_window.hpp"

namespace update {
namespace {

Bytes with_code(std::uint16_t code, std::size_t room) {
    Bytes message = bootlink::message_code(code);
    message.reserve(message.size() + room);
    return message;
}

void write_image(platform::SerialPort& port, ByteView image) {
    std::size_t counter = 0;
    for (std::size_t offset = 0; offset < image.size(); offset += CHUNK_LEN) {
        const ByteView chunk = image.subspan(offset, std::min(CHUNK_LEN, image.size() - offset));
        counter += CHUNK_LEN;
        platform::print_line("PROGRESS: " + progress_text(counter, image.size()) + "%");
        Bytes message = with_code(bootlink::MESSAGE_FW_DATA, 2 + chunk.size());
        message.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFFU));
        message.push_back(static_cast<std::uint8_t>(chunk.size() >> 8U));
        message.insert(message.end(), chunk.begin(), chunk.end());
        bootlink::send_msg_and_expect_ack(port, message);
    }
}

}  // namespace

using inventory::EDeviceType;

void sanity_check_metadata(ByteView meta) {
    // A unit must never receive a truncated header, so a header shorter than its full length is
    // refused like one with a wrong magic.
    const bool valid =
        meta.size() >= HEADER_LEN && (read_le32(meta, 0) == DRAVIK_FIRMWARE_HEADER_MAGIC ||
                                      read_le32(meta, 0) == SOLMERE_FIRMWARE_HEADER_MAGIC);
    if (!valid) {
        platform::fail("ERROR: INVALID FIRMWARE FILE");
    }
}

std::string progress_text(std::size_t counter, std::size_t size) {
    double percentage = static_cast<double>(counter) / static_cast<double>(size) * 100.0;
    percentage = std::min(percentage, 100.0);
    // printf rounds the exact binary value, halfway cases to even: 12.5 gives 12, 37.5 gives 38.
    char text[16];
    std::snprintf(text, sizeof text, "%.0f", percentage);
    return text;
}

bool runs_application(EDeviceType type) {
    const auto kind = inventory::find_kind(type);
    return kind && kind->route != inventory::Route::bootloader;
}

ByteView FirmwareFile::header() const {
    const ByteView all = bytes_of(content);
    return all.first(std::min(HEADER_LEN, all.size()));
}

ByteView FirmwareFile::image() const {
    return bytes_of(content).subspan(header().size());
}

FirmwareFile read_firmware_file(const std::string& app_filename) {
    auto file = platform::read_whole_file(app_filename);
    if (!file) {
        platform::fail("ERROR: Could not read firmware file: " + app_filename);
    }
    return FirmwareFile{app_filename, std::move(*file)};
}

void send_to_bootloader(const inventory::SerialNumber& serial_number) {
    // A unit that gave no serial cannot be told apart from any other such unit: rebooting the
    // first interface that also gives none could send another unit into its bootloader. One that
    // was never given a serial could not be found there again: its bootloader has none to give.
    if (!serial_number) {
        platform::fail("ERROR: Entering BL - No device with serial number: None");
    }
    if (*serial_number == "Not Provisioned") {
        platform::fail("ERROR: Entering BL - No device with serial number: Not Provisioned");
    }
    platform::print_line("DEBUG: Putting device into BL");
    auto found = inventory::find_attached_device_by_serial_number(*serial_number);
    if (!found) {
        platform::fail("ERROR: Entering BL - No device with serial number: " + *serial_number);
    }
    hidlink::reboot_to_BL(found->device_class, found->handle);
    found->handle.close();
}

void enter_bootloader(const inventory::SerialNumber& serial_number) {
    send_to_bootloader(serial_number);
    platform::clock().sleep(BL_ENTRY_WAIT_SECONDS);
}

std::optional<std::string> find_bootloader_port(inventory::EDeviceClass device_class,
                                                const inventory::SerialNumber& serial_number,
                                                const inventory::PortGate& gate) {
    const bool dravik = device_class == inventory::k_EDeviceClass_Dravik;
    const std::uint16_t product_id = inventory::bootloader_product_id(device_class);
    for (const auto& port : gate.ports()) {
        if (!bootlink::is_bl_port(port, inventory::VENDOR_ID, product_id) ||
            !gate.take(port.device)) {
            continue;
        }
        std::optional<bootlink::BootloaderInfo> info;
        gate.ask(port.device, [&] { info = bootlink::get_info_from_bootloader(port.device); });
        if (info) {
            gate.tell(port.device, info->unit_serial);
        }
        if (info && info->unit_serial == serial_number) {
            platform::print_line(dravik ? "DEBUG: Found DRAVIK matching SN`"
                                        : "DEBUG: Found SOLMERE matching SN");
            return port.device;
        }
        gate.give_back(port.device);
    }
    return std::nullopt;
}

platform::SerialPort open_bootloader_port(const std::string& port_name) {
    auto port = bootlink::open_comport(port_name);
    bootlink::discard_pending_input(port);
    return port;
}

void write_firmware(platform::SerialPort& port, const FirmwareFile& file) {
    const ByteView header = file.header();
    sanity_check_metadata(header);

    platform::print_line("ERASING");
    // From the erase on, only the link itself may stop the write: a unit left half-written waits
    // in its bootloader until someone updates it again.
    platform::WriteWindow window;
    bootlink::send_msg_and_expect_ack(port, bootlink::message_code(bootlink::MESSAGE_FW_BEGIN));
    platform::print_line("PROGRAMMING: " + file.name);
    write_image(port, file.image());
    Bytes end = with_code(bootlink::MESSAGE_FW_END, header.size());
    end.insert(end.end(), header.begin(), header.end());
    bootlink::send_msg_and_expect_ack(port, end);
    platform::print_line("RESETTING");
    bootlink::send_msg_and_expect_ack(port, bootlink::message_code(bootlink::MESSAGE_RESET));
    window.close();
    platform::print_line("SUCCESS");
}

void program_by_serial(EDeviceType device_type, const inventory::SerialNumber& serial_number,
                       const std::string& app_filename) {
    // Read before anything touches a unit: a file that cannot be read must never leave a running
    // unit stranded in its bootloader.
    const FirmwareFile file = read_firmware_file(app_filename);
    if (runs_application(device_type)) {
        enter_bootloader(serial_number);
    }
    const auto device_class = inventory::get_device_class(device_type);
    platform::print_line("DEBUG: Looking for device class " +
                         std::to_string(static_cast<int>(device_class)));
    const auto port_name = find_bootloader_port(device_class, serial_number);
    if (!port_name) {
        platform::fail("ERROR: No device with serial number: " +
                       inventory::serial_text(serial_number) + " found in BL");
    }
    auto port = open_bootloader_port(*port_name);
    write_firmware(port, file);
}

}  // namespace update
