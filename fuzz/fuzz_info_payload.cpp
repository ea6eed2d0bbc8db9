// Information payloads from a bootloader: any bytes give the information or a failure value,
// never a crash; a wrong length is a failure that ends the unit, a wrong magic one that passes the
// port over; serials are always valid UTF-8.
#include <cstdlib>
#include <variant>

#include "bootlink/info.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = bootlink::parse_info_payload(ByteView(data, size));
    if (const auto* info = std::get_if<bootlink::BootloaderInfo>(&answer)) {
        if (!platform::is_valid_utf8(info->unit_serial) ||
            !platform::is_valid_utf8(info->pcba_serial) || info->unit_serial.size() > 16) {
            std::abort();
        }
    } else {
        const auto& failure = std::get<unit::Failure>(answer);
        if (failure.passes_over != (size == bootlink::INFO_PAYLOAD_LEN) ||
            !failure.line.starts_with("ERROR: ")) {
            std::abort();
        }
    }
    return 0;
}
