/*
 * Plays serial ports on pseudo-terminals, some with a bootloader behind them, inside a temporary
 * folder that mimics the sysfs and /dev trees. Adding a port builds its sysfs entries, opens a
 * terminal pair and links the device node to the slave end. One server thread polls the master
 * ends, cuts what arrives into frames and writes the answers back. A request goes from service()
 * through unframe() to answer(), which picks a scripted fault or normal_answer() and replies
 * through send(). One mutex guards the port table and the records, and an eventfd gets the thread
 * out of its poll when ports change or the simulator ends.
 */
#include "boot_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): posix_openpt, grantpt, mkdtemp
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/unique_fd.hpp"

namespace sim {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The three marks must stay consecutive with ESC the lowest: frame() tests them as one range and
// sends an escaped byte as its distance from ESC, which is 0, 1 or 2.
constexpr std::uint8_t ESC = 0xAC;
constexpr std::uint8_t SOF = 0xAD;
constexpr std::uint8_t EOF_MARK = 0xAE;
constexpr std::uint8_t STATUS_OK = 0x00;
constexpr std::uint8_t STATUS_REFUSED = 0x01;

// Takes the reason from errno, so call it before another library call can overwrite the value.
[[noreturn]] void setup_failure(const std::string& what) {
    throw std::runtime_error("boot simulator: " + what + ": " + std::strerror(errno));
}

// The unit's own framing, written apart from the program's so that the two check each other.
Bytes frame(const Bytes& msg) {
    // Message 01 AD goes out as AD 01 AC 01 AE: the AD inside becomes ESC and 0xAD - 0xAC = 1, so
    // a bare end mark can only be the end of a frame.
    Bytes out{SOF};
    for (const std::uint8_t byte : msg) {
        if (byte >= ESC && byte <= EOF_MARK) {
            out.push_back(ESC);
            out.push_back(static_cast<std::uint8_t>(byte - ESC));
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(EOF_MARK);
    return out;
}

// `bytes` ends with the frame's end mark; anything before the start mark is line noise.
std::optional<Bytes> unframe(const Bytes& bytes) {
    const auto start = std::find(bytes.begin(), bytes.end(), SOF);
    if (start == bytes.end()) {
        return std::nullopt;
    }
    Bytes msg;
    bool escaped = false;
    // Stops one byte short of the end to leave out the end mark; a frame of just the two marks
    // gives an empty message, not a failure.
    for (auto at = start + 1; at + 1 < bytes.end(); ++at) {
        if (escaped) {
            // ESC + value has to fit in a byte: 0xFF - 0xAC = 0x53 is the largest value accepted,
            // and anything above it makes the whole frame invalid.
            if (*at > 0xFF - ESC) {
                return std::nullopt;
            }
            msg.push_back(static_cast<std::uint8_t>(ESC + *at));
            escaped = false;
        } else if (*at == ESC) {
            escaped = true;
        } else {
            msg.push_back(*at);
        }
    }
    return msg;
}

// Least significant byte first, whatever the host's own order: 0x11223344 is appended as 44 33 22
// 11.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) {
        setup_failure("cannot write " + file.string());
    }
}

// Relative, as the kernel writes its sysfs links.
void link_to(const fs::path& link, const fs::path& target) {
    // Throws if the link exists already or its folder does not, so callers create the folders
    // first.
    fs::create_symlink(fs::relative(target, link.parent_path()), link);
}

// Lower case and padded with zeros to four digits: 0x5A gives "005a".
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

void make_raw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        setup_failure("tcgetattr");
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        setup_failure("tcsetattr");
    }
}

}  // namespace

// Exactly 16 bytes: a shorter text is padded with zeros, a longer one is cut. A text of 16
// characters or more therefore leaves no zero at the end.
Bytes serial_field(std::string_view text) {
    Bytes field(16, 0);
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), field.size()), field.begin());
    return field;
}

BootUnit dravik_bootloader(std::string_view unit_serial, std::string_view pcba_serial,
                           std::uint32_t hwid) {
    BootUnit boot;
    boot.hwid = hwid;
    boot.unit = serial_field(unit_serial);
    boot.pcba = serial_field(pcba_serial);
    return boot;
}

// Differs from the other bootloader in its USB identity alone; the magic and the fillers keep the
// defaults of BootUnit.
BootUnit solmere_bootloader(std::string_view unit_serial, std::string_view pcba_serial,
                            std::uint32_t hwid) {
    BootUnit boot = dravik_bootloader(unit_serial, pcba_serial, hwid);
    boot.product_id = SOLMERE_BL_PRODUCT_ID;
    boot.usb_product = "Solmere Bootloader";
    return boot;
}

