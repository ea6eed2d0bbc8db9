#pragma once
// The names in a folder, and the folders where the host keeps the firmware set's trusted keys.
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FolderListing {
    bool exists = false;    // false: no such folder (nothing to list, not a failure)
    bool readable = false;  // the folder exists and was listed whole
    // names (UTF-8) of the regular files in it, and of links that lead nowhere, sorted
    std::vector<std::string> files{};
};

FolderListing list_folder(const std::string& path);

// Linux: /etc/dravik-fwupdate/trusted-keys. Windows: the trusted-keys folder of
// dravik-fwupdate in the machine's program data folder, then the one beside the program (a
// program unpacked from the zip).
std::vector<std::string> host_trust_folders();

}  // namespace platform
