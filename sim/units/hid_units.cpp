/*
 * Stands in for hidapi and for the firmware behind it. Static wrappers in a C table pass the
 * library calls to the active simulator, which logs them and works on its list of attached units.
 * A path from hid_enumerate is turned into a handle by hid_open_path; a feature report sent on
 * that handle reaches answer(), which leaves a reply under its report ID for
 * hid_get_feature_report to fetch, and then act(), which carries out reboot commands and tells the
 * on_command hook. Unit indexes tie handles, logged calls and commands together, so an unplugged
 * unit keeps its entry.
 */
#include "hid_units.hpp"

#include <algorithm>
#include <cstring>

// hidapi leaves its device type opaque; the simulated library completes it with what a handle
// needs to find its interface again.
struct hid_device_ {
    // Still right after the unit is unplugged, as unplug() clears a flag and keeps the entry.
    std::size_t unit;
    std::size_t interface;
    std::string path;
    // A closed handle stays in handles_ with this cleared, so usable() can still look at it when
    // the program uses it after closing it.
    bool open = true;
    std::wstring error;
};

namespace sim {
namespace {

constexpr std::uint16_t VENDOR_ID = 0x4B7C;
constexpr std::uint16_t VENDOR_USAGE_PAGE_MIN = 0xFF00;

constexpr std::size_t REPLY_LEN = 65;  // report ID and 64 bytes
constexpr std::size_t REPLY_HEADER_LEN = 3;
// 65 - 3 = 62 bytes; reply_bytes() cuts a longer payload to this.
constexpr std::size_t MAX_PAYLOAD_LEN = REPLY_LEN - REPLY_HEADER_LEN;
constexpr std::uint8_t UNWRITTEN_BYTE = 0xFF;
constexpr std::size_t UNWRITTEN_FIELD_LEN = 16;

constexpr std::uint8_t OP_STR_ATTRIBUTE = 0xAE;
constexpr std::uint8_t OP_ATTRIBUTE_VALUES = 0x83;
// A dongle whose release number is not 2 takes its own queries on report 1 too, where the two
// opcodes above already mean its Dravik, so it needs opcodes of its own. A release 2 dongle uses
// the same opcodes as a Dravik, but on report 2.
constexpr std::uint8_t OP_DONGLE_V1_STR_ATTRIBUTE = 0xA4;
constexpr std::uint8_t OP_DONGLE_V1_ATTRIBUTE_VALUES = 0xA6;
constexpr std::uint8_t OP_REBOOT_TO_BL = 0x90;
constexpr std::uint8_t OP_REBOOT = 0x95;
constexpr std::uint8_t ATTRIBUTE_SERIAL_NUMBER = 1;

constexpr std::uint8_t TAG_PRODUCT_ID = 1;
constexpr std::uint8_t TAG_BUILD_TIMESTAMP = 4;
constexpr std::uint8_t TAG_HW_ID = 9;
constexpr std::uint8_t TAG_BOOT_BUILD_TIMESTAMP = 10;
constexpr std::uint8_t GARBAGE_BYTE = 0xEE;

// process-wide: the C table has no context argument
HidSimulator* active_simulator =
    nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

bool is_dravik_pid(std::uint16_t product_id) {
    // Units with another product ID are treated as dongles throughout.
    return product_id == PID_DRAVIK_USB || product_id == PID_DRAVIK_BLE;
}

// A dongle passes the Dravik queries and commands of report 1 to the Dravik on its radio link.
// Only a dongle of the report-ID-2 protocol tells its own reboot into the bootloader (report 2)
// from that of its Dravik (report 1); any other dongle takes report 1 for itself.
bool over_radio_link(const HidUnit& unit, std::uint8_t report_id, std::uint8_t opcode) {
    // True says where the request goes, not that a Dravik is there to take it: callers check
    // `linked` themselves. Report 1 with OP_REBOOT_TO_BL goes to the Dravik on a release 2 dongle,
    // but is the dongle's own on one of release 1.
    if (is_dravik_pid(unit.product_id) || report_id != 1) {
        return false;
    }
    return opcode == OP_STR_ATTRIBUTE || opcode == OP_ATTRIBUTE_VALUES || opcode == OP_REBOOT ||
           (opcode == OP_REBOOT_TO_BL && unit.release_number == 2);
}

// The product ID comes separately from the identity because a Dravik behind a dongle reports its
// USB product ID, not that of the dongle. The four records take 4 * 5 = 20 bytes, well within a
// reply.
Bytes identity_attributes(std::uint8_t report_id, std::uint8_t opcode, std::uint16_t product_id,
                          const DravikIdentity& identity) {
    // The firmware reports more than the updater reads; the extra records are passed over.
    return attribute_values_reply(report_id, opcode,
                                  {{TAG_PRODUCT_ID, product_id},
                                   {TAG_HW_ID, identity.hw_id},
                                   {TAG_BUILD_TIMESTAMP, identity.build_timestamp},
                                   {TAG_BOOT_BUILD_TIMESTAMP, 0x5F000000}});
}

// No value makes str_attribute_reply() send an unwritten field, so an unknown attribute reads just
// like a serial that was never written.
std::optional<std::string> attribute_text(const DravikIdentity& identity,
                                          std::uint8_t attribute_number) {
    // The serial number is the only string attribute this firmware has ever written.
    return attribute_number == ATTRIBUTE_SERIAL_NUMBER ? identity.serial : std::nullopt;
}

}  // namespace

HidUnit dravik(std::uint16_t product_id, std::optional<std::string> serial, std::uint32_t hw_id,
               std::uint32_t build_timestamp) {
    HidUnit unit;
    unit.product_id = product_id;
    unit.own = DravikIdentity{std::move(serial), hw_id, build_timestamp};
    return unit;
}

HidUnit dongle(std::uint16_t product_id, std::uint16_t release_number,
               std::optional<std::string> serial, std::uint32_t hw_id,
               std::uint32_t build_timestamp) {
    HidUnit unit = dravik(product_id, std::move(serial), hw_id, build_timestamp);
    // Selects the protocol variant: with 2 the dongle answers its own queries on report 2,
    // otherwise on report 1.
    unit.release_number = release_number;
    return unit;
}

Bytes reply_bytes(std::uint8_t report_id, std::uint8_t opcode, ByteView payload) {
    // The reply keeps its full 65 bytes whatever the payload: 20 bytes give a length byte of 20,
    // data in bytes 3 to 22 and zeros after them. A longer payload is cut and the length byte says
    // 62.
    const std::size_t length = std::min(payload.size(), MAX_PAYLOAD_LEN);
    Bytes reply(REPLY_LEN, 0);
    reply[0] = report_id;
    reply[1] = opcode;
    reply[2] = static_cast<std::uint8_t>(length);
    std::copy_n(payload.begin(), length, reply.begin() + REPLY_HEADER_LEN);
    return reply;
}

// The payload is the attribute number, then the text with a closing zero, or 16 bytes of 0xFF if
// there is no text. "AB" gives a length of 4 and an unwritten attribute 17; an empty text is not
// the same as none, as it gives a length of 2.
Bytes str_attribute_reply(std::uint8_t report_id, std::uint8_t opcode,
                          std::uint8_t attribute_number, const std::optional<std::string>& text) {
    Bytes payload{attribute_number};
    if (text) {
        payload.insert(payload.end(), text->begin(), text->end());
        payload.push_back(0);
    } else {
        payload.insert(payload.end(), UNWRITTEN_FIELD_LEN, UNWRITTEN_BYTE);
    }
    return reply_bytes(report_id, opcode, payload);
}

// Each record is a tag and four value bytes, lowest first: 0x5F000000 goes out as 00 00 00 5F.
// Twelve records fill 60 of the 62 payload bytes; a thirteenth would be cut off in reply_bytes().
Bytes attribute_values_reply(std::uint8_t report_id, std::uint8_t opcode,
                             const std::vector<std::pair<std::uint8_t, std::uint32_t>>& records) {
    Bytes payload;
    for (const auto& [tag, value] : records) {
        payload.push_back(tag);
        for (unsigned shift = 0; shift < 32; shift += 8) {
            payload.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return reply_bytes(report_id, opcode, payload);
}

// ---------------------------------------------------------------------------------------------
// The C table

namespace {

// The C calls, each reaching the active simulator; with none active, what a library that has
// nothing to offer answers.
struct SimulatedCalls {
    static int init() { return active_simulator != nullptr ? active_simulator->hid_init() : -1; }
    static int exit() { return active_simulator != nullptr ? active_simulator->hid_exit() : -1; }
    static hid_device_info* enumerate(unsigned short vendor_id, unsigned short product_id) {
        return active_simulator != nullptr ? active_simulator->hid_enumerate(vendor_id, product_id)
                                           : nullptr;
    }
    static void free_enumeration(hid_device_info* devs) {
        if (active_simulator != nullptr) {
            active_simulator->hid_free_enumeration(devs);
        }
    }
    static hid_device* open_path(const char* path) {
        return active_simulator != nullptr ? active_simulator->hid_open_path(path) : nullptr;
    }
    static int send_feature_report(hid_device* dev, const unsigned char* data, std::size_t length) {
        return active_simulator != nullptr
                   ? active_simulator->hid_send_feature_report(dev, data, length)
                   : -1;
    }
    static int get_feature_report(hid_device* dev, unsigned char* data, std::size_t length) {
        return active_simulator != nullptr
                   ? active_simulator->hid_get_feature_report(dev, data, length)
                   : -1;
    }
    static const wchar_t* error(hid_device* dev) {
        return active_simulator != nullptr ? active_simulator->hid_error(dev) : nullptr;
    }
    static void close(hid_device* dev) {
        if (active_simulator != nullptr) {
            active_simulator->hid_close(dev);
        }
    }
};

}  // namespace

const hidlink::HidApi& HidSimulator::api() {
    // One table can serve successive simulators, because its functions look up the active one at
    // the time of the call.
    static const hidlink::HidApi table = hidlink::table_of<SimulatedCalls>();
    return table;
}

hidlink::HidLibrary HidSimulator::library() {
    return {api(), active_simulator != nullptr ? active_simulator->library_version
                                               : hidlink::HEADER_HID_VERSION};
}

HidSimulator::HidSimulator(std::vector<HidUnit> units)
    : previous_active_(active_simulator), table_scope_(api()) {
    // Simulators nest: the newest takes the calls and the destructor hands them back to the one
    // before. They must therefore end in the reverse order of their making, or the active pointer
    // would be set to one that is gone. A handle must be closed while its own simulator is active,
    // since another would not know it.
    active_simulator = this;
    for (HidUnit& unit : units) {
        attach(std::move(unit));
    }
}

HidSimulator::~HidSimulator() {
    active_simulator = previous_active_;
}

std::size_t HidSimulator::attach(HidUnit unit) {
    AttachedUnit attached{std::move(unit), true, next_bus_serial_++, {}, 0, false};
    // One state per usage page, so an interface number indexes both lists.
    attached.interfaces.resize(attached.unit.usage_pages.size());
    units_.push_back(std::move(attached));
    // Units are appended, so earlier indexes stay as they are; a unit that comes back through here
    // gets a new index.
    return units_.size() - 1;
}

void HidSimulator::unplug(std::size_t index) {
    // The entry stays for the sake of open handles and logged calls, which refer to it by index.
    units_.at(index).attached = false;
}

std::string HidSimulator::path_of(std::size_t index, std::size_t interface) const {
    const HidUnit& unit = units_.at(index).unit;
    // With a known USB place the path looks like 1-1.4.2:1.0, and a unit put back in the same
    // place has the same path as the one that left. Otherwise the path carries the serial on the
    // bus, which differs for each attach, so an old path does not lead to a later unit.
    if (unit.usb_path && !unit.listed_without_place) {
        return *unit.usb_path + ":1." + std::to_string(interface);
    }
    return "sim-hid/" + std::to_string(units_.at(index).serial_on_bus) + "/" +
           std::to_string(interface);
}

std::vector<Bytes> HidSimulator::sent_to(const std::string& path) const {
    std::vector<Bytes> sent;
    for (const HidCall& call : calls_) {
        // Failed sends are included, as they are logged too. Units that held the same path one
        // after another are not told apart.
        if (call.kind == HidCallKind::Send && call.path == path) {
            sent.push_back(call.data);
        }
    }
    return sent;
}

std::vector<std::uint16_t> HidSimulator::enumerated_product_ids() const {
    std::vector<std::uint16_t> ids;
    for (const HidCall& call : calls_) {
        if (call.kind == HidCallKind::Enumerate) {
            ids.push_back(call.product_id);
        }
    }
    return ids;
}

std::size_t HidSimulator::count(HidCallKind kind) const {
    // Calls that failed count as well, such as an open that found no unit; calls refused by
    // usable() were not logged and do not.
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [kind](const HidCall& call) { return call.kind == kind; }));
}

std::size_t HidSimulator::open_handles() const {
    return static_cast<std::size_t>(
        std::count_if(handles_.begin(), handles_.end(),
                      [](const std::unique_ptr<hid_device>& handle) { return handle->open; }));
}

// ---------------------------------------------------------------------------------------------
// The library calls

int HidSimulator::hid_init() {
    calls_.push_back({HidCallKind::Init, {}, 0, {}, 0});
    return 0;
}

int HidSimulator::hid_exit() {
    calls_.push_back({HidCallKind::Exit, {}, 0, {}, 0});
    return 0;
}

hid_device_info* HidSimulator::hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    auto listing = std::make_unique<HidListing>();
    for (std::size_t u = 0; u < units_.size(); ++u) {
        const AttachedUnit& attached = units_[u];
        // Both IDs must match exactly; a zero does not stand for any ID here.
        if (!attached.attached || vendor_id != VENDOR_ID ||
            attached.unit.product_id != product_id) {
            continue;
        }
        for (std::size_t i = 0; i < attached.unit.usage_pages.size(); ++i) {
            std::string& path = listing->paths.emplace_back(path_of(u, i));
            // Zeroed, so the serial, manufacturer and product texts stay null; a program learns
            // the serial by asking the unit.
            hid_device_info info{};
            info.path = path.data();
            info.vendor_id = VENDOR_ID;
            info.product_id = product_id;
            info.release_number = attached.unit.release_number;
            info.usage_page = attached.unit.usage_pages[i];
            info.interface_number = static_cast<int>(i);
            info.bus_type = HID_API_BUS_USB;
            listing->infos.push_back(info);
        }
    }
    // Logged first, because the entry count must be read before the listing is moved away.
    calls_.push_back(
        {HidCallKind::Enumerate, {}, product_id, {}, static_cast<int>(listing->infos.size())});
    return enumerations_.keep(std::move(listing), library_version < hidlink::BUS_TYPE_SINCE);
}