// A raw payload replaces the whole layout, so the other fields are then ignored. The status byte
// is not part of the result; normal_answer() puts it in front.
Bytes info_payload(const BootUnit& boot) {
    if (boot.raw_payload) {
        return *boot.raw_payload;
    }
    Bytes out = boot.head_filler;
    put_u32(out, boot.magic);
    put_u32(out, boot.hwid);
    out.insert(out.end(), boot.unit.begin(), boot.unit.end());
    out.insert(out.end(), boot.pcba.begin(), boot.pcba.end());
    out.insert(out.end(), boot.tail_filler.begin(), boot.tail_filler.end());
    return out;
}

// ---------------------------------------------------------------------------------------------

class BootSimulator::Impl {
public:
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Once in ports_, a Port stays at the same address until the server thread has been joined;
    // serve() relies on this when it keeps plain pointers while it polls without the lock.
    struct Port {
        std::string name;
        std::string device;
        std::vector<fs::path> sysfs_entries;  // removed on unplug
        UniqueFd master;
        UniqueFd slave;  // held so the master never sees a hang-up when the program closes
        // Kept so that set_openable() can point the device node back at the terminal.
        std::string slave_path;
        std::optional<BootUnit> bootloader;  // no value: never answers
        std::optional<UsbIdentity> usb;
        bool listed = true;  // until unplugged
        // Requests received so far for each message code; Fault::nth is compared with this count.
        std::map<std::uint16_t, int> seen;
        // Bytes read but not yet closed by an end mark; a frame may arrive over several reads.
        Bytes inbound;
        PortRecord record;
    };

    // Takes the mutex itself, so the caller must not hold it.
    std::string add_port(const std::string& name, std::vector<fs::path> sysfs_entries,
                         std::optional<BootUnit> bootloader, std::optional<UsbIdentity> usb);
    // Call with the mutex held, because it advances next_usb_device_. Returns the folder of the
    // interface, whose parent is the folder of the device.
    fs::path new_usb_device(std::uint16_t vendor_id, std::uint16_t product_id,
                            const std::optional<std::string>& serial, const std::string& product);
    fs::path sys() const { return root_ / "sys"; }
    // Both overloads need the mutex held, and so does any use of the reference that other threads
    // could disturb.
    Port& port(const std::string& device);
    const Port& port(const std::string& device) const;
    void wake() const;

    // The thread's loop. The static functions below it work on a port with the mutex already held
    // by their caller.
    void serve();
    static void service(Port& p);
    static void answer(Port& p, const Bytes& msg);
    static Bytes normal_answer(Port& p, const Bytes& msg, std::uint16_t code);
    static void send(Port& p, const Bytes& bytes);

    fs::path root_;
    platform::SerialRoots roots_;
    UniqueFd wake_fd_;
    // Guards ports_ and what the ports hold, stopping_ and the counters. It is not recursive, so
    // no method may call another that locks it while holding it.
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Port>> ports_;  // never erased: records outlive unplug
    bool stopping_ = false;
    int next_acm_ = 0;
    int next_usb_serial_ = 0;
    int next_uart_ = 0;
    int next_usb_device_ = 1;
    std::thread server_;
};

BootSimulator::Impl::Impl() {
    // mkdtemp writes the chosen name over the X characters in place, hence a string of its own
    // that can be modified and is then taken as the root.
    std::string pattern = (fs::temp_directory_path() / "dravik-bootsim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        setup_failure("mkdtemp");
    }
    root_ = pattern;
    roots_ = platform::SerialRoots{(root_ / "sys").string(), (root_ / "dev").string()};
    // The bus folders are the targets of the "subsystem" links. dev/.absent stays empty, so that a
    // node pointed into it leads nowhere.
    for (const char* dir : {"sys/class/tty", "sys/bus/usb", "sys/bus/usb-serial",
                            "sys/bus/platform", "sys/devices/virtual/tty", "dev/.absent"}) {
        fs::create_directories(root_ / dir);
    }
    // Non-blocking, so that neither a wake-up nor the read that clears it can stall. Several
    // wake-ups before a read merge into one.
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_.valid()) {
        setup_failure("eventfd");
    }
    // Started last, since the thread uses the eventfd, the mutex and the port table from its first
    // pass.
    server_ = std::thread([this] { serve(); });
}

