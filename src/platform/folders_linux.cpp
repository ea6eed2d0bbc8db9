/*
 * Names the one fixed folder of trusted keys on Linux.
 */
#include "platform/folders.hpp"

namespace platform {

std::vector<std::string> host_trust_folders() {
    return {"/etc/dravik-fwupdate/trusted-keys"};
}

}  // namespace platform
