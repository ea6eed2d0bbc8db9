/*
 * Gives each simulated device a pseudo-terminal and answers what a program writes to it from one
 * server thread. Adding a port lists a tty in the fake sysfs, opens both ends and wakes the thread
 * through an eventfd. serve() polls the master ends, and service() cuts messages out of the bytes
 * read, has the BootFirmware answer them, and sends, delays or withholds the result. The public
 * calls work on the same ports from other threads, under mutex_. PortOpenings, at the end, wraps
 * the serial layer to count listings and openings.
 */
#include "boot_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): posix_openpt, grantpt
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.hpp"
#include "system_failure.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Frames hold arbitrary bytes, and a terminal in its usual mode would echo them, wait for line
// ends and act on control characters such as 0x03. Raw mode passes them through unchanged.
void make_raw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        system_failure("boot simulator", "tcgetattr");
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        system_failure("boot simulator", "tcsetattr");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// Answers kept back from the nth message of a code on, until released.
struct Withholding {
    std::uint16_t code;
    int nth;
    int seen = 0;
    bool holding = false;
    Bytes held;

    // Whether the answer to `msg` is kept back.
    bool keeps_back(const Bytes& msg) {
        // The count moves only for messages of this code and stops once holding starts. With nth =
        // 2 the first answer goes out, then the second and every later one is kept back, whatever
        // its code, so the order of the answers is preserved.
        if (!holding && msg.size() >= 2 && (msg[0] | msg[1] << 8) == code && ++seen == nth) {
            holding = true;
        }
        return holding;
    }
};

// The server thread and the callers' threads meet here. port(), service(), deliver_due(),
// queue_answer() and send() expect the caller to hold mutex_ already; add_port() takes it itself
// and must be called without it.
class BootSimulator::Impl {
public:
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    struct Port {
        TtyEntry tty;
        std::string device;
        UniqueFd master;
        UniqueFd slave;  // held so the master never sees a hang-up when the program closes
        std::string slave_path;
        std::optional<BootFirmware> firmware;  // no value: never answers
        std::optional<UsbIdentity> usb;
        bool listed = true;  // until unplugged
        Bytes inbound;
        PortRecord record;
        std::optional<Withholding> withhold;
        // Answers on their way over a link of limited speed, in order, each with its time.
        std::deque<std::pair<std::chrono::steady_clock::time_point, Bytes>> on_the_way;
        // When the link will have carried everything queued on it so far; the next answer can't
        // start crossing before then.
        std::chrono::steady_clock::time_point link_free{};
    };

    std::string add_port(TtyEntry tty, std::optional<BootUnit> bootloader,
                         std::optional<UsbIdentity> usb);
    Port& port(const std::string& device);
    const Port& port(const std::string& device) const;
    void wake() const;

    void serve();
    void service(Port& p);
    // Sends the answers whose time has come; returns the poll time-out until the next (ms, -1:
    // none on the way).
    int deliver_due();
    void queue_answer(Port& p, const Bytes& bytes, std::size_t request_bytes);
    static void send(Port& p, const Bytes& bytes);

    FakeSysfs sysfs_;  // guarded by mutex_
    UniqueFd wake_fd_;
    mutable std::mutex mutex_;
    std::condition_variable withholding_;
    // serve() keeps plain Port pointers while it polls without the lock, which works because
    // entries stay in the map and each Port has a fixed address of its own.
    std::map<std::string, std::unique_ptr<Port>> ports_;  // never erased: records outlive unplug
    bool stopping_ = false;
    double link_bytes_per_second_ = 0.0;  // guarded by mutex_
    std::thread server_;
};

BootSimulator::Impl::Impl() {
    // Non-blocking, so neither wake() nor the server's read of the counter can ever stall.
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) {
        system_failure("boot simulator", "eventfd");
    }
    // Started last, since serve() uses the eventfd and the other members at once.
    server_ = std::thread([this] { serve(); });
}

