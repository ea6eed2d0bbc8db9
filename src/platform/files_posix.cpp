#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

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

namespace {

WriteResult failed_with(int error) {
    return {std::system_category().message(error)};
}

// The file opened for appending, or the system's reason it cannot be: a folder in its place is
// refused here, not at the first write.
UniqueFd open_record_file(const std::string& path, WriteResult& result) {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) {
        result = failed_with(errno);
    }
    return file;
}

// Writes `text` at the end in one write and has it on the disk.
WriteResult write_whole(int fd, const std::string& text) {
    // One write: with O_APPEND the line lands whole at the end, or not at all past a short write.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
        return failed_with(errno);
    }
    if (n != static_cast<ssize_t>(text.size())) {
        return failed_with(ENOSPC);
    }
    // A device that keeps nothing (/dev/null) has nothing to flush, and says so with EINVAL.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return failed_with(errno);
    }
    return {};
}

}  // namespace

WriteResult append_record_line(const std::string& path, std::string_view first_line,
                               std::string_view line) {
    WriteResult result;
    const UniqueFd file = open_record_file(path, result);
    if (!file.valid()) {
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return failed_with(errno);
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
            return failed_with(errno);
        }
        if (last != '\n') {
            text += '\n';
        }
    }
    text += line;
    text += '\n';
    return write_whole(file.get(), text);
}

WriteResult start_record_file(const std::string& path, std::string_view first_line) {
    WriteResult result;
    const UniqueFd file = open_record_file(path, result);
    if (!file.valid()) {
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return failed_with(errno);
    }
    if (info.st_size != 0) {
        return {};
    }
    std::string text(first_line);
    text += '\n';
    return write_whole(file.get(), text);
}

std::optional<std::string> read_first_line(const std::string& path, std::size_t most) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // A device (/dev/full reads as endless zeros) holds no lines.
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string text(most, '\0');
    std::size_t used = 0;
    while (used < most) {
        const ssize_t n = ::read(file.get(), text.data() + used, most - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        if (text.find('\n') < used) {
            break;
        }
    }
    text.resize(used);
    if (text.empty()) {
        return std::nullopt;
    }
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

}  // namespace platform
