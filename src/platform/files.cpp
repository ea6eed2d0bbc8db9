#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// A firmware image is tens of megabytes. Fresh memory faulted in page by page as it is first
// written, and then walked in small pages, can cost several times the read itself (on virtual
// machines above all): a large file's buffer asks for huge pages, where the system gives them on
// request, and is made present in one request before it is written.
constexpr std::size_t LARGE_FILE = std::size_t{1} << 20U;

void prepare_large_buffer(char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(data);  // NOLINT: page arithmetic
    const std::uintptr_t begin = (first + page - 1) / page * page;
    const std::uintptr_t end = (first + size) / page * page;
    if (end <= begin) {
        return;
    }
    auto* const pages = reinterpret_cast<void*>(begin);  // NOLINT: page arithmetic
    // Both are requests only: a system without them refuses, and memory comes as before.
    (void)::madvise(pages, end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(pages, end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    // The size is a hint only: the loop reads until the end, whatever the file does meanwhile.
    const std::size_t expected =
        S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
    if (expected >= LARGE_FILE) {
        content.reserve(expected);
        prepare_large_buffer(content.data(), content.capacity());
    }
    content.resize(expected);
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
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

}  // namespace platform
