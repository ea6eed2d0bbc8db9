#pragma once
// The hidapi calls as a client of the remote desk (remote_desk.hpp) makes them: each call's
// request, and what its reply gives back. The simulated hidapi.dll under wine and the Linux client
// of the bench both make them so; each keeps its own connection and its own handles.
//
// `Desk` is the client's connection: `call(request, read)` sends the request and returns what
// `read` takes from the reply's results; `disconnect()` ends the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hid_listing.hpp"
#include "platform/utf8.hpp"
#include "remote_wire.hpp"

namespace sim::remote_calls {

inline wire::Writer request(hidlink::HidCall call) {
    wire::Writer writer;
    writer.u8(static_cast<std::uint8_t>(*wire::op_of(call)));
    return writer;
}

inline std::wstring wide(const std::optional<std::string>& text) {
    return text ? platform::utf8_to_wide(*text) : std::wstring();
}

template <typename Desk>
int init(Desk& desk) {
    return desk.call(request(hidlink::HidCall::init), [](wire::Reader& r) { return r.i32(); });
}

template <typename Desk>
int exit(Desk& desk) {
    const int result =
        desk.call(request(hidlink::HidCall::exit), [](wire::Reader& r) { return r.i32(); });
    desk.disconnect();
    return result;
}

// The listing as hidapi hands it out, its texts and paths kept with it.
template <typename Desk>
std::unique_ptr<HidListing> enumerate(Desk& desk, unsigned short vendor_id,
                                      unsigned short product_id) {
    wire::Writer writer = request(hidlink::HidCall::enumerate);
    writer.u16(vendor_id);
    writer.u16(product_id);
    return desk.call(writer, [](wire::Reader& r) {
        auto out = std::make_unique<HidListing>();
        const std::uint32_t count = r.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const wire::DeviceInfo device = r.device();
            hid_device_info info{};
            info.path = out->paths.emplace_back(device.path).data();
            info.vendor_id = device.vendor_id;
            info.product_id = device.product_id;
            const auto text = [&out](const std::optional<std::string>& value) -> wchar_t* {
                return value ? out->texts.emplace_back(wide(value)).data() : nullptr;
            };
            info.serial_number = text(device.serial_number);
            info.release_number = device.release_number;
            info.manufacturer_string = text(device.manufacturer);
            info.product_string = text(device.product);
            info.usage_page = device.usage_page;
            info.usage = device.usage;
            info.interface_number = device.interface_number;
            info.bus_type = static_cast<hid_bus_type>(device.bus_type);
            out->infos.push_back(info);
        }
        return out;
    });
}

// The desk's number for the device opened; 0 when it could not be.
template <typename Desk>
std::uint32_t open_path(Desk& desk, const char* path) {
    wire::Writer writer = request(hidlink::HidCall::open_path);
    writer.text(path != nullptr ? path : "");
    return desk.call(writer, [](wire::Reader& r) { return r.u32(); });
}

template <typename Desk>
int send_feature_report(Desk& desk, std::uint32_t id, const unsigned char* data,
                        std::size_t length) {
    wire::Writer writer = request(hidlink::HidCall::send_feature_report);
    writer.u32(id);
    writer.bytes(ByteView(data, length));
    return desk.call(writer, [](wire::Reader& r) { return r.i32(); });
}

template <typename Desk>
int get_feature_report(Desk& desk, std::uint32_t id, unsigned char* data, std::size_t length) {
    wire::Writer writer = request(hidlink::HidCall::get_feature_report);
    writer.u32(id);
    writer.bytes(ByteView(data, length));
    return desk.call(writer, [data, length](wire::Reader& r) {
        const int result = r.i32();
        const Bytes buffer = r.bytes();
        std::copy_n(buffer.begin(), std::min(buffer.size(), length), data);
        return result;
    });
}

// The device's last error text (id 0: the library's); no value when there is none.
template <typename Desk>
std::optional<std::string> error(Desk& desk, std::uint32_t id) {
    wire::Writer writer = request(hidlink::HidCall::error);
    writer.u32(id);
    return desk.call(writer, [](wire::Reader& r) { return r.optional_text(); });
}

template <typename Desk>
void close(Desk& desk, std::uint32_t id) {
    wire::Writer writer = request(hidlink::HidCall::close);
    writer.u32(id);
    desk.call(writer, [](wire::Reader&) { return 0; });
}

}  // namespace sim::remote_calls
