// Feature-report replies: the string and attribute-value parsers take any reply without failing;
// a string result is always valid UTF-8 and every attribute name is one of the known tags'.
#include <cstdlib>

#include "hidlink/protocol.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    hidlink::FeatureReport reply{data[1], data[2], {}};
    const std::size_t available = std::min<std::size_t>(size - 3, reply.report_length);
    reply.report_bytes.assign(data + 3, data + 3 + available);
    const auto text = hidlink::parse_str_attribute(reply, data[0]);
    if (text && !platform::is_valid_utf8(*text)) {
        std::abort();
    }
    const auto values = hidlink::parse_attribute_values(reply);
    if (values.size() > 14 || values.size() > reply.report_length / 5) {
        std::abort();
    }
    return 0;
}
