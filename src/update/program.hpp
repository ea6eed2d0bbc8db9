#pragma once
// The firmware image file and the programming sequence of one unit.
#include <cstdint>
#include <string>

#include "inventory/types.hpp"
#include "platform/bytes.hpp"

namespace update {

inline constexpr std::uint32_t DRAVIK_FIRMWARE_HEADER_MAGIC = 0xD2D86467;
inline constexpr std::uint32_t SOLMERE_FIRMWARE_HEADER_MAGIC = 0x2E795631;
inline constexpr std::size_t HEADER_LEN = 32;
inline constexpr std::size_t CHUNK_LEN = 32768;
inline constexpr double BL_ENTRY_WAIT_SECONDS = 2.0;

// Returns when the header starts with one of the two magics; otherwise the process ends.
void sanity_check_metadata(ByteView meta);

// The number that the progress line of a chunk shows, from the bytes counted so far and the size.
std::string progress_text(std::size_t counter, std::size_t size);

// Sends the unit into its bootloader if it runs its application, finds its bootloader port and
// writes the file. Returns after "SUCCESS"; every failure ends the process.
void program_by_serial(inventory::EDeviceType device_type,
                       const inventory::SerialNumber& serial_number,
                       const std::string& app_filename);

}  // namespace update