BootSimulator::Impl::~Impl() {
    {
        // The flag is set before the wake-up, so the pass that follows it sees the flag and
        // returns; in the other order the thread could go back to an endless poll.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    server_.join();
    // Only after the join: until then the thread may hold pointers to these ports.
    ports_.clear();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void BootSimulator::Impl::wake() const {
    // An eventfd takes writes of eight bytes. The count stays until it is read, so a wake-up sent
    // just before the thread enters poll is not lost.
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that server is awake already.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_.get(), &one, sizeof one);
}

// The key is the full path of the device node, as the add functions return it, not the bare name
// such as "ttyACM0".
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

fs::path BootSimulator::Impl::new_usb_device(std::uint16_t vendor_id, std::uint16_t product_id,
                                             const std::optional<std::string>& serial,
                                             const std::string& product) {
    // The first device is "1-1" and its interface "1-1:1.0"; the number is not reused after an
    // unplug.
    const fs::path usb_device = sys() / "devices/pci0000:00/0000:00:14.0/usb1" /
                                ("1-" + std::to_string(next_usb_device_++));
    fs::create_directories(usb_device);
    write_text(usb_device / "idVendor", hex4(vendor_id) + "\n");
    write_text(usb_device / "idProduct", hex4(product_id) + "\n");
    // A unit without a serial number has no "serial" file at all, rather than an empty one.
    if (serial) {
        write_text(usb_device / "serial", *serial + "\n");
    }
    write_text(usb_device / "product", product + "\n");
    link_to(usb_device / "subsystem", sys() / "bus/usb");
    fs::path interface = usb_device / (usb_device.filename().string() + ":1.0");
    fs::create_directories(interface);
    write_text(interface / "bInterfaceNumber", "00\n");
    link_to(interface / "subsystem", sys() / "bus/usb");
    return interface;
}

// Makes the pseudo-terminal, the tty's sysfs entry under `device_dir` (or a virtual one) and the
// device node.
std::string BootSimulator::Impl::add_port(const std::string& name,
                                          std::vector<fs::path> sysfs_entries,
                                          std::optional<BootUnit> bootloader,
                                          std::optional<UsbIdentity> usb) {
    auto p = std::make_unique<Port>();
    p->name = name;
    p->usb = std::move(usb);
    p->device = roots_.dev + "/" + name;
    p->sysfs_entries = std::move(sysfs_entries);
    p->bootloader = std::move(bootloader);
    // The non-blocking master lets service() read until nothing is left and lets send() give up on
    // a full terminal instead of holding the mutex for good.
    p->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p->master.valid() || ::grantpt(p->master.get()) != 0 || ::unlockpt(p->master.get()) != 0) {
        setup_failure("pseudo-terminal");
    }
    char slave_name[128];
    if (::ptsname_r(p->master.get(), slave_name, sizeof slave_name) != 0) {
        setup_failure("ptsname_r");
    }
    p->slave_path = slave_name;
    p->slave.reset(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!p->slave.valid()) {
        setup_failure("open " + p->slave_path);
    }
    // Raw before the program ever opens it, so nothing it writes is echoed back to the unit.
    make_raw(p->slave.get());
    fs::create_symlink(p->slave_path, fs::path(p->device));
    // Copied out because p is empty after the move into ports_, while the path is still needed as
    // the key and as the result.
    std::string device = p->device;
    {
        const std::lock_guard lock(mutex_);
        ports_.emplace(device, std::move(p));
    }
    // The thread may be polling a list made before this port existed; waking it makes it build a
    // new one.
    wake();
    return device;
}

// ---------------------------------------------------------------------------------------------
// Serving

