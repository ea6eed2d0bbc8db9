// A hidapi.dll whose devices are the simulated units of a desk on the Linux side of wine
// (../remote_desk.hpp). Each hidapi call goes over a loopback connection to the port named in
// DRAVIK_DESK_PORT and comes back with the call's results and the desk's serial ports; before
// the call returns, the ports registered in this wine prefix are made the same as the desk's, so
// the program finds a bootloader's port the moment the unit has entered its bootloader.
//
// The program loads this library as it loads the real one, by name from its own folder. Nothing
// here can report a failure through hidapi's calls, so a broken desk connection or registry ends
// the process with a line on standard error and exit status 70.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hid_listing.hpp"
#include "platform/utf8.hpp"
#include "port_registry.hpp"
#include "remote_calls.hpp"
#include "remote_wire.hpp"

// hidapi leaves its device type opaque; here a handle is the desk's number for it, and the
// last error text the program asked for.
struct hid_device_ {
    std::uint32_t id;
    std::wstring error;
};

namespace {

namespace wire = sim::wire;

constexpr int BROKEN_DESK_STATUS = 70;

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "simulated hidapi.dll: %s\n", what.c_str());
    std::fflush(stderr);
    ::ExitProcess(BROKEN_DESK_STATUS);
}

class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET handle) : handle_(handle) {}
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, INVALID_SOCKET);
        }
        return *this;
    }
    [[nodiscard]] SOCKET get() const { return handle_; }
    [[nodiscard]] bool valid() const { return handle_ != INVALID_SOCKET; }
    void reset() {
        if (valid()) {
            ::closesocket(std::exchange(handle_, INVALID_SOCKET));
        }
    }

private:
    SOCKET handle_ = INVALID_SOCKET;
};

// One listing handed to the program, with the storage its pointers lead into.
// The connection to the desk and what the program holds of it. Process-wide, as the C calls
// carry no context.
class DeskClient {
public:
    // Sends `request`; `read` takes the results from the reply, and the ports that follow are
    // registered before this returns.
    template <typename ReadResults>
    auto call(const wire::Writer& request, ReadResults read) {
        connect_once();
        send_all(request.message());
        Bytes head(4);
        receive_all(head);
        Bytes body;
        try {
            body.resize(wire::message_length(head));
        } catch (const wire::WireError& error) {
            give_up(std::string("bad reply: ") + error.what());
        }
        receive_all(body);
        try {
            wire::Reader reply(body);
            auto results = read(reply);
            const std::vector<wire::PortEntry> ports = reply.ports();
            reply.finish();
            register_ports(ports);
            return results;
        } catch (const wire::WireError& error) {
            give_up(std::string("bad reply: ") + error.what());
        }
    }

    void disconnect() { socket_.reset(); }

    hid_device* new_device(std::uint32_t id) {
        devices_.push_back(std::make_unique<hid_device>(hid_device{id, {}}));
        return devices_.back().get();
    }

    hid_device_info* keep(std::unique_ptr<sim::HidListing> listing) {
        return enumerations_.keep(std::move(listing));
    }
    void forget(hid_device_info* head) { (void)enumerations_.release(head); }

    std::wstring global_error;

private:
    void connect_once() {
        if (socket_.valid()) {
            return;
        }
        static const bool started = [] {
            WSADATA data{};
            return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        if (!started) {
            give_up("WSAStartup failed");
        }
        char port[16] = {};
        const DWORD length = ::GetEnvironmentVariableA(wire::PORT_VARIABLE, port, sizeof port);
        if (length == 0 || length >= sizeof port) {
            give_up(std::string(wire::PORT_VARIABLE) + " names no desk");
        }
        socket_ = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(std::strtoul(port, nullptr, 10)));
        if (!socket_.valid() ||
            ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address),  // NOLINT
                      sizeof address) != 0) {
            give_up(std::string("cannot reach the desk on port ") + port);
        }
        const BOOL on = TRUE;
        (void)::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY,
                           reinterpret_cast<const char*>(&on), sizeof on);  // NOLINT
    }

    void send_all(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = ::send(socket_.get(),
                                 reinterpret_cast<const char*>(bytes.data() + done),  // NOLINT
                                 static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) {
                give_up("the desk went away");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void receive_all(Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = ::recv(socket_.get(),
                                 reinterpret_cast<char*>(bytes.data() + done),  // NOLINT
                                 static_cast<int>(bytes.size() - done), 0);
            if (n <= 0) {
                give_up("the desk went away");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void register_ports(const std::vector<wire::PortEntry>& ports) {
        // The registry is read once per process; after that only a change costs anything.
        if (registered_ && *registered_ == ports) {
            return;
        }
        try {
            portreg::make_ports(ports);
        } catch (const portreg::RegistryError& error) {
            give_up(error.what());
        }
        registered_ = ports;
    }

    Socket socket_;
    std::optional<std::vector<wire::PortEntry>> registered_;
    // Handles stay until the process ends, so that a handle closed twice reaches the desk,
    // whose units count it as a broken contract, instead of freed memory.
    std::vector<std::unique_ptr<hid_device>> devices_;
    sim::HidListings enumerations_;
};

DeskClient& desk() {
    static DeskClient client;
    return client;
}

std::uint32_t id_of(const hid_device* dev) {
    return dev != nullptr ? dev->id : 0;
}

}  // namespace

int HID_API_EXPORT HID_API_CALL hid_init(void) {
    return sim::remote_calls::init(desk());
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    return sim::remote_calls::exit(desk());
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    return desk().keep(sim::remote_calls::enumerate(desk(), vendor_id, product_id));
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    desk().forget(devs);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    const std::uint32_t id = sim::remote_calls::open_path(desk(), path);
    return id == 0 ? nullptr : desk().new_device(id);
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                                        size_t length) {
    return sim::remote_calls::send_feature_report(desk(), id_of(dev), data, length);
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data,
                                                       size_t length) {
    return sim::remote_calls::get_feature_report(desk(), id_of(dev), data, length);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    const auto text = sim::remote_calls::error(desk(), id_of(dev));
    std::wstring& kept = dev != nullptr ? dev->error : desk().global_error;
    kept = sim::remote_calls::wide(text);
    return text ? kept.c_str() : nullptr;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    sim::remote_calls::close(desk(), id_of(dev));
}

// The version of the header this library is built with, whose device structure it hands out.
HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                            HID_API_VERSION_PATCH};
    return &version;
}

// Every call of the program's list, as this library exports it: a call that the list has and
// this file does not define leaves the library unlinkable.
hidlink::HidApi sim_hidapi_exports() {
    hidlink::HidApi api;
    // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_SIM_EXPORT(name) api.name = &::hid_##name;
    DRAVIK_HIDAPI_CALLS(DRAVIK_SIM_EXPORT)
#undef DRAVIK_SIM_EXPORT
    return api;
}
