#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/folders.hpp"

namespace platform {
namespace {

struct CloseFolder {
    void operator()(DIR* folder) const { (void)::closedir(folder); }
};

}  // namespace

FolderListing list_folder(const std::string& path) {
    FolderListing listing;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // No such folder holds nothing; one that cannot be looked at is a failure.
        listing.exists = errno != ENOENT && errno != ENOTDIR;
        return listing;
    }
    listing.exists = true;
    if (!S_ISDIR(info.st_mode)) {
        return listing;
    }
    const std::unique_ptr<DIR, CloseFolder> folder(::opendir(path.c_str()));
    if (!folder) {
        return listing;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return listing;
            }
            break;
        }
        const std::string name = entry->d_name;
        struct stat file {};
        // A link to a file counts as the file; one that leads nowhere is listed too, so that its
        // reader fails on it rather than never seeing it.
        if (::stat((path + "/" + name).c_str(), &file) != 0 || S_ISREG(file.st_mode)) {
            listing.files.push_back(name);
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    listing.readable = true;
    return listing;
}

}  // namespace platform