BootSimulator::Impl::~Impl() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The server may be asleep in a poll without a time-out and would not see stopping_ until
    // something woke it, so join() would wait for ever. The ports are closed only after the thread
    // has ended.
    wake();
    server_.join();
    ports_.clear();
}

void BootSimulator::Impl::wake() const {
    // An eventfd takes exactly eight bytes. The count stays until it is read, so a wake that comes
    // just before the server enters poll() is not lost: that poll returns at once.
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that server is awake already.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

// The reference outlasts the lock, as ports are not erased while the simulator runs, but the
// fields behind it may be used only under mutex_.
BootSimulator::Impl::Port& BootSimulator::Impl::port(const std::string& device) {
    const auto found = ports_.find(device);
    if (found == ports_.end()) {
        throw std::invalid_argument("boot simulator: no port " + device);
    }
    return *found->second;
}

const BootSimulator::Impl::Port& BootSimulator::Impl::port(const std::string& device) const {
    const auto found = ports_.find(device);
    if (found == ports_.end()) {
        throw std::invalid_argument("boot simulator: no port " + device);
    }
    return *found->second;
}

// Makes the pseudo-terminal behind the tty just listed and leads its device node there.
std::string BootSimulator::Impl::add_port(TtyEntry tty, std::optional<BootUnit> bootloader,
                                          std::optional<UsbIdentity> usb) {
    auto p = std::make_unique<Port>();
    p->usb = std::move(usb);
    p->device = sysfs_.device_node(tty.name);
    p->tty = std::move(tty);
    if (bootloader) {
        p->firmware.emplace(std::move(*bootloader));
    }
    // service() reads until nothing is left, so the master has to be non-blocking or that last
    // read would hang with the lock held. O_NOCTTY keeps the terminal from becoming this process's
    // controlling one.
    p->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    // The slave can't be opened until the master has been granted and unlocked, so this comes
    // before the open below.
    if (!p->master.valid() || ::grantpt(p->master.get()) != 0 || ::unlockpt(p->master.get()) != 0) {
        system_failure("boot simulator", "pseudo-terminal");
    }
    char slave_name[128];
    if (::ptsname_r(p->master.get(), slave_name, sizeof slave_name) != 0) {
        system_failure("boot simulator", "ptsname_r");
    }
    p->slave_path = slave_name;
    p->slave.reset(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p->slave.valid()) {
        system_failure("boot simulator", "open " + p->slave_path);
    }
    // Raw before the program ever opens it, so nothing it writes is echoed back to the unit.
    make_raw(p->slave.get());
    // Copied because `p` is moved into the map before the name is returned.
    std::string device = p->device;
    {
        const std::lock_guard lock(mutex_);
        sysfs_.lead_node(p->tty.name, p->slave_path);
        // Listed only now that its device node leads to it.
        if (!p->tty.tty_dir.empty()) {
            sysfs_.publish(p->tty);
        }
        ports_.emplace(device, std::move(p));
    }
    // The server is polling a list made before this port existed; waking it makes it build a new
    // one.
    wake();
    return device;
}

// ---------------------------------------------------------------------------------------------
// Serving

void BootSimulator::Impl::serve() {
    // Each round takes the lock to collect the ports, lets go of it for the poll so that other
    // threads can add, unplug or inspect ports, and takes it again to serve what has arrived.
    for (;;) {
        std::vector<pollfd> fds{{wake_fd_.get(), POLLIN, 0}};
        // Runs in step with `fds`: entry 0 is the eventfd, which has no port, so the serving loop
        // starts at 1.
        std::vector<Port*> owners{nullptr};
        int timeout = -1;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Sends what is due before sleeping, and limits the sleep to the moment the next
            // delayed answer falls due.
            timeout = deliver_due();
            for (auto& [device, p] : ports_) {
                if (p->master.valid()) {
                    fds.push_back({p->master.get(), POLLIN, 0});
                    owners.push_back(p.get());
                }
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            continue;  // EINTR
        }
        if (fds[0].revents != 0) {
            // Reading sets the counter back to zero; left as it is, it would make every following
            // poll return at once.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_fd_.get(), &count, sizeof count);
        }
        const std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // A port hung up meanwhile has no master any more; its old number may be reused.
            if (fds[i].revents != 0 && owners[i]->master.get() == fds[i].fd) {
                service(*owners[i]);
            }
        }
    }
}

