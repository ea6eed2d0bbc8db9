/*
 * Serves a simulated desk's HID library over loopback TCP and mirrors its serial ports as COM
 * links. An accept thread gives each connection its own thread, which reads a length and a body,
 * runs the request on the desk and sends back the result followed by the current ports. One mutex
 * covers the desk calls, the handle and port tables and the counters, so requests run one after
 * another. A single event counter, set at destruction and never read back, wakes all these
 * threads.
 */
#include "remote_desk.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>

#include "platform/utf8.hpp"
#include "system_failure.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

std::optional<std::string> utf8_of(const wchar_t* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return platform::wide_to_utf8(text);
}

std::string usb_ids(const UsbIdentity& usb) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X", static_cast<unsigned>(usb.vendor_id),
                  static_cast<unsigned>(usb.product_id));
    return ids;
}

// Whether `serial` can stand as the last part of a device instance id, as the USB stack uses it.
bool usable_as_instance(const std::string& serial) {
    if (serial.empty()) {
        return false;
    }
    for (const char c : serial) {
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII from 0x21 to 0x7E passes, less the backslash, which would begin another
        // part of the id, and the comma and ampersand: BL0001 is usable, BL 01 is not because of
        // its space.
        if (byte <= 0x20 || byte >= 0x7F || c == '\\' || c == ',' || c == '&') {
            return false;
        }
    }
    return true;
}

// Waits for `fd` to be readable or the wake counter to be set; false when woken.
bool wait_readable(int fd, int wake_fd) {
    for (;;) {
        // The wake counter is checked even when fd has data too, so a stop wins over waiting
        // input. A hang-up or error on fd also counts as readable; the recv or accept that follows
        // reports it.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        return fds[1].revents == 0;
    }
}

// Exactly `buffer.size()` bytes; false at the end of the stream, on an error, or when woken.
bool read_exact(int fd, int wake_fd, std::span<std::uint8_t> buffer) {
    // TCP may deliver a message in pieces, and each piece is awaited together with the wake
    // counter, so a stop can interrupt a half-read message. An empty buffer succeeds at once.
    std::size_t done = 0;
    while (done < buffer.size()) {
        if (!wait_readable(fd, wake_fd)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an EPIPE error; otherwise
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

RemoteDesk::RemoteDesk(Desk& desk, fs::path dosdevices)
    : desk_(desk), dosdevices_(std::move(dosdevices)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) {
        system_failure("remote desk", "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so getsockname must follow bind before port_ is
    // known.
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address),  // NOLINT
               sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
        system_failure("remote desk", "bind");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address),  // NOLINT
                      &length) != 0) {
        system_failure("remote desk", "getsockname");
    }
    port_ = ntohs(address.sin_port);
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) {
        system_failure("remote desk", "eventfd");
    }
    fs::create_directories(dosdevices_);
    (void)ports();  // the links exist before any program starts
    server_ = std::thread([this] { serve(); });
}