void HidSimulator::hid_free_enumeration(hid_device_info* devs) {
    calls_.push_back({HidCallKind::FreeEnumeration, {}, 0, {}, 0});
    // Freeing null is allowed, as an empty enumeration hands out null.
    if (devs != nullptr && !enumerations_.release(devs)) {
        ++contract_violations_;  // not a list we handed out, or freed twice
    }
}

hid_device* HidSimulator::hid_open_path(const char* path) {
    const std::string wanted = path != nullptr ? path : "";
    for (std::size_t u = 0; u < units_.size(); ++u) {
        for (std::size_t i = 0; i < units_[u].unit.usage_pages.size(); ++i) {
            if (path_of(u, i) != wanted) {
                continue;
            }
            // The break leaves this unit but not the search: an unplugged unit may share its path
            // with one plugged into the same place later, and that one must still be found.
            if (!units_[u].attached || units_[u].unit.faults.refuse_open) {
                break;
            }
            calls_.push_back({HidCallKind::Open, wanted, 0, {}, 1});
            // Held by pointer, so the address given to the program stays valid when handles_
            // grows.
            handles_.push_back(std::make_unique<hid_device>(hid_device{u, i, wanted, true, {}}));
            return handles_.back().get();
        }
    }
    calls_.push_back({HidCallKind::Open, wanted, 0, {}, 0});
    // There is no handle to carry the text, so it is read with hid_error(nullptr).
    global_error_ = L"hid_open_path: device not found or access denied";
    return nullptr;
}

