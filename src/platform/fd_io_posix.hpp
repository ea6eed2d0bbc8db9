#pragma once
// Writing a whole buffer to a descriptor, and the system's text for an error number, as the
// POSIX files of the platform share them.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Writes all of `content`, through short writes and interruptions; false (errno set) when the
// descriptor refuses it.
inline bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The system's text for `error` (strerror's, without its shared buffer: threads call this).
inline std::string error_text(int error) {
    return std::system_category().message(error);
}

}  // namespace platform
