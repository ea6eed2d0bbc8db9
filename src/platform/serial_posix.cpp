// Serial port I/O on any POSIX host: a terminal device in raw mode through termios and poll.
#include "platform/serial_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

#include "platform/clock.hpp"
#include "platform/fd_io_posix.hpp"

namespace platform {
namespace {

// The station's workers open and use their ports at once: strerror's shared buffer is not theirs.
std::string reason(int error_number) {
    return error_text(error_number);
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

OpenCause open_cause_of_errno(int error_number) {
    switch (error_number) {
        case EACCES:
        case EPERM:
            return OpenCause::no_permission;
        case EBUSY:
        case EWOULDBLOCK:
            return OpenCause::busy;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case EIO:
            return OpenCause::gone;
        default:
            return OpenCause::other;
    }
}

HostSerialPort HostSerialPort::open(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error_number = errno;
        throw SerialOpenError(device + ": " + reason(error_number),
                              open_cause_of_errno(error_number));
    }
    HostSerialPort port(fd);
    // Keeps other programs off the port while we talk to the bootloader; a driver that does not
    // know the request is no reason to give up.
    (void)::ioctl(fd, TIOCEXCL);
    // TIOCEXCL does not hold root back: the advisory lock keeps out every program that honours
    // it, whoever runs it, a run of the program as root among them.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error_number = errno;
        throw SerialOpenError(
            device + ": " +
                (error_number == EWOULDBLOCK ? std::string("locked by another program")
                                             : reason(error_number)),
            open_cause_of_errno(error_number));
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        const int error_number = errno;
        throw SerialOpenError(device + ": " + reason(error_number),
                              open_cause_of_errno(error_number));
    }
    make_raw(settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int error_number = errno;
        throw SerialOpenError(device + ": " + reason(error_number),
                              open_cause_of_errno(error_number));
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
