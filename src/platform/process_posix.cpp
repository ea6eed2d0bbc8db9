/*
 * Reads host facts and the clock, and writes to standard error, with no state kept between calls.
 * A failed host query yields empty text.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <ctime>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace platform {

std::vector<std::string> command_line(int argc, char** argv) {
    return {argv, argv + argc};
}

std::string host_name() {
    char name[256] = {};
    // The last byte is held back and stays zero, so a name that fills the rest still ends.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

void write_to_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n > 0) {
            // A write may take part of the text: after 3 of 10 bytes, the next pass sends the
            // other 7.
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

HostSystem host_system() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {};
    }
    return {names.sysname, names.release};
}

int host_exit_status(int status) {
    return status;
}

std::string utc_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    (void)::gmtime_r(&now, &parts);
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string utc_time_ms_text() {
    struct timespec now {};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    (void)::gmtime_r(&now.tv_sec, &parts);
    char text[32];
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Milliseconds are cut, not rounded: 1999999 ns gives .001Z and 999999999 ns gives .999Z, so
    // three digits always suffice.
    char ms[8];
    (void)std::snprintf(ms, sizeof ms, ".%03dZ", static_cast<int>(now.tv_nsec / 1000000));
    return std::string(text) + ms;
}

}  // namespace platform