void BootSimulator::Impl::service(Port& p) {
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(p.master.get(), buffer, sizeof buffer);
        if (n > 0) {
            p.inbound.insert(p.inbound.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Usually EAGAIN, nothing more to read. Other errors end up here too, and the messages
        // already received are still handled.
        break;
    }
    // Checked for each message because a hang_up answer closes the master: requests that came in
    // behind it stay unrecorded and unanswered.
    while (p.master.valid()) {
        const auto msg = next_message(p.inbound);
        if (!msg) {
            return;
        }
        // Recorded before it is known whether anyone answers, so a port without firmware still
        // shows what it was sent.
        p.record.requests.push_back(*msg);
        if (!p.firmware) {
            continue;
        }
        // Compared with the value after the answer, so the port is taken off the list only by the
        // message that changes the flag and not again by later ones.
        const bool started = p.record.started;
        const Answer answer = p.firmware->answer(*msg, p.record);
        p.record.acknowledged.push_back(answer.acknowledged);
        if (p.record.started && !started) {
            // The unit leaves its bootloader for its application: the port is no longer listed,
            // though the answer still reaches a program that holds it open.
            sysfs_.remove(p.tty);
            p.listed = false;
        }
        if (answer.hang_up) {
            p.master.reset();
            p.record.hung_up = true;
            // Its device node leads nowhere now: the pseudo-terminal it led to is gone, and the
            // system may give its number to the next port that comes up.
            sysfs_.lead_node(p.tty.name, std::nullopt);
        } else if (p.withhold && p.withhold->keeps_back(*msg)) {
            // Answers pile up here in order and leave as one block in release_answers(). The
            // request is already recorded and acted on; only its answer is late.
            p.withhold->held.insert(p.withhold->held.end(), answer.bytes.begin(),
                                    answer.bytes.end());
            withholding_.notify_all();
        } else {
            queue_answer(p, answer.bytes, msg->size());
        }
    }
}

void BootSimulator::Impl::queue_answer(Port& p, const Bytes& bytes, std::size_t request_bytes) {
    if (link_bytes_per_second_ <= 0.0) {
        send(p, bytes);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The request is charged together with its answer, as both cross the same link: at 1000 bytes
    // per second a request of 497 bytes and an answer of 3 take half a second.
    const auto crossing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(request_bytes + bytes.size()) /
                                      link_bytes_per_second_));
    // Crossings line up one after another. If a second such exchange arrives 0.1 s after the
    // first, its answer is due at 1.0 s and not at 0.6 s.
    p.link_free = std::max(now, p.link_free) + crossing;
    p.on_the_way.emplace_back(p.link_free, bytes);
}

int BootSimulator::Impl::deliver_due() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [device, p] : ports_) {
        // Looking at the front is enough: link_free only moves forward, so a port's answers are
        // queued in the order they fall due.
        while (!p->on_the_way.empty() && p->on_the_way.front().first <= now) {
            // Answers still under way when the port went away are dropped unsent.
            if (p->master.valid()) {
                send(*p, p->on_the_way.front().second);
            }
            p->on_the_way.pop_front();
        }
        if (!p->on_the_way.empty() && (!next || p->on_the_way.front().first < *next)) {
            next = p->on_the_way.front().first;
        }
    }
    if (!next) {
        // With nothing under way, poll() sleeps until a port or the eventfd has something.
        return -1;
    }
    // Rounded up: a poll that ends early only goes round once more.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, wait.count()));
}

