// The capture reader takes files that users send: any bytes must give a capture or one
// CaptureError, never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);  // NOLINT
    try {
        const capture::Capture capture = capture::parse_capture(text, "fuzz.jsonl");
        // Every text field the reader accepted must decode.
        for (const auto& event : capture.events) {
            if (event.call == "line") {
                (void)capture::text_of(event.args.at("text"));
            }
        }
    } catch (const capture::CaptureError&) {
        // The one way a bad capture is refused.
    }
    return 0;
}
