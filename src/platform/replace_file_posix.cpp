#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd_io_posix.hpp"
#include "platform/replace_file.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

bool replace_file(const std::string& path, std::string_view content) {
    const std::string temporary = path + ".new";
    {
        // Made anew, never through a link or over a file someone left under its name.
        (void)::unlink(temporary.c_str());
        const UniqueFd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.valid() || !write_all(file.get(), content) || ::fsync(file.get()) != 0) {
            (void)::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        (void)::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        (void)::fsync(directory.get());
    }
    return true;
}

}  // namespace platform