bool HidSimulator::usable(const hid_device* dev) {
    // The pointer is compared by address and followed once it is known to be ours. Null matches no
    // handle and so counts as a violation, like a foreign or closed one.
    const bool ours = std::any_of(handles_.begin(), handles_.end(),
                                  [dev](const auto& handle) { return handle.get() == dev; });
    if (!ours || !dev->open) {
        ++contract_violations_;
        return false;
    }
    return true;
}

int HidSimulator::fail(hid_device* dev, const wchar_t* text) {
    dev->error = text;
    return -1;
}

int HidSimulator::hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                          std::size_t length) {
    if (!usable(dev)) {
        return -1;
    }
    const Bytes block(data, data + length);
    const std::size_t unit_index = dev->unit;
    const std::size_t interface = dev->interface;
    int result = static_cast<int>(length);
    AttachedUnit& target = units_[unit_index];
    const int pulled_at = target.unit.faults.unplugged_at_send;
    // The send that reaches the count is itself lost: with 3, two sends go through and the third
    // finds the unit gone. Zero turns this off, and sends are not counted then.
    if (target.attached && pulled_at > 0 && ++target.sends == pulled_at) {
        unplug(unit_index);
        target.pulled = true;
    }
    if (!target.attached) {
        result = fail(dev, L"send_feature_report: device disconnected");
    } else if (target.unit.faults.fail_sends) {
        result = fail(dev, L"send_feature_report: broken pipe");
    }
    // Logged before answer(), so that a hook looking at the log finds the request that set it off,
    // and the radio link is judged before that request changes anything. A block under two bytes
    // has no opcode to judge.
    calls_.push_back({HidCallKind::Send, dev->path, 0, block, result, unit_index,
                      block.size() >= 2 && over_radio_link(target.unit, block[0], block[1])});
    if (result >= 0) {
        answer(unit_index, interface, block);
    }
    return result;
}

