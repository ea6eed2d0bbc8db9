#pragma once
// Simulated running units and dongles behind the hidapi C API. A HidSimulator holds the attached
// units, answers feature reports the way their firmware does, records every call it receives,
// and takes fault knobs. While it lives it is the process's HID library.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hid_listing.hpp"
#include "hidlink/hidapi_table.hpp"
#include "platform/bytes.hpp"

namespace sim {

// A running Dravik as its firmware describes itself.
struct DravikIdentity {
    std::optional<std::string> serial;  // no value: the attribute was never written
    std::uint32_t hw_id = 66;
    std::uint32_t build_timestamp = 0;
};

struct HidFaults {
    bool refuse_open = false;  // hid_open_path gives no handle
    bool fail_sends = false;   // every hid_send_feature_report returns -1
    int failing_reads = 0;     // reads that fail after each request before its reply is ready
    bool silent = false;       // requests are taken but never answered
    bool garbage = false;      // every request is answered with bytes of no meaning
    // The unit's Dravik serial query fails: a dongle whose radio link is down answers it so.
    bool fail_dravik_queries = false;
    // Commands into the bootloader are taken and lost on the way: the unit keeps running.
    bool loses_reboot_to_bl = false;
    // The cable is pulled at the unit's nth request (0: never): that send fails as it does on a
    // device that has gone, and the unit leaves the bus before its firmware sees the request.
    int unplugged_at_send = 0;
};

// The product IDs of the simulated devices. The simulation keeps its own, apart from the
// program's table of unit kinds, so that it checks the program rather than echoes it.
inline constexpr std::uint16_t PID_DRAVIK_USB = 0x1302;
inline constexpr std::uint16_t PID_DRAVIK_BLE = 0x1303;
inline constexpr std::uint16_t PID_SOLMERE = 0x1304;
inline constexpr std::uint16_t PID_WISPEN = 0x1305;

// One attached device: a Dravik over USB (0x1302) or Bluetooth LE (0x1303), or a Solmere (0x1304)
// or Wispen (0x1305) dongle. A Dravik's own identity is `own`; a dongle's is `own` as well, and
// the Dravik on its radio link, if any, is `linked`.
struct HidUnit {
    std::uint16_t product_id = 0x1302;
    std::uint16_t release_number = 0x0100;
    DravikIdentity own;
    std::optional<DravikIdentity> linked;
    // One HID interface per entry, in enumeration order; only the vendor-defined ones answer.
    std::vector<std::uint16_t> usage_pages = {0xFF00};
    HidFaults faults;
    // Exact replies for (report ID, opcode), in place of what the firmware would answer.
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> scripted_replies;
    // Where it is plugged in, as a USB port path ("1-1.4.2"): its interfaces are then listed as
    // the USB library names them ("1-1.4.2:1.0"). No value: listed as "sim-hid/N/I", at no place
    // that can be read.
    std::optional<std::string> usb_path;
    // Listed as "sim-hid/N/I" wherever it is plugged in: a host whose HID paths give no place.
    bool listed_without_place = false;
};

// A Dravik over USB (0x1302) or Bluetooth LE (0x1303).
HidUnit dravik(std::uint16_t product_id, std::optional<std::string> serial, std::uint32_t hw_id,
               std::uint32_t build_timestamp);
// A Solmere (0x1304) or Wispen (0x1305) dongle with its USB release number.
HidUnit dongle(std::uint16_t product_id, std::uint16_t release_number,
               std::optional<std::string> serial, std::uint32_t hw_id,
               std::uint32_t build_timestamp);

// Replies as the firmware lays them out: report ID, opcode, payload length, payload, zero fill
// to 65 bytes. The payload is cut at 62 bytes, the most that a reply holds.
Bytes reply_bytes(std::uint8_t report_id, std::uint8_t opcode, ByteView payload);
// A string attribute: its number, then the text and a zero byte; no value gives an unwritten
// attribute (0xFF bytes).
Bytes str_attribute_reply(std::uint8_t report_id, std::uint8_t opcode,
                          std::uint8_t attribute_number, const std::optional<std::string>& text);
// Tagged 32-bit values, five bytes each, least significant byte first.
Bytes attribute_values_reply(std::uint8_t report_id, std::uint8_t opcode,
                             const std::vector<std::pair<std::uint8_t, std::uint32_t>>& records);

enum class HidCallKind { Init, Exit, Enumerate, FreeEnumeration, Open, Send, Get, Close };

// One call that the simulated library received.
struct HidCall {
    HidCallKind kind;
    std::string path;          // Open, Send, Get, Close: the interface
    std::uint16_t product_id;  // Enumerate: the product ID asked for
    Bytes data;                // Send: the block; Get: the buffer as the caller handed it
    int result;                // what the call returned (Open: 1 for a handle, 0 for none)
    // Send: the unit whose interface took it, and whether its firmware passed it on over its
    // radio link, to the Dravik linked to the dongle.
    std::size_t unit = 0;
    bool to_linked = false;
};

enum class RebootKind { ToBootloader, Restart };

// A command that reached a unit's firmware: the unit itself, or the Dravik linked to a dongle.
struct UnitCommand {
    std::size_t unit;
    bool to_linked_dravik;
    RebootKind kind;
    bool operator==(const UnitCommand&) const = default;
};

class HidSimulator {
public:
    // Makes this simulator the process's HID library, and hidlink's table, until it is destroyed.
    explicit HidSimulator(std::vector<HidUnit> units = {});
    ~HidSimulator();
    HidSimulator(const HidSimulator&) = delete;
    HidSimulator& operator=(const HidSimulator&) = delete;

