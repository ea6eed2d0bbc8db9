#pragma once
// Helpers shared by the whole-program tests of updating, prep and reboot: what a unit received
// on either link, the desk's serial ports, and the lines of a programming run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "bootlink/info.hpp"
#include "desk_support.hpp"
#include "hidlink/device.hpp"
#include "platform/serial.hpp"

namespace progsupport {

using bootlink::MESSAGE_FW_BEGIN;
using bootlink::MESSAGE_FW_DATA;
using bootlink::MESSAGE_FW_END;
using bootlink::MESSAGE_INFO;
using bootlink::MESSAGE_RESET;

inline constexpr std::uint16_t INFO = MESSAGE_INFO;
inline constexpr std::uint16_t BEGIN = MESSAGE_FW_BEGIN;
inline constexpr std::uint16_t DATA = MESSAGE_FW_DATA;
inline constexpr std::uint16_t END = MESSAGE_FW_END;
inline constexpr std::uint16_t RESET = MESSAGE_RESET;

using testsupport::hid_block;

// The requests the updater sends on the HID side.
inline Bytes dravik_serial_query() {
    return hid_block({1, 0xAE, 1, 1});
}
inline Bytes dravik_values_query() {
    return hid_block({1, 0x83});
}
inline Bytes reboot_to_bl(std::uint8_t report_id) {
    return hid_block({report_id, 0x90});
}
inline Bytes reboot_block() {
    return hid_block({1, 0x95});
}

// The message code of every request a bootloader port received, in order.
inline std::vector<std::uint16_t> codes(const sim::PortRecord& record) {
    std::vector<std::uint16_t> out;
    for (const Bytes& request : record.requests) {
        out.push_back(request.size() >= 2 ? static_cast<std::uint16_t>(request[0] | request[1] << 8)
                                          : 0);
    }
    return out;
}

// The device names of the serial ports now listed on the desk, in listing order.
inline std::vector<std::string> port_devices() {
    std::vector<std::string> names;
    for (const auto& port : platform::list_serial_ports()) {
        names.push_back(port.device);
    }
    return names;
}

// The record once the simulated bootloader has handled `count` requests. A program that reads a
// stray answer in place of the real one may end before the unit has handled its last request;
// the server thread still does, soon after. The wait ends at once when it has; its bound only
// keeps a broken run from hanging, and is far beyond what a busy machine needs.
inline sim::PortRecord settled_record(const sim::BootSimulator& boot, const std::string& device,
                                      std::size_t count) {
    for (int i = 0; i < 3000 && boot.record(device).requests.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return boot.record(device);
}

inline Bytes file_bytes(const std::string& content) {
    return Bytes(content.begin(), content.end());
}
inline Bytes header_of(const std::string& content) {
    return file_bytes(content.substr(0, std::min<std::size_t>(32, content.size())));
}
inline Bytes image_of(const std::string& content) {
    return content.size() > 32 ? file_bytes(content.substr(32)) : Bytes{};
}

inline std::size_t error_lines(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const auto& l) { return l.rfind("ERROR: ", 0) == 0; }));
}

// The lines of a run from "DEBUG: Looking for device class" on, up to and including "SUCCESS".
inline std::vector<std::string> programming_lines(int device_class, const std::string& file,
                                                  const std::vector<std::string>& progress) {
    std::vector<std::string> lines{
        "DEBUG: Looking for device class " + std::to_string(device_class),
        device_class == 0 ? "DEBUG: Found DRAVIK matching SN`" : "DEBUG: Found SOLMERE matching SN",
        "ERASING", "PROGRAMMING: " + file};
    for (const auto& shown : progress) {
        lines.push_back("PROGRESS: " + shown + "%");
    }
    lines.emplace_back("RESETTING");
    lines.emplace_back("SUCCESS");
    return lines;
}

// The requests of a programming run: `infos` information queries, then the programming messages.
inline std::vector<std::uint16_t> programming_codes(std::size_t infos, std::size_t chunks) {
    std::vector<std::uint16_t> out(infos, INFO);
    out.push_back(BEGIN);
    out.insert(out.end(), chunks, DATA);
    out.push_back(END);
    out.push_back(RESET);
    return out;
}

// Standard output led into a pipe that nobody reads, for as long as it lives: what it is
// given stays in the pipe until the reader goes, as when the caller closes its end (a `| head`
// that has its lines, a program that crashed).
class StdoutPipe {
public:
    StdoutPipe() : saved_(::dup(STDOUT_FILENO)) {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe(ends), 0);
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[1]);
        reader_ = ends[0];
    }
    ~StdoutPipe() {
        close_reader();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::signal(SIGPIPE, SIG_DFL);
    }
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;

    void close_reader() {
        if (reader_ >= 0) {
            ::close(reader_);
            reader_ = -1;
        }
    }

private:
    int saved_;
    int reader_ = -1;
};

inline std::vector<std::string> joined(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace progsupport