// Writes until all bytes are taken, since the non-blocking master may accept only part of them
// when the terminal's buffer is nearly full. On any error but EINTR, or EAGAIN that clears in
// time, the rest is dropped without a report.
void BootSimulator::Impl::send(Port& p, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(p.master.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        pollfd waiting{p.master.get(), POLLOUT, 0};
        // A program that does not read for a whole second gets no more of this answer.
        if (n < 0 && errno == EAGAIN && ::poll(&waiting, 1, 1000) > 0) {
            continue;
        }
        return;
    }
}

// ---------------------------------------------------------------------------------------------

BootSimulator::BootSimulator() : impl_(std::make_unique<Impl>()) {}

BootSimulator::~BootSimulator() = default;

const platform::SerialRoots& BootSimulator::roots() const {
    return impl_->sysfs_.roots();
}

std::string BootSimulator::add_bootloader(const BootUnit& boot) {
    const UsbIdentity usb{USB_VENDOR_ID, boot.product_id, boot.usb_serial, boot.usb_product,
                          boot.usb_path};
    TtyEntry tty;
    {
        // Held only for this step: add_port() locks the same mutex, which isn't recursive, so
        // keeping it would deadlock.
        const std::lock_guard lock(impl_->mutex_);
        tty = impl_->sysfs_.add_usb_tty(usb, false, false);
    }
    return impl_->add_port(std::move(tty), boot, usb);
}

std::string BootSimulator::new_usb_path() {
    const std::lock_guard lock(impl_->mutex_);
    return impl_->sysfs_.next_port_path();
}

std::string BootSimulator::add_usb_tty(const UsbTty& tty) {
    const UsbIdentity usb{tty.vendor_id, tty.product_id, tty.serial, tty.product};
    TtyEntry entry;
    {
        const std::lock_guard lock(impl_->mutex_);
        entry = impl_->sysfs_.add_usb_tty(usb, tty.converter, false);
    }
    return impl_->add_port(std::move(entry), std::nullopt, usb);
}

std::string BootSimulator::add_platform_tty() {
    TtyEntry tty;
    {
        const std::lock_guard lock(impl_->mutex_);
        tty = impl_->sysfs_.add_platform_tty();
    }
    return impl_->add_port(std::move(tty), std::nullopt, std::nullopt);
}

void BootSimulator::add_virtual_tty(const std::string& name) {
    const std::lock_guard lock(impl_->mutex_);
    // No Port is made for it, so devices() and listed_ports() leave it out.
    impl_->sysfs_.add_virtual_tty(name);
}

void BootSimulator::add_fault(const std::string& device, const Fault& fault) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (!p.firmware) {
        throw std::invalid_argument("boot simulator: " + device + " is not a bootloader");
    }
    // `nth` counts from the messages the unit has already received, not from now: after one
    // FW_BEGIN, a fault for the first FW_BEGIN no longer strikes, and the next one is number 2.
    p.firmware->add_fault(fault);
}

void BootSimulator::clear_faults(const std::string& device) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (p.firmware) {
        p.firmware->clear_faults();
    }
}

void BootSimulator::set_openable(const std::string& device, bool openable) {
    const std::lock_guard lock(impl_->mutex_);
    const auto& p = impl_->port(device);
    if (!p.listed) {
        return;  // a port that has gone leaves no device node behind
    }
    // Only the link changes. A program that already has the port open keeps its connection.
    impl_->sysfs_.lead_node(p.tty.name,
                            openable ? std::optional<fs::path>(p.slave_path) : std::nullopt);
}

void BootSimulator::unplug(const std::string& device) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    impl_->sysfs_.remove(p.tty);
    // Closing the master is what hangs up the program's side. The Port itself stays in the map, so
    // its record can still be read.
    p.master.reset();
    p.record.hung_up = true;
    p.listed = false;
    // Makes the server drop the closed descriptor from its poll list. wake() takes no lock, so
    // calling it with the mutex held is fine.
    impl_->wake();
}