int HidSimulator::hid_get_feature_report(hid_device* dev, unsigned char* data, std::size_t length) {
    if (!usable(dev)) {
        return -1;
    }
    // Copied before the read, as the reply overwrites the buffer: the log keeps what the program
    // asked with, the report ID in its first byte.
    HidCall call{HidCallKind::Get, dev->path, 0, Bytes(data, data + length), -1};
    AttachedUnit& attached = units_[dev->unit];
    InterfaceState& state = attached.interfaces[dev->interface];
    // A buffer of length zero names no report ID and ends as "no report ready".
    const auto ready = length > 0 ? state.ready.find(data[0]) : state.ready.end();
    if (!attached.attached) {
        call.result = fail(dev, L"get_feature_report: device disconnected");
    } else if (ready == state.ready.end()) {
        call.result = fail(dev, L"get_feature_report: no report ready");
    } else if (state.reads_to_fail > 0) {
        // Counts down once a reply is waiting: with failing_reads at 2, two reads fail and the
        // third delivers.
        --state.reads_to_fail;
        call.result = fail(dev, L"get_feature_report: resource temporarily unavailable");
    } else {
        // The reply is not used up by reading; it can be read again until a new request with the
        // same report ID arrives. A short buffer gets just the beginning.
        const std::size_t count = std::min(length, ready->second.size());
        std::memcpy(data, ready->second.data(), count);
        call.result = static_cast<int>(count);
    }
    const int result = call.result;
    calls_.push_back(std::move(call));
    return result;
}

