/*
 * Writes the header and event lines of a capture, and converts the texts and serial data inside
 * them. Text that may not be UTF-8 passes through text_value before it is dumped, because the JSON
 * library throws when it dumps a string that is not UTF-8. The reader checks lines against fixed
 * forms, so a member changed here must change there too.
 */
#include "capture/format.hpp"

#include <cstdio>

#include "capture/hex.hpp"
#include "capture/sha256.hpp"
#include "platform/utf8.hpp"

namespace capture {

std::string header_line(const Header& header) {
    Json args = Json::array();
    for (const auto& arg : header.args) {
        args.push_back(text_value(arg));
    }
    Json firmware = Json::array();
    for (const auto& file : header.firmware) {
        firmware.push_back(
            {{"name", text_value(file.name)}, {"size", file.size}, {"sha256", file.sha256}});
    }
    // Members in this order, so that a reader meets the header as the documentation shows it.
    std::string text =
        "{\"capture\":" + Json(CAPTURE_KIND).dump() +
        ",\"format\":" + std::to_string(FORMAT_VERSION) +
        ",\"version\":" + Json(header.version).dump() + ",\"host\":" + Json(header.host).dump() +
        ",\"build\":" + Json(header.build).dump() +
        ",\"revision\":" + Json(header.revision).dump() + ",\"os\":" + Json(header.os).dump() +
        ",\"os_release\":" + Json(header.os_release).dump() +
        ",\"program\":" + text_value(header.program).dump() + ",\"args\":" + args.dump() +
        ",\"config\":" + (header.config ? text_value(*header.config).dump() : "null") +
        ",\"firmware\":" + firmware.dump() +
        ",\"read_timeout\":" + Json(header.read_timeout_seconds).dump() + "}";
    return text;
}

std::string event_line(double t, std::string_view call, const Json& args, const Json& result) {
    char time[32];
    // Six decimals keep microseconds: 2.5106 is written as 2.510600.
    std::snprintf(time, sizeof time, "%.6f", t);
    return std::string("{\"t\":") + time + ",\"call\":" + Json(call).dump() +
           ",\"args\":" + args.dump() + ",\"result\":" + result.dump() + "}";
}

Json text_value(std::string_view text) {
    if (platform::is_valid_utf8(text)) {
        Json value = std::string(text);
        return value;
    }
    return Json{{"hex", to_hex(bytes_of(text))}};
}

std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // A member that is missing or not a string makes the JSON library throw, hence the need for a
    // value the reader has accepted.
    const auto bytes = from_hex(value.at("hex").get_ref<const std::string&>());
    if (!bytes) {
        throw std::invalid_argument("bad hexadecimal text");
    }
    return {bytes->begin(), bytes->end()};
}

void put_write_data(Json& args, ByteView bytes) {
    // The limit is inclusive: 4096 bytes are kept whole, 4097 become length, digest and head.
    // Above it there are always 64 bytes for the head.
    if (bytes.size() <= LONG_WRITE_BYTES) {
        args["data"] = to_hex(bytes);
        return;
    }
    args["length"] = bytes.size();
    args["sha256"] = sha256_hex(bytes);
    args["head"] = to_hex(bytes.first(LONG_WRITE_HEAD_BYTES));
}

}  // namespace capture
