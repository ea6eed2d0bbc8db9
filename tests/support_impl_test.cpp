// Implementation of the shared fixtures (a _test file so that the test binary picks it up).
#include <atomic>
#include <fstream>
#include <stdexcept>

#include "support.hpp"

namespace testsupport {

ScratchDir::ScratchDir() : previous_(std::filesystem::current_path()) {
    static std::atomic<int> counter{0};
    path_ =
        std::filesystem::temp_directory_path() /
        ("dravik-test-" + std::to_string(current_process_id()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
}

}  // namespace testsupport