const wchar_t* HidSimulator::hid_error(hid_device* dev) {
    if (dev == nullptr) {
        return global_error_.c_str();
    }
    // The pointer leads into the handle's own string and holds until the next failure on that
    // handle. A success does not clear the text.
    return dev->error.c_str();
}

void HidSimulator::hid_close(hid_device* dev) {
    if (!usable(dev)) {
        return;
    }
    // The handle is marked, not freed, so closing it twice is caught by usable().
    dev->open = false;
    calls_.push_back({HidCallKind::Close, dev->path, 0, {}, 0});
}

// ---------------------------------------------------------------------------------------------
// The firmware

void HidSimulator::answer(std::size_t unit_index, std::size_t interface, ByteView request) {
    AttachedUnit& attached = units_[unit_index];
    const HidUnit& unit = attached.unit;
    InterfaceState& state = attached.interfaces[interface];
    // A request dropped here has still been sent successfully, but it leaves no reply and act() is
    // not reached either, so a silent unit ignores reboots as well.
    if (request.size() < 2 || unit.usage_pages[interface] < VENDOR_USAGE_PAGE_MIN ||
        unit.faults.silent) {
        return;
    }
    const std::uint8_t report_id = request[0];
    const std::uint8_t opcode = request[1];
    // A request too short to name an attribute asks for number 0, which is answered as unwritten.
    const std::uint8_t attribute_number = request.size() > 3 ? request[3] : 0;
    // A new request replaces whatever the previous one left to read.
    state.ready.erase(report_id);
    // The count belongs to the interface, not to one report ID, and starts afresh with each
    // request that gets this far.
    state.reads_to_fail = unit.faults.failing_reads;

    std::optional<Bytes> reply;
    // Garbage comes before scripted replies, and those before the firmware's own. The opcode is
    // inverted so that it cannot match the request: 0x83 comes back as 0x7C.
    if (unit.faults.garbage) {
        reply = reply_bytes(report_id, static_cast<std::uint8_t>(~opcode),
                            Bytes(MAX_PAYLOAD_LEN, GARBAGE_BYTE));
        reply->at(2) = UNWRITTEN_BYTE;  // a length beyond anything a reply can hold
    } else if (const auto scripted = unit.scripted_replies.find({report_id, opcode});
               scripted != unit.scripted_replies.end()) {
        reply = scripted->second;
    } else {
        reply = firmware_reply(unit_index, report_id, opcode, attribute_number);
    }
    // Without a reply nothing is stored, and the next read of this report ID fails with "no report
    // ready".
    if (reply) {
        state.ready[report_id] = std::move(*reply);
    }
    // Runs whatever the reply was: a unit that answers garbage or from a script still obeys a
    // reboot.
    act(unit_index, report_id, opcode);
}

