// Information payloads from a bootloader: any bytes give a result, no value (bad magic, its line
// printed), or the process-ending line for a wrong length; serials are always valid UTF-8.
#include <cstdlib>

#include "bootlink/info.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::CapturedOutput out;
    try {
        const auto info = bootlink::parse_info_payload(ByteView(data, size));
        if (info &&
            (!platform::is_valid_utf8(info->unit_serial) ||
             !platform::is_valid_utf8(info->pcba_serial) || info->unit_serial.size() > 16)) {
            std::abort();
        }
        if (!info && out.lines().size() != 1) {
            std::abort();
        }
    } catch (const platform::ExitRequest& request) {
        if (request.status != platform::FAILURE_STATUS || size == bootlink::INFO_PAYLOAD_LEN) {
            std::abort();
        }
    }
    return 0;
}
