/*
 * Lists a folder's regular files through std::filesystem, with UTF-8 names at both ends. Errors
 * come back as codes, and readable turns true only after the whole walk and the sort.
 */
#include "platform/folders.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The path from its UTF-8 text on every host (a plain string is the ANSI code page on Windows).
fs::path path_of(const std::string& text) {
    return {std::u8string(text.begin(), text.end())};
}

std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

FolderListing list_folder(const std::string& path) {
    FolderListing listing;
    std::error_code error;
    const fs::path folder = path_of(path);
    if (!fs::is_directory(folder, error)) {
        // A missing path gives false with no error; a file in the folder's place, or a path that
        // cannot be examined, counts as existing.
        listing.exists = fs::exists(folder, error) || error.value() != 0;
        return listing;
    }
    listing.exists = true;
    fs::directory_iterator entry(folder, error);
    if (error) {
        return listing;
    }
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (entry->is_regular_file(error)) {
            listing.files.push_back(text_of(entry->path().filename()));
        }
        if (error) {
            return listing;
        }
    }
    // A failed increment also makes the iterator equal the end, so only the error tells a broken
    // walk from a finished one.
    if (error) {
        return listing;
    }
    std::sort(listing.files.begin(), listing.files.end());
    listing.readable = true;
    return listing;
}

}  // namespace platform
