#pragma once
// A file's whole content replaced so that a power cut leaves the old content or the new, never a
// mixture: written beside it, on the disk, then renamed over it.
#include <string>
#include <string_view>

namespace platform {

// False when the new content could not be written or put in place; the old file is then as it
// was.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace platform