BootUnit BootSimulator::unit(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    const auto& p = impl_->port(device);
    if (!p.firmware) {
        throw std::invalid_argument("boot simulator: " + device + " is not a bootloader");
    }
    return p.firmware->unit();
}

void BootSimulator::restart(const std::string& device) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (!p.firmware) {
        throw std::invalid_argument("boot simulator: " + device + " is not a bootloader");
    }
    p.firmware.emplace(p.firmware->unit());
    p.record.reset = false;
    p.record.started = false;
}

void BootSimulator::withhold_answers(const std::string& device, std::uint16_t code, int nth) {
    const std::lock_guard lock(impl_->mutex_);
    // Counting starts here, unlike a fault's `nth`: the first matching message after this call is
    // number 1. An earlier withholding on the port is replaced together with what it held.
    impl_->port(device).withhold = Withholding{code, nth, 0, false, {}};
}

bool BootSimulator::wait_withholding(const std::string& device, double seconds) const {
    std::unique_lock lock(impl_->mutex_);
    const auto& p = impl_->port(device);
    // The lock is let go while waiting, so the server can reach the message and notify. Returns at
    // once if answers are already held back, and false if the time runs out first.
    return impl_->withholding_.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&p] { return p.withhold && p.withhold->holding; });
}

void BootSimulator::release_answers(const std::string& device) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (!p.withhold) {
        return;
    }
    const Bytes held = std::move(p.withhold->held);
    // Withholding ends under the same lock as the sending below, so the server can't slip a newer
    // answer in ahead of the held ones. They go out at once, whatever the link speed.
    p.withhold.reset();
    if (p.master.valid()) {
        Impl::send(p, held);
    }
}

// Handles, on the caller's own thread, everything already written to the ports, so that a record
// read afterwards includes it without waiting for the server's turn. The mutex keeps the two from
// serving a port together.
void BootSimulator::settle() {
    const std::lock_guard lock(impl_->mutex_);
    for (auto& [device, p] : impl_->ports_) {
        if (p->master.valid()) {
            impl_->service(*p);
        }
    }
}

void BootSimulator::inject(const std::string& device, const Bytes& bytes) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (p.master.valid()) {
        // Goes straight to the terminal as given: not framed, not recorded and not slowed by the
        // link speed.
        Impl::send(p, bytes);
    }
}

