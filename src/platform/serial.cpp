/*
 * Routes the listing and opening of ports through one process-wide layer, the host's own by
 * default, which a scoped object can swap for a while. An opened port keeps its own channel, so a
 * later swap leaves it alone. The rest is the host port's system-independent half: moving, and
 * reading up to an end byte over read_some.
 */
#include "platform/serial_host.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace platform {
namespace {

class HostSerialLayer final : public SerialLayer {
public:
    std::vector<PortInfo> list_ports() override { return list_host_serial_ports(); }
    std::unique_ptr<SerialChannel> open(const std::string& device) override {
        return std::make_unique<HostSerialPort>(HostSerialPort::open(device));
    }
};

HostSerialLayer host_layer;
SerialLayer* current_layer = &host_layer;  // process-wide: where ports come from

}  // namespace

SerialLayer& serial_layer() {
    return *current_layer;
}

// `replacement` is kept by address and must outlive this object; nested scopes must end in reverse
// order, as each puts back the layer it found.
ScopedSerialLayer::ScopedSerialLayer(SerialLayer& replacement) : previous_(current_layer) {
    current_layer = &replacement;
}

ScopedSerialLayer::~ScopedSerialLayer() {
    current_layer = previous_;
}

std::vector<PortInfo> list_serial_ports() {
    return current_layer->list_ports();
}

SerialPort SerialPort::open(const std::string& device) {
    return SerialPort(current_layer->open(device), device);
}

HostSerialPort::Deadline HostSerialPort::deadline_after(double seconds) {
    // A negative time-out counts as zero, giving a deadline that has already passed.
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(std::max(seconds, 0.0)));
}

HostSerialPort::~HostSerialPort() {
    close();
}

// The source is left with NO_HANDLE, so its destructor closes nothing; unserved bytes move along
// with the handle.
HostSerialPort::HostSerialPort(HostSerialPort&& other) noexcept
    : handle_(std::exchange(other.handle_, NO_HANDLE)), pending_(std::move(other.pending_)) {}

HostSerialPort& HostSerialPort::operator=(HostSerialPort&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, NO_HANDLE);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

Bytes HostSerialPort::read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) {
    Bytes got;
    // Bytes kept from the previous read come first, and may already hold the whole answer.
    if (const auto at = std::find(pending_.begin(), pending_.end(), end); at != pending_.end()) {
        got.assign(pending_.begin(), at + 1);
        pending_.erase(pending_.begin(), at + 1);
        return got;
    }
    got = std::exchange(pending_, Bytes{});

    const auto deadline = deadline_after(timeout_seconds);
    std::uint8_t buffer[4096];
    // Checked only between reads, so the result can exceed `max_bytes` by up to a whole buffer.
    while (got.size() <= max_bytes) {
        const std::size_t n = read_some(buffer, deadline);
        if (n == 0) {
            return got;  // the deadline has passed
        }
        const auto* const first = buffer;
        const auto* const last = buffer + n;
        const auto* const at = std::find(first, last, end);
        if (at != last) {
            got.insert(got.end(), first, at + 1);
            // With end '\n', a chunk "OK\nAB" returns "OK\n" and keeps "AB" for the next call.
            // Nothing is overwritten: `pending_` was emptied above.
            pending_.assign(at + 1, last);
            return got;
        }
        got.insert(got.end(), first, last);
    }
    return got;
}

}  // namespace platform
