#include "platform/serial_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Listing

std::optional<fs::path> resolve(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::canonical(link, error);
    if (error) {
        return std::nullopt;
    }
    return target;
}

// The name of the bus or class a sysfs device belongs to ("usb", "usb-serial", "platform").
std::string subsystem_of(const fs::path& device_dir) {
    const auto target = resolve(device_dir / "subsystem");
    return target ? target->filename().string() : std::string();
}

// A sysfs attribute without the line end the kernel puts after it.
std::optional<std::string> read_attribute(const fs::path& file) {
    auto text = read_whole_file(file.string());
    if (!text) {
        return std::nullopt;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
        text->pop_back();
    }
    return text;
}

std::optional<unsigned> read_hex_id(const fs::path& file) {
    const auto text = read_attribute(file);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value, 16);
    if (error != std::errc() || stop != end || value > 0xFFFF) {
        return std::nullopt;
    }
    return value;
}

// The USB part of a port's description; no value when the tty does not sit on a USB interface.
struct UsbDetails {
    std::string description;
    std::string hwid;
};

std::optional<UsbDetails> usb_details(fs::path device_dir) {
    std::string subsystem = subsystem_of(device_dir);
    // A usb-serial converter's port is a child of the USB interface.
    if (subsystem == "usb-serial") {
        device_dir = device_dir.parent_path();
        subsystem = subsystem_of(device_dir);
    }
    std::error_code error;
    if (subsystem != "usb" || !fs::exists(device_dir / "bInterfaceNumber", error)) {
        return std::nullopt;
    }
    const fs::path usb_device = device_dir.parent_path();
    const auto vid = read_hex_id(usb_device / "idVendor");
    const auto pid = read_hex_id(usb_device / "idProduct");
    if (!vid || !pid) {
        return std::nullopt;
    }
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB VID:PID=%04X:%04X", *vid, *pid);
    UsbDetails details{read_attribute(usb_device / "product").value_or(""), ids};
    if (const auto serial = read_attribute(usb_device / "serial")) {
        details.hwid += " SER=" + *serial;
    }
    const std::string interface_name = device_dir.filename().string();
    if (const auto colon = interface_name.find(':'); colon != std::string::npos) {
        details.hwid +=
            " LOCATION=" + usb_device.filename().string() + ":" + interface_name.substr(colon + 1);
    }
    return details;
}

// ---------------------------------------------------------------------------------------------
// I/O

std::string reason(int error_number) {
    return std::strerror(error_number);
}

[[noreturn]] void throw_io_error(int error_number) {
    throw SerialIoError(reason(error_number));
}

// Whole milliseconds left until `deadline`, rounded up so that a poll never ends early.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return static_cast<int>(std::min(std::ceil(left.count()), 1.0e9));
}

// Raw 8N1 at 115200 baud, no flow control, modem lines ignored.
void make_raw(termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
}

}  // namespace

std::vector<PortInfo> list_host_serial_ports() {
    std::vector<PortInfo> ports;
    const fs::path class_dir = fs::path(serial_roots().sys) / "class" / "tty";
    std::error_code error;
    fs::directory_iterator entries(class_dir, error);
    if (error) {
        return ports;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const fs::directory_entry& entry = *entries;
        const std::string name = entry.path().filename().string();
        // Virtual consoles and pseudo-terminals have no device behind them. Most ttys are such,
        // so one cheap look at the link comes before resolving the whole path.
        const fs::path device_link = entry.path() / "device";
        struct stat link_info {};
        if (::lstat(device_link.c_str(), &link_info) != 0) {
            continue;
        }
        const auto device_dir = resolve(device_link);
        if (!device_dir) {
            continue;
        }
        PortInfo port{serial_roots().dev + "/" + name, name, "n/a"};
        if (auto usb = usb_details(*device_dir)) {
            if (!usb->description.empty()) {
                port.description = std::move(usb->description);
            }
            port.hwid = std::move(usb->hwid);
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return ports;
}

HostSerialPort HostSerialPort::open(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw SerialOpenError(device + ": " + reason(errno));
    }
    HostSerialPort port(fd);
    // Keeps other programs off the port while we talk to the bootloader; a driver that does not
    // know the request is no reason to give up.
    (void)::ioctl(fd, TIOCEXCL);
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        throw SerialOpenError(device + ": " + reason(errno));
    }
    make_raw(settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        throw SerialOpenError(device + ": " + reason(errno));
    }
    return port;
}

void HostSerialPort::close() {
    if (handle_ != NO_HANDLE) {
        const int fd = static_cast<int>(std::exchange(handle_, NO_HANDLE));
        (void)::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
}

void HostSerialPort::discard_input() {
    pending_.clear();
    if (::tcflush(static_cast<int>(handle_), TCIFLUSH) != 0) {
        throw_io_error(errno);
    }
}

void HostSerialPort::write_all(ByteView bytes) {
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    // A port that takes nothing for a whole read time-out is as good as gone.
    auto stall_deadline = deadline_after(bootloader_read_timeout());
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stall_deadline = deadline_after(bootloader_read_timeout());
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw_io_error(errno);
        }
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, millis_until(stall_deadline));
        if (ready < 0 && errno != EINTR) {
            throw_io_error(errno);
        }
        if (ready == 0) {
            throw_io_error(ETIMEDOUT);
        }
        if (ready > 0 && (waiting.revents & POLLOUT) == 0) {
            throw_io_error(EIO);  // hung up or in error, with no errno of its own
        }
    }
}

std::size_t HostSerialPort::read_some(std::span<std::uint8_t> buffer, Deadline deadline) {
    const int fd = static_cast<int>(handle_);
    for (;;) {
        const int wait = millis_until(deadline);
        if (wait == 0) {
            return 0;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_io_error(errno);
        }
        if (ready == 0) {
            continue;  // the deadline is tested at the top
        }
        // Read even on a hang-up: what arrived before it is still served, then read() says why.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                if ((waiting.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                    throw_io_error(EIO);
                }
                continue;
            }
            throw_io_error(errno);
        }
        if (n == 0) {
            throw_io_error(EIO);  // end of file: the other side has gone
        }
        return static_cast<std::size_t>(n);
    }
}

}  // namespace platform