void BootSimulator::Impl::serve() {
    for (;;) {
        // Entry 0 is the eventfd and has a null owner, so that both lists share their indexes; the
        // ports start at 1.
        std::vector<pollfd> fds{{wake_fd_.get(), POLLIN, 0}};
        std::vector<Port*> owners{nullptr};
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            for (auto& [device, p] : ports_) {
                if (p->master.valid()) {
                    fds.push_back({p->master.get(), POLLIN, 0});
                    owners.push_back(p.get());
                }
            }
        }
        // Waits without the mutex, so that other threads can add, unplug or inspect ports
        // meanwhile.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;  // EINTR
        }
        if (fds[0].revents != 0) {
            // Reading sets the count back to zero; without it every later poll would return at
            // once.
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
        // Reads until the master has nothing more to give (EAGAIN) or fails; either way the frames
        // collected so far are still handled below.
        const ssize_t n = ::read(p.master.get(), buffer, sizeof buffer);
        if (n > 0) {
            p.inbound.insert(p.inbound.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    for (;;) {
        // One read may bring several frames or part of one. Each pass takes out the bytes up to
        // the first end mark, and an unfinished rest waits for the next call.
        const auto end = std::find(p.inbound.begin(), p.inbound.end(), EOF_MARK);
        // Answering a frame can hang up the port, and the frames behind it then stay unanswered.
        if (end == p.inbound.end() || !p.master.valid()) {
            return;
        }
        const Bytes bytes(p.inbound.begin(), end + 1);
        p.inbound.erase(p.inbound.begin(), end + 1);
        // A frame that cannot be decoded is dropped: no answer, no record and no count towards a
        // fault.
        if (auto msg = unframe(bytes)) {
            answer(p, *msg);
        }
    }
}

void BootSimulator::Impl::answer(Port& p, const Bytes& msg) {
    // Recorded before anything is decided, so silent ports and faulty answers show their requests
    // too.
    p.record.requests.push_back(msg);
    if (!p.bootloader) {
        return;
    }
    // The code is the first two bytes, low byte first: 02 01 is 0x0102. A shorter message counts
    // as code 0.
    const std::uint16_t code =
        msg.size() >= 2 ? static_cast<std::uint16_t>(msg[0] | msg[1] << 8) : 0;
    // Counts the current request too, so nth = 1 hits the first one and nth = 0 hits every one.
    const int count = ++p.seen[code];
    const auto& faults = p.bootloader->faults;
    // The first match in the order of adding wins: an earlier fault with nth = 0 hides later ones
    // for the same code.
    const auto fault = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
        return f.code == code && (f.nth == 0 || f.nth == count);
    });
    if (fault == faults.end()) {
        send(p, normal_answer(p, msg, code));
        return;
    }
    // Apart from `trailing`, these cases skip normal_answer(), so a refused chunk, for example,
    // does not reach the recorded image.
    switch (fault->reply) {
        case Reply::refuse:
            send(p, frame({STATUS_REFUSED}));
            break;
        case Reply::garbage:
            // The default ends with the end mark but has no start mark, so a reader finds the end
            // of a frame that never began.
            send(p, fault->bytes.value_or(Bytes{'G', 'A', 'R', 'B', 'A', 'G', 'E', EOF_MARK}));
            break;
        case Reply::unterminated:
            send(p, fault->bytes.value_or(Bytes{SOF, STATUS_OK}));
            break;
        case Reply::trailing: {
            // The request takes its normal effect and gets its full answer; the extra bytes follow
            // in the same send.
            Bytes out = normal_answer(p, msg, code);
            const Bytes extra = fault->bytes.value_or(Bytes{SOF, STATUS_OK, 0x07, EOF_MARK});
            out.insert(out.end(), extra.begin(), extra.end());
            send(p, out);
            break;
        }
        case Reply::raw:
            send(p, fault->bytes.value_or(Bytes{}));
            break;
        case Reply::silence:
            break;
        case Reply::hang_up:
            // Closing the master is what the program sees as a hang-up. Unlike after unplug(), the
            // port stays listed and keeps its sysfs entries.
            p.master.reset();
            p.record.hung_up = true;
            break;
    }
}

// Besides building the answer it updates the port's record, so call it once per request, and only
// for a port with a bootloader.
Bytes BootSimulator::Impl::normal_answer(Port& p, const Bytes& msg, std::uint16_t code) {
    Bytes ack = frame({STATUS_OK});
    switch (code) {
        case bootlink::MESSAGE_INFO: {
            Bytes response{STATUS_OK};
            const Bytes payload = info_payload(*p.bootloader);
            response.insert(response.end(), payload.begin(), payload.end());
            return frame(response);
        }
        case bootlink::MESSAGE_FW_BEGIN:
            // A new transfer starts from nothing, so the image and the chunk sizes are those of
            // the latest one.
            p.record.image.clear();
            p.record.chunk_sizes.clear();
            return ack;
        case bootlink::MESSAGE_FW_DATA: {
            // The chunk must be exactly as long as its length field says.
            if (msg.size() < 4 ||
                static_cast<std::size_t>(msg[2] | msg[3] << 8) != msg.size() - 4) {
                return frame({STATUS_REFUSED});
            }
            // Four bytes come before the data, two of code and two of length, low byte first:
            // length bytes 00 01 mean 256, in a message of 260 bytes. Chunks are joined in order
            // of arrival.
            p.record.image.insert(p.record.image.end(), msg.begin() + 4, msg.end());
            p.record.chunk_sizes.push_back(msg.size() - 4);
            return ack;
        }
        case bootlink::MESSAGE_FW_END:
            // Everything after the two code bytes is kept as it came, without a check.
            p.record.fw_end_header = Bytes(msg.begin() + 2, msg.end());
            return ack;
        case bootlink::MESSAGE_RESET:
            // Only noted here; the port goes on answering as before.
            p.record.reset = true;
            return ack;
        default:
            return frame({STATUS_REFUSED});
    }
}