std::optional<Bytes> HidSimulator::firmware_reply(std::size_t unit_index, std::uint8_t report_id,
                                                  std::uint8_t opcode,
                                                  std::uint8_t attribute_number) {
    const HidUnit& unit = units_[unit_index].unit;
    if (is_dravik_pid(unit.product_id)) {
        if (report_id == 1 && opcode == OP_STR_ATTRIBUTE) {
            return str_attribute_reply(report_id, opcode, attribute_number,
                                       attribute_text(unit.own, attribute_number));
        }
        if (report_id == 1 && opcode == OP_ATTRIBUTE_VALUES) {
            return identity_attributes(report_id, opcode, unit.product_id, unit.own);
        }
        return std::nullopt;
    }
    // A dongle: its own queries by its protocol variant, and the Dravik queries passed over
    // the radio link.
    const bool v2 = unit.release_number == 2;
    // A release 2 dongle answers for itself on report 2 with 0xAE and 0x83, others on report 1
    // with 0xA4 and 0xA6. So report 1 with 0xAE or 0x83 falls through to the Dravik's queries
    // below in both variants.
    const std::uint8_t own_report = v2 ? 2 : 1;
    const std::uint8_t own_str_op = v2 ? OP_STR_ATTRIBUTE : OP_DONGLE_V1_STR_ATTRIBUTE;
    const std::uint8_t own_values_op = v2 ? OP_ATTRIBUTE_VALUES : OP_DONGLE_V1_ATTRIBUTE_VALUES;
    if (report_id == own_report && opcode == own_str_op) {
        return str_attribute_reply(report_id, opcode, attribute_number,
                                   attribute_text(unit.own, attribute_number));
    }
    if (report_id == own_report && opcode == own_values_op) {
        return identity_attributes(report_id, opcode, unit.product_id, unit.own);
    }
    if (report_id == 1 && (opcode == OP_STR_ATTRIBUTE || opcode == OP_ATTRIBUTE_VALUES)) {
        // Here no reply is ready and the read fails, whereas a dongle with an empty radio link
        // gives a well-formed reply of length 0.
        if (unit.faults.fail_dravik_queries) {
            return std::nullopt;
        }
        if (!unit.linked) {
            return reply_bytes(report_id, opcode, {});  // nothing on the radio link answers
        }
        if (opcode == OP_STR_ATTRIBUTE) {
            return str_attribute_reply(report_id, opcode, attribute_number,
                                       attribute_text(*unit.linked, attribute_number));
        }
        return identity_attributes(report_id, opcode, PID_DRAVIK_USB, *unit.linked);
    }
    return std::nullopt;
}