RemoteDesk::~RemoteDesk() {
    {
        // The flag is set before the wake, so a connection that serve accepts after this point is
        // closed rather than given a thread.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
    // serve joins its client threads before it returns, so from here on no server thread touches
    // links_.
    server_.join();
    std::error_code ignored;
    for (const auto& [link, target] : links_) {
        fs::remove(link, ignored);
    }
}

void RemoteDesk::wait_idle() {
    std::unique_lock lock(mutex_);
    // clients_now_ rises when a connection is accepted and falls after serve_client returns, so
    // zero means no call is in progress. It is also zero before the first connection, and the wait
    // then returns at once.
    idle_changed_.wait(lock, [this] { return clients_now_ == 0; });
}

std::vector<wire::PortEntry> RemoteDesk::ports() {
    const std::lock_guard lock(mutex_);
    return ports_locked();
}

int RemoteDesk::clients_served() {
    const std::lock_guard lock(mutex_);
    return served_;
}

int RemoteDesk::clients_dropped() {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void RemoteDesk::serve() {
    struct Served {
        std::thread thread;
        // Shared by the list entry and its thread. The thread sets it as its last step, and the
        // accept loop joins only threads that have set it, so a new client does not wait for a
        // running one.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Served> clients;
    for (;;) {
        if (!wait_readable(listener_.get(), wake_fd_.get())) {
            break;
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) {
            continue;
        }
        const int on = 1;
        (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            const std::lock_guard lock(mutex_);
            // Leaving here closes the new connection before it is counted, which keeps the count
            // that wait_idle watches right.
            if (stopping_) {
                break;
            }
            ++clients_now_;
        }
        clients.remove_if([](Served& served) {
            if (!served.done->load()) {
                return false;
            }
            served.thread.join();
            return true;
        });
        // Each program on its own thread: a second one connects at its start, while the first
        // may still be mid-run. Their calls take turns on the desk.
        auto done = std::make_shared<std::atomic<bool>>(false);
        clients.push_back({std::thread([this, done, connection = std::move(client)]() mutable {
                               serve_client(std::move(connection));
                               {
                                   const std::lock_guard lock(mutex_);
                                   --clients_now_;
                               }
                               idle_changed_.notify_all();
                               done->store(true);
                           }),
                           done});
    }
    // Threads still running see the same wake counter and finish; destroying a std::thread that
    // was not joined would end the process.
    for (Served& served : clients) {
        served.thread.join();
    }
}

void RemoteDesk::serve_client(UniqueFd client) {
    for (;;) {
        std::uint8_t head[4];
        // A stream that ends here, before a new message, is how a client normally leaves, so it
        // counts as served; one that ends inside a body counts as dropped.
        if (!read_exact(client.get(), wake_fd_.get(), head)) {
            const std::lock_guard lock(mutex_);
            ++served_;
            return;
        }
        Bytes body;
        bool understood = false;
        try {
            // The length is bounded before memory is taken: above 1 MiB message_length throws. A
            // length of 0 gets through, and answer then throws on the missing operation code.
            body.resize(wire::message_length(head));
            if (read_exact(client.get(), wake_fd_.get(), body)) {
                // The lock spans the call, the port listing and the send, so the ports in a reply
                // are those left by this call and not by another client's. ports_locked is used
                // because ports would take the same mutex again.
                const std::lock_guard lock(mutex_);
                wire::Reader request(body);
                wire::Writer reply;
                understood = answer(request, reply);
                if (understood) {
                    reply.ports(ports_locked());
                    understood = write_all(client.get(), reply.message());
                }
            }
        } catch (const wire::WireError&) {
            understood = false;
        }
        if (!understood) {
            const std::lock_guard lock(mutex_);
            ++dropped_;
            return;
        }
    }
}

bool RemoteDesk::answer(wire::Reader& request, wire::Writer& reply) {
    HidSimulator& hid = desk_.hid;
    const auto device = [this](std::uint32_t id) -> hid_device* {
        // The simulated library counts a call on a handle it never gave as a broken contract.
        const auto found = handles_.find(id);
        return found == handles_.end() ? nullptr : found->second;
    };
    // A byte outside the enumeration matches no case and ends at the false below. Each case calls
    // finish before it calls the library, so a message with missing or extra fields throws without
    // any effect on the desk.
    switch (static_cast<wire::Op>(request.u8())) {
        case wire::Op::init:
            request.finish();
            reply.i32(hid.hid_init());
            return true;
        case wire::Op::exit:
            request.finish();
            reply.i32(hid.hid_exit());
            return true;
        case wire::Op::enumerate: {
            const std::uint16_t vendor_id = request.u16();
            const std::uint16_t product_id = request.u16();
            request.finish();
            // A null list gives a count of 0. Entries are copied out before the list is freed,
            // since their texts belong to it.
            hid_device_info* const list = hid.hid_enumerate(vendor_id, product_id);
            // An older simulated library's entries end at `next`.
            const bool has_bus_type = hid.library_version >= hidlink::BUS_TYPE_SINCE;
            std::vector<wire::DeviceInfo> infos;
            for (const hid_device_info* info = list; info != nullptr; info = info->next) {
                infos.push_back({info->path != nullptr ? info->path : "", info->vendor_id,
                                 info->product_id, utf8_of(info->serial_number),
                                 info->release_number, utf8_of(info->manufacturer_string),
                                 utf8_of(info->product_string), info->usage_page, info->usage,
                                 info->interface_number,
                                 has_bus_type ? static_cast<std::int32_t>(info->bus_type) : 0});
            }
            // The client holds its own copy, which it frees itself.
            hid.hid_free_enumeration(list);
            reply.u32(static_cast<std::uint32_t>(infos.size()));
            for (const auto& info : infos) {
                reply.device(info);
            }
            return true;
        }
        case wire::Op::open_path: {
            const std::string path = request.text();
            request.finish();
            hid_device* const opened = hid.hid_open_path(path.c_str());
            // 0 tells the client that the open failed; real ids start at 1.
            std::uint32_t id = 0;
            if (opened != nullptr) {
                id = next_handle_++;
                handles_.emplace(id, opened);
            }
            reply.u32(id);
            return true;
        }
        case wire::Op::send_feature_report: {
            hid_device* const dev = device(request.u32());
            const Bytes data = request.bytes();
            request.finish();
            reply.i32(hid.hid_send_feature_report(dev, data.data(), data.size()));
            return true;
        }
        case wire::Op::get_feature_report: {
            hid_device* const dev = device(request.u32());
            // The client's buffer travels whole in both directions: its first byte names the
            // report wanted, and its size limits the answer.
            Bytes buffer = request.bytes();
            request.finish();
            reply.i32(hid.hid_get_feature_report(dev, buffer.data(), buffer.size()));
            reply.bytes(buffer);
            return true;
        }
        case wire::Op::error: {
            const std::uint32_t id = request.u32();
            request.finish();
            reply.optional_text(utf8_of(hid.hid_error(id == 0 ? nullptr : device(id))));
            return true;
        }
        case wire::Op::close: {
            hid_device* const dev = device(request.u32());
            request.finish();
            hid.hid_close(dev);
            return true;
        }
    }
    return false;
}

std::string RemoteDesk::com_of(const ListedPort& port) {
    // The first sight of a device fixes its number, ids and names, so a port that goes and comes
    // back under the same device keeps its COM number.
    const auto known = presented_.find(port.device);
    if (known != presented_.end()) {
        return known->second.com;
    }
    const int number = next_com_++;
    std::string com = "COM" + std::to_string(number);
    wire::PortEntry entry{com, {}, {}, {}};
    if (port.usb) {
        entry.hardware_id = usb_ids(*port.usb);
        // With ids 4B7C and 1005, serial BL0001 gives USB\VID_4B7C&PID_1005\BL0001. If another
        // port already holds that id and this one is COM4, the last part becomes 5&2C1A0E4F&0&4,
        // kept distinct by the COM number.
        const std::string serial = port.usb->serial.value_or("");
        // Without a serial of its own (or with one another port took first) the device gets an
        // instance id that the system makes up, in the form that holds '&'.
        entry.instance_id = entry.hardware_id + "\\" +
                            (usable_as_instance(serial) &&
                                     instance_ids_.count(entry.hardware_id + "\\" + serial) == 0
                                 ? serial
                                 : "5&2C1A0E4F&0&" + std::to_string(number));
        entry.friendly_name = port.usb->product + " (" + com + ")";
    } else {
        entry.hardware_id = "ACPI\\PNP0501";
        entry.instance_id = entry.hardware_id + "\\" + std::to_string(number);
        entry.friendly_name = "Communications Port (" + com + ")";
    }
    instance_ids_.insert(entry.instance_id);
    presented_.emplace(port.device, Presented{com, entry});
    return com;
}

std::vector<wire::PortEntry> RemoteDesk::ports_locked() {
    std::vector<wire::PortEntry> entries;
    std::map<std::string, std::string> links;
    for (const ListedPort& port : desk_.boot.listed_ports()) {
        const std::string com = com_of(port);
        entries.push_back(presented_.at(port.device).entry);
        std::string link_name = com;
        for (char& c : link_name) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        // A port whose device node leads nowhere leads nowhere here as well.
        links.emplace(
            (dosdevices_ / link_name).string(),
            port.node.empty() ? (dosdevices_ / ".absent" / link_name).string() : port.node);
    }
    std::error_code ignored;
    for (const auto& [link, target] : links_) {
        if (links.count(link) == 0) {
            fs::remove(link, ignored);
        }
    }
    for (const auto& [link, target] : links) {
        // A port can return with another node behind it, so the target is compared as well as the
        // name: an unchanged link is left alone, a changed one is made anew.
        const auto was = links_.find(link);
        if (was != links_.end() && was->second == target) {
            continue;
        }
        // create_symlink fails if the name exists, so whatever link stands there is removed first,
        // including one left from an earlier run, which links_ does not know.
        fs::remove(link, ignored);
        fs::create_symlink(target, link);
    }
    links_ = std::move(links);
    return entries;
}

}  // namespace sim