void BootSimulator::Impl::send(Port& p, const Bytes& bytes) {
    // The caller holds the mutex throughout, so an answer and injected bytes cannot mix, but other
    // calls wait while a full terminal drains.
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
        // The terminal's buffer is full when write gives EAGAIN. The second of waiting starts anew
        // whenever some bytes have gone through.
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

// Defined here because destroying the pointer needs the complete Impl.
BootSimulator::~BootSimulator() = default;

// Needs no lock: the roots are set in the constructor, before the thread starts, and do not change
// after it.
const platform::SerialRoots& BootSimulator::roots() const {
    return impl_->roots_;
}

std::string BootSimulator::add_bootloader(const BootUnit& boot) {
    fs::path interface;
    std::string name;
    {
        // Released before add_port(), which locks the mutex itself.
        const std::lock_guard lock(impl_->mutex_);
        interface = impl_->new_usb_device(USB_VENDOR_ID, boot.product_id, boot.usb_serial,
                                          boot.usb_product);
        name = "ttyACM" + std::to_string(impl_->next_acm_++);
    }
    const fs::path tty_dir = interface / "tty" / name;
    fs::create_directories(tty_dir);
    link_to(tty_dir / "device", interface);
    link_to(impl_->sys() / "class/tty" / name, tty_dir);
    // An unplug removes the class link and the whole folder of the USB device, with the interface
    // and the tty inside it.
    return impl_->add_port(
        name, {impl_->sys() / "class/tty" / name, interface.parent_path()}, boot,
        UsbIdentity{USB_VENDOR_ID, boot.product_id, boot.usb_serial, boot.usb_product});
}

std::string BootSimulator::add_usb_tty(const UsbTty& tty) {
    fs::path interface;
    std::string name;
    {
        const std::lock_guard lock(impl_->mutex_);
        interface = impl_->new_usb_device(tty.vendor_id, tty.product_id, tty.serial, tty.product);
        // The ttyACM numbers are shared with add_bootloader(), so the names cannot collide.
        name = tty.converter ? "ttyUSB" + std::to_string(impl_->next_usb_serial_++)
                             : "ttyACM" + std::to_string(impl_->next_acm_++);
    }
    fs::path device_dir = interface;
    // A converter has one more level, 1-1:1.0/ttyUSB0/tty/ttyUSB0, and the "usb-serial" subsystem
    // sits on it; otherwise the tty hangs directly under the interface.
    if (tty.converter) {
        device_dir = interface / name;
        fs::create_directories(device_dir);
        link_to(device_dir / "subsystem", impl_->sys() / "bus/usb-serial");
    }
    const fs::path tty_dir = device_dir / "tty" / name;
    fs::create_directories(tty_dir);
    link_to(tty_dir / "device", device_dir);
    link_to(impl_->sys() / "class/tty" / name, tty_dir);
    return impl_->add_port(name, {impl_->sys() / "class/tty" / name, interface.parent_path()},
                           std::nullopt,
                           UsbIdentity{tty.vendor_id, tty.product_id, tty.serial, tty.product});
}

std::string BootSimulator::add_platform_tty() {
    std::string name;
    {
        const std::lock_guard lock(impl_->mutex_);
        name = "ttyS" + std::to_string(impl_->next_uart_++);
    }
    const fs::path uart = impl_->sys() / "devices/platform/serial8250";
    fs::create_directories(uart);
    // The ports of this kind share one folder, and making the link a second time would throw.
    if (!fs::is_symlink(uart / "subsystem")) {
        link_to(uart / "subsystem", impl_->sys() / "bus/platform");
    }
    const fs::path tty_dir = uart / "tty" / name;
    fs::create_directories(tty_dir);
    link_to(tty_dir / "device", uart);
    link_to(impl_->sys() / "class/tty" / name, tty_dir);
    // Lists just this port's own tty folder, so unplugging it leaves the shared folder to the
    // others.
    return impl_->add_port(name, {impl_->sys() / "class/tty" / name, tty_dir}, std::nullopt,
                           std::nullopt);
}

// Makes a sysfs entry alone, with no "device" link, terminal or node. It does not enter ports_, so
// listed_ports() and devices() leave it out and the calls that take a device throw for it.
void BootSimulator::add_virtual_tty(const std::string& name) {
    const fs::path tty_dir = impl_->sys() / "devices/virtual/tty" / name;
    fs::create_directories(tty_dir);
    link_to(impl_->sys() / "class/tty" / name, tty_dir);
}

void BootSimulator::add_fault(const std::string& device, const Fault& fault) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    if (!p.bootloader) {
        throw std::invalid_argument("boot simulator: " + device + " is not a bootloader");
    }
    // Earlier requests count too: after two with this code, nth = 3 hits the next one.
    p.bootloader->faults.push_back(fault);
}

