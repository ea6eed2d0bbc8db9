// The run lock on a POSIX host: flock on a file that every user can open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/run_lock.hpp"
#include "platform/unique_fd.hpp"

namespace platform {
namespace {

// No link is followed and nothing but a regular file is taken: in a folder that every user may
// write to, another user could have put a link to a file of root's, or a pipe, in its place.
constexpr int LOCK_FILE_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

std::string failure(const std::string& path, int error_number) {
    return path + ": " + std::strerror(error_number);
}

// Opens the lock file as it is, or creates it open to every user. An existing file is opened
// without O_CREAT: in a sticky folder such as /run/lock, the kernel refuses O_CREAT on a file that
// another user owns (fs.protected_regular) even when its mode lets everyone in.
UniqueFd open_lock_file(const std::string& path, std::string& reason) {
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | LOCK_FILE_FLAGS));
        if (!fd.valid() && errno == EACCES) {
            // A lock needs no write access; only the holder's process id goes unwritten.
            fd.reset(::open(path.c_str(), O_RDONLY | LOCK_FILE_FLAGS));
        }
        if (fd.valid()) {
            struct stat status {};
            if (::fstat(fd.get(), &status) != 0) {
                reason = failure(path, errno);
                return {};
            }
            if (!S_ISREG(status.st_mode)) {
                reason = path + ": not a regular file";
                return {};
            }
            return fd;
        }
        if (errno != ENOENT) {
            reason = failure(path, errno);
            return {};
        }
        UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | LOCK_FILE_FLAGS, 0666));
        if (created.valid()) {
            // Whatever the creator's umask: a run of root and one of a user must both open it.
            (void)::fchmod(created.get(), 0666);
            return created;
        }
        if (errno != EEXIST) {
            reason = failure(path, errno);
            return {};
        }
        // Another run made it in between: open it as it is.
    }
}

// The process id that the holder wrote, if it could write one.
std::optional<long> holder_of(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return std::nullopt;
    }
    long pid = 0;
    const auto [end, error] = std::from_chars(text, text + n, pid);
    if (error != std::errc() || end == text || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

void write_holder(int fd) {
    const std::string text = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        (void)::pwrite(fd, text.data(), text.size(), 0);
    }
}

}  // namespace

// The open lock file, locked; the holder's id is taken out of it when the lock goes.
struct RunLock::Held {
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit Held(UniqueFd taken) : fd(std::move(taken)) {}
    ~Held() {
        // Still held here, so no other run has written its own id yet.
        (void)::ftruncate(fd.get(), 0);
    }
    UniqueFd fd;
};

RunLock::RunLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

std::optional<RunLock> RunLock::take(const std::string& place, const OnWait& on_wait,
                                     std::string& reason) {
    UniqueFd fd = open_lock_file(place, reason);
    if (!fd.valid()) {
        return std::nullopt;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            reason = failure(place, errno);
            return std::nullopt;
        }
        if (on_wait) {
            on_wait(holder_of(fd.get()));
        }
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                reason = failure(place, errno);
                return std::nullopt;
            }
        }
    }
    write_holder(fd.get());
    return RunLock(std::make_unique<Held>(std::move(fd)));
}

RunLock::RunLock(RunLock&&) noexcept = default;
RunLock& RunLock::operator=(RunLock&&) noexcept = default;
RunLock::~RunLock() = default;

std::string host_run_lock_place() {
    struct stat status {};
    const bool run_lock = ::stat("/run/lock", &status) == 0 && S_ISDIR(status.st_mode);
    return std::string(run_lock ? "/run/lock" : "/tmp") + "/dravik-fwupdate.lock";
}

}  // namespace platform