std::size_t BootSimulator::queued_input(const std::string& device, double seconds) const {
    int slave = -1;
    {
        // The server writes every answer while it holds the lock: once we hold it, none is
        // half written.
        const std::lock_guard lock(impl_->mutex_);
        // The descriptor stays open as long as the Port exists, so it can be used after the lock
        // is released, and the server is free to answer during the wait.
        slave = impl_->port(device).slave.get();
    }
    pollfd waiting{slave, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return 0;
    }
    int count = 0;
    // Counts the bytes without taking them; the program shares this input queue through its own
    // descriptor and still reads them all.
    if (::ioctl(slave, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

PortRecord BootSimulator::record(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    return impl_->port(device).record;
}

std::vector<Bytes> BootSimulator::requests(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    return impl_->port(device).record.requests;
}

std::vector<ListedPort> BootSimulator::listed_ports() const {
    const std::lock_guard lock(impl_->mutex_);
    std::vector<ListedPort> listed;
    for (const auto& [device, p] : impl_->ports_) {
        if (!p->listed) {
            continue;
        }
        std::error_code error;
        // The device name is itself the link. If it can't be read, because it is gone or leads
        // nowhere, the node is given as an empty string.
        const fs::path node = fs::read_symlink(device, error);
        listed.push_back({device, error ? std::string() : node.string(), p->usb});
    }
    return listed;
}

std::vector<std::string> BootSimulator::devices() const {
    const std::lock_guard lock(impl_->mutex_);
    std::vector<std::string> names;
    for (const auto& [device, p] : impl_->ports_) {
        names.push_back(device);
    }
    return names;
}

void BootSimulator::set_link_speed(double bytes_per_second) {
    const std::lock_guard lock(impl_->mutex_);
    // Answers already under way keep the times they were given. Zero or less means no limit.
    impl_->link_bytes_per_second_ = bytes_per_second;
}

bool BootSimulator::exclusive(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    int flag = 0;
    // The exclusive flag belongs to the terminal and not to one descriptor, so the simulator's own
    // slave end shows what the program has set.
    if (::ioctl(impl_->port(device).slave.get(), TIOCGEXCL, &flag) != 0) {
        return false;
    }
    return flag != 0;
}

// ---------------------------------------------------------------------------------------------

class PortOpenings::Counted final : public platform::SerialChannel {
public:
    // Passes the calls on to the real channel and ties the count of open ports to its own
    // lifetime. It keeps a reference to the PortOpenings, which therefore has to outlive each
    // channel it hands out.
    Counted(std::unique_ptr<platform::SerialChannel> inner, PortOpenings& openings,
            std::string device)
        : inner_(std::move(inner)), openings_(openings), device_(std::move(device)) {}
    ~Counted() override {
        const std::lock_guard lock(openings_.mutex_);
        --openings_.open_[device_];
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

    void discard_input() override { inner_->discard_input(); }
    void write_all(ByteView bytes) override { inner_->write_all(bytes); }
    Bytes read_until(std::uint8_t end, double timeout_seconds, std::size_t max_bytes) override {
        return inner_->read_until(end, timeout_seconds, max_bytes);
    }

private:
    std::unique_ptr<platform::SerialChannel> inner_;
    PortOpenings& openings_;
    std::string device_;
};

PortOpenings::PortOpenings() : inner_(platform::serial_layer()), scope_(*this) {}

PortOpenings::~PortOpenings() = default;

std::vector<platform::PortInfo> PortOpenings::list_ports() {
    {
        const std::lock_guard lock(mutex_);
        ++listings_;
    }
    // Called without the lock, so a slow listing doesn't hold up threads that only count.
    return inner_.list_ports();
}

std::unique_ptr<platform::SerialChannel> PortOpenings::open(const std::string& device) {
    {
        // An attempt counts whether or not it succeeds: the port's own lock may turn it away.
        const std::lock_guard lock(mutex_);
        ++openings_;
        // Counts an attempt made while another channel to the same device is still alive; opening
        // again after the first was closed doesn't count.
        if (open_[device] > 0) {
            ++reopened_[device];
        }
    }
    // If this throws, the attempt remains in openings_ but open_ is untouched, as no Counted
    // exists to take it down again.
    auto channel = inner_.open(device);
    {
        const std::lock_guard lock(mutex_);
        ++open_[device];
    }
    return std::make_unique<Counted>(std::move(channel), *this, device);
}

std::map<std::string, int> PortOpenings::reopened() const {
    const std::lock_guard lock(mutex_);
    return reopened_;
}

std::map<std::string, int> PortOpenings::open_now() const {
    const std::lock_guard lock(mutex_);
    std::map<std::string, int> now;
    for (const auto& [device, count] : open_) {
        // Closed devices stay in open_ with a count of 0 and are left out here.
        if (count > 0) {
            now[device] = count;
        }
    }
    return now;
}

int PortOpenings::openings() const {
    const std::lock_guard lock(mutex_);
    return openings_;
}

int PortOpenings::listings() const {
    const std::lock_guard lock(mutex_);
    return listings_;
}

void PortOpenings::clear() {
    const std::lock_guard lock(mutex_);
    // open_ is kept: channels still alive will each take one off when they go, and starting again
    // from zero would push the counts below it.
    reopened_.clear();
    openings_ = 0;
    listings_ = 0;
}

}  // namespace sim
