#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

std::optional<std::string> read_whole_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    // A file larger than a string can hold here is out of memory before anything is allocated for
    // it, as a large one is where the allocation fails: on a 32-bit host a string holds less than
    // 1 GiB, and a size past 2^32 would wrap to a small one.
    std::string content;
    const auto most = static_cast<std::uintmax_t>(content.max_size());
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) >= most) {
        throw std::bad_alloc();
    }
    // The size is a hint only: the loop reads until the end, whatever the file does meanwhile.
    content.resize(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (content.size() > content.max_size() / 2) {
                throw std::bad_alloc();
            }
            content.resize(content.size() * 2);
        }
        const ssize_t n = ::read(file.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return content;
}

FilePtr create_file(const std::string& path) {
    return FilePtr(std::fopen(path.c_str(), "wbe"));
}

bool append_record_line(const std::string& path, std::string_view first_line,
                        std::string_view line) {
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return false;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return false;
    }
    // Built by appending alone: GCC 12 at -O3 takes an assignment followed by appends for an
    // overlapping copy.
    std::string text;
    if (info.st_size == 0) {
        text += first_line;
        text += '\n';
    } else {
        char last = '\n';
        if (::pread(file.get(), &last, 1, info.st_size - 1) != 1) {
            return false;
        }
        if (last != '\n') {
            text += '\n';
        }
    }
    text += line;
    text += '\n';
    // One write: with O_APPEND the line lands whole at the end, or not at all past a short write.
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    // A device that keeps nothing (/dev/null) has nothing to flush, and says so with EINVAL.
    return n == static_cast<ssize_t>(text.size()) && (::fsync(file.get()) == 0 || errno == EINVAL);
}

}  // namespace platform
