#pragma once
// SHA-256, for naming firmware files and long writes in a capture by their content.
#include <array>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"

namespace capture {

class Sha256 {
public:
    Sha256();
    void update(ByteView bytes);
    // The digest of everything given; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_used_ = 0;
    std::uint64_t total_bytes_ = 0;
};

// The digest of `bytes` in lower-case hexadecimal.
std::string sha256_hex(ByteView bytes);

}  // namespace capture