void HidSimulator::act(std::size_t unit_index, std::uint8_t report_id, std::uint8_t opcode) {
    AttachedUnit& attached = units_[unit_index];
    HidUnit& unit = attached.unit;
    std::optional<UnitCommand> command;
    const bool is_dongle = !is_dravik_pid(unit.product_id);
    if (opcode == OP_REBOOT_TO_BL) {
        // The send stays in the call log, but no command is recorded and the hook is not called.
        if (unit.faults.loses_reboot_to_bl) {
            return;
        }
        const bool v2_dongle = is_dongle && unit.release_number == 2;
        const bool to_linked = over_radio_link(unit, report_id, opcode);
        const std::uint8_t own_report = v2_dongle ? 2 : 1;
        // On a release 2 dongle, report 2 is its own reboot, report 1 that of its Dravik, ignored
        // if none is linked, and another report is ignored. A Dravik or other dongle obeys report
        // 1 alone.
        if ((!to_linked && report_id != own_report) || (to_linked && !unit.linked)) {
            return;
        }
        command = UnitCommand{unit_index, to_linked, RebootKind::ToBootloader};
    } else if (opcode == OP_REBOOT && report_id == 1) {
        // A dongle of either variant passes this on to its Dravik, so it does not restart itself
        // this way; a Dravik addressed directly restarts itself.
        const bool to_linked = over_radio_link(unit, report_id, opcode);
        if (to_linked && !unit.linked) {
            return;
        }
        command = UnitCommand{unit_index, to_linked, RebootKind::Restart};
    }
    if (!command) {
        return;
    }
    commands_.push_back(*command);
    // The hook sees the unit as it was when the command arrived (a bootloader takes its serial).
    if (on_command) {
        // The hook may change units_, for instance by attaching a unit, so the code after it looks
        // the unit up again by index instead of using the references taken above.
        on_command(*command);
    }
    // A plain restart changes nothing here: the unit stays attached, and the command is just
    // recorded and reported.
    if (command->kind == RebootKind::ToBootloader) {
        if (command->to_linked_dravik) {
            units_[unit_index].unit.linked.reset();  // the Dravik leaves the link
        } else {
            units_[unit_index].attached = false;  // the unit leaves the bus as a HID device
        }
    }
}

}  // namespace sim
