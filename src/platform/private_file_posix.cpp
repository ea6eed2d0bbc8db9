#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io_posix.hpp"
#include "platform/private_file.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

// A secret is a line or two: a file much larger is not the one that was made.
constexpr std::size_t MOST_BYTES = 4096;

}  // namespace

PrivateFileRead read_private_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return {};
        }
        return {.failure = error_text(errno)};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return {.failure = error_text(errno)};
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        return {.failure = "not a file of this user"};
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {.failure = "others may read or change it"};
    }
    std::string content(MOST_BYTES, '\0');
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return {.failure = error_text(errno)};
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        if (used == content.size()) {
            return {.failure = "larger than it can be"};
        }
    }
    content.resize(used);
    return {.content = content};
}

std::string create_private_file(const std::string& path, const std::string& content) {
    // O_EXCL: never through a link someone left in its place, and never over another's file.
    const UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        return error_text(errno);
    }
    // The mode asked for is cut by the umask, never widened: fchmod makes it exact. Whatever
    // fails after the file was made takes it away again, so that the next start makes it anew.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(file.get(), content) ||
        ::fsync(file.get()) != 0) {
        std::string reason = error_text(errno);
        (void)::unlink(path.c_str());
        return reason;
    }
    return {};
}

}  // namespace platform