void BootSimulator::set_openable(const std::string& device, bool openable) {
    const std::lock_guard lock(impl_->mutex_);
    const auto& p = impl_->port(device);
    const fs::path node(p.device);
    // Removed first because create_symlink does not replace an existing link. A program that
    // already has the port open keeps it.
    fs::remove(node);
    fs::create_symlink(openable ? fs::path(p.slave_path) : impl_->root_ / "dev/.absent" / p.name,
                       node);
}

void BootSimulator::unplug(const std::string& device) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    std::error_code ignored;
    // The entries and the node go before the master closes, so that a program that notices the
    // hang-up looks for the port after its removal. A link is removed without touching its target.
    for (const auto& entry : p.sysfs_entries) {
        fs::remove_all(entry, ignored);
    }
    fs::remove(fs::path(p.device), ignored);
    p.master.reset();
    p.record.hung_up = true;
    p.listed = false;
    // The thread may still be polling the closed descriptor; this makes it build its list without
    // it.
    impl_->wake();
}

void BootSimulator::inject(const std::string& device, const Bytes& bytes) {
    const std::lock_guard lock(impl_->mutex_);
    auto& p = impl_->port(device);
    // The bytes go out as given, without framing; after a hang-up the call does nothing.
    if (p.master.valid()) {
        Impl::send(p, bytes);
    }
}

std::size_t BootSimulator::queued_input(const std::string& device, double seconds) const {
    int slave = -1;
    {
        // The server writes every answer while it holds the lock: once we hold it, none is
        // half written.
        const std::lock_guard lock(impl_->mutex_);
        // Usable after the lock is released, because the slave stays open until the simulator is
        // destroyed.
        slave = impl_->port(device).slave.get();
    }
    pollfd waiting{slave, POLLIN, 0};
    // Waits for the first byte only, in whole milliseconds: 0.25 gives 250, while 0.0005 is cut to
    // 0 and returns at once.
    if (::poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return 0;
    }
    int count = 0;
    if (::ioctl(slave, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

PortRecord BootSimulator::record(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    // Returns a copy made under the lock, which later requests do not change.
    return impl_->port(device).record;
}

std::vector<ListedPort> BootSimulator::listed_ports() const {
    const std::lock_guard lock(impl_->mutex_);
    std::vector<ListedPort> listed;
    for (const auto& [device, p] : impl_->ports_) {
        if (!p->listed) {
            continue;
        }
        std::error_code error;
        // Gives the slave's path, or the missing path in dev/.absent after set_openable(false); an
        // unreadable link gives an empty string.
        const fs::path node = fs::read_symlink(device, error);
        listed.push_back({device, error ? std::string() : node.string(), p->usb});
    }
    return listed;
}

// Unplugged ports are included, in the order of their paths as text, where "ttyACM10" comes before
// "ttyACM2".
std::vector<std::string> BootSimulator::devices() const {
    const std::lock_guard lock(impl_->mutex_);
    std::vector<std::string> names;
    for (const auto& [device, p] : impl_->ports_) {
        names.push_back(device);
    }
    return names;
}

bool BootSimulator::exclusive(const std::string& device) const {
    const std::lock_guard lock(impl_->mutex_);
    int flag = 0;
    // The exclusive flag belongs to the terminal, not to one descriptor, so the slave held here
    // shows what the program set through its own.
    if (::ioctl(impl_->port(device).slave.get(), TIOCGEXCL, &flag) != 0) {
        return false;
    }
    return flag != 0;
}

}  // namespace sim
