#include "remote_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid_listing.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "remote_calls.hpp"
#include "remote_wire.hpp"

namespace sim {
namespace {

// hidapi leaves its device type opaque; here a handle is the desk's number for it, and the last
// error text the program asked for. The simulated units define hid_device for themselves in this
// library, so the program's handles point to these under another name.
struct RemoteHandle {
    std::uint32_t id;
    std::wstring error;
};

hid_device* as_device(RemoteHandle* handle) {
    return reinterpret_cast<hid_device*>(
        handle);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

RemoteHandle* as_handle(hid_device* dev) {
    return reinterpret_cast<RemoteHandle*>(
        dev);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

constexpr int BROKEN_DESK_STATUS = 70;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "remote desk client: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(BROKEN_DESK_STATUS);
}

// The connection to the desk and what the program holds of it. Process-wide, as the C calls
// carry no context.
class DeskClient {
public:
    void aim(std::uint16_t port) { port_ = port; }

    // Sends `request`; `read` takes the results from the reply. The ports that follow them are
    // the desk's business here: the program reads them from the desk's sysfs tree.
    template <typename ReadResults>
    auto call(const wire::Writer& request, ReadResults read) {
        connect_once();
        send_all(request.message());
        Bytes head(4);
        receive_all(head);
        Bytes body;
        try {
            body.resize(wire::message_length(head));
            receive_all(body);
            wire::Reader reply(body);
            auto results = read(reply);
            (void)reply.ports();
            reply.finish();
            return results;
        } catch (const wire::WireError& error) {
            give_up(std::string("bad reply: ") + error.what());
        }
    }

    void disconnect() { socket_.reset(); }

    hid_device* new_device(std::uint32_t id) {
        devices_.push_back(std::make_unique<RemoteHandle>(RemoteHandle{id, {}}));
        return as_device(devices_.back().get());
    }
    hid_device_info* keep(std::unique_ptr<HidListing> listing) {
        return enumerations_.keep(std::move(listing));
    }
    void forget(hid_device_info* head) { (void)enumerations_.release(head); }

    std::wstring global_error;

private:
    void connect_once() {
        if (socket_.valid()) {
            return;
        }
        socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (!socket_.valid() ||
            ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address),  // NOLINT
                      sizeof address) != 0) {
            give_up("cannot reach the desk on port " + std::to_string(port_));
        }
        const int on = 1;
        (void)::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void send_all(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                give_up("the desk went away");
            }
        }
    }

    void receive_all(Bytes& buffer) {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::recv(socket_.get(), buffer.data() + done, buffer.size() - done, 0);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                give_up("the desk went away");
            }
        }
    }

    std::uint16_t port_ = 0;
    platform::UniqueFd socket_;
    // Handles stay until the process ends, so that a handle closed twice reaches the desk,
    // whose units count it as a broken contract, instead of freed memory.
    std::vector<std::unique_ptr<RemoteHandle>> devices_;
    HidListings enumerations_;
};

DeskClient& desk() {
    static DeskClient client;
    return client;
}

std::uint32_t id_of(hid_device* dev) {
    return dev != nullptr ? as_handle(dev)->id : 0;
}

int remote_init() {
    return remote_calls::init(desk());
}

int remote_exit() {
    return remote_calls::exit(desk());
}

hid_device_info* remote_enumerate(unsigned short vendor_id, unsigned short product_id) {
    return desk().keep(remote_calls::enumerate(desk(), vendor_id, product_id));
}

void remote_free_enumeration(hid_device_info* devs) {
    desk().forget(devs);
}

hid_device* remote_open_path(const char* path) {
    const std::uint32_t id = remote_calls::open_path(desk(), path);
    return id == 0 ? nullptr : desk().new_device(id);
}

int remote_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    return remote_calls::send_feature_report(desk(), id_of(dev), data, length);
}

int remote_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    return remote_calls::get_feature_report(desk(), id_of(dev), data, length);
}

const wchar_t* remote_error(hid_device* dev) {
    const auto text = remote_calls::error(desk(), id_of(dev));
    std::wstring& kept = dev != nullptr ? as_handle(dev)->error : desk().global_error;
    kept = remote_calls::wide(text);
    return text ? kept.c_str() : nullptr;
}

void remote_close(hid_device* dev) {
    remote_calls::close(desk(), id_of(dev));
}

}  // namespace

hidlink::HidLibrary remote_desk_library(std::uint16_t port) {
    desk().aim(port);
    hidlink::HidApi api;
    // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_REMOTE_CALL(name) api.name = &remote_##name;
    DRAVIK_HIDAPI_CALLS(DRAVIK_REMOTE_CALL)
#undef DRAVIK_REMOTE_CALL
    return {api};
}

}  // namespace sim