    // The hidapi table whose functions reach the active simulator.
    static const hidlink::HidApi& api();
    // For the entry function's library loader: the table, with the active simulator's version.
    static hidlink::HidLibrary library();

    // The version that the simulated library reports. Before bus_type was added, its device
    // lists are blocks of the older, shorter structure, as such a library hands them out.
    hidlink::HidVersion library_version = hidlink::HEADER_HID_VERSION;

    std::size_t attach(HidUnit unit);
    // Every unit ever attached, unplugged ones too: indices run below this.
    [[nodiscard]] std::size_t size() const { return units_.size(); }
    HidUnit& unit(std::size_t index) { return units_.at(index).unit; }
    // The unit leaves the bus: it is no longer listed, and its open handles fail.
    void unplug(std::size_t index);
    [[nodiscard]] bool attached(std::size_t index) const { return units_.at(index).attached; }
    // Whether the unit left the bus because its cable was pulled (HidFaults::unplugged_at_send).
    [[nodiscard]] bool pulled(std::size_t index) const { return units_.at(index).pulled; }

    // The path by which hidapi lists one interface of a unit.
    [[nodiscard]] std::string path_of(std::size_t index, std::size_t interface = 0) const;

    [[nodiscard]] const std::vector<HidCall>& calls() const { return calls_; }
    // The blocks sent to one interface, in order.
    [[nodiscard]] std::vector<Bytes> sent_to(const std::string& path) const;
    [[nodiscard]] std::vector<std::uint16_t> enumerated_product_ids() const;
    [[nodiscard]] std::size_t count(HidCallKind kind) const;
    // Handles handed out and not closed yet.
    [[nodiscard]] std::size_t open_handles() const;
    [[nodiscard]] std::size_t unfreed_enumerations() const { return enumerations_.size(); }
    // Calls that broke the library's contract: a handle closed twice or used after its close.
    [[nodiscard]] int contract_violations() const { return contract_violations_; }

    [[nodiscard]] const std::vector<UnitCommand>& commands() const { return commands_; }
    // Called after a unit has acted on a command: a bootloader simulator can appear then.
    std::function<void(const UnitCommand&)> on_command;

    // The calls of the C table, in the active simulator.
    int hid_init();
    int hid_exit();
    hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id);
    void hid_free_enumeration(hid_device_info* devs);
    hid_device* hid_open_path(const char* path);
    int hid_send_feature_report(hid_device* dev, const unsigned char* data, std::size_t length);
    int hid_get_feature_report(hid_device* dev, unsigned char* data, std::size_t length);
    const wchar_t* hid_error(hid_device* dev);
    void hid_close(hid_device* dev);

private:
    struct InterfaceState {
        std::map<std::uint8_t, Bytes> ready;  // report ID -> the reply a read gets
        int reads_to_fail = 0;
    };
    struct AttachedUnit {
        HidUnit unit;
        bool attached = true;
        std::size_t serial_on_bus;  // keeps paths unique across attach and unplug
        std::vector<InterfaceState> interfaces;
        int sends = 0;  // requests counted towards HidFaults::unplugged_at_send
        bool pulled = false;
    };
    void answer(std::size_t unit_index, std::size_t interface, ByteView request);
    std::optional<Bytes> firmware_reply(std::size_t unit_index, std::uint8_t report_id,
                                        std::uint8_t opcode, std::uint8_t attribute_number);
    void act(std::size_t unit_index, std::uint8_t report_id, std::uint8_t opcode);
    [[nodiscard]] bool usable(const hid_device* dev);
    static int fail(hid_device* dev, const wchar_t* text);

    std::vector<AttachedUnit> units_;
    std::size_t next_bus_serial_ = 0;
    std::vector<std::unique_ptr<hid_device>> handles_;
    HidListings enumerations_;
    std::vector<HidCall> calls_;
    std::vector<UnitCommand> commands_;
    std::wstring global_error_;
    int contract_violations_ = 0;
    HidSimulator* previous_active_;
    hidlink::ScopedHidApi table_scope_;
};

}  // namespace sim
