#include "hidlink/device.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "hidlink/hidapi_table.hpp"
#include "platform/host.hpp"
#include "unit/kinds.hpp"

namespace hidlink {
namespace {

// What one enumeration record tells us; copied out so that the list is freed before any open.
struct ListedInterface {
    std::string path;
    std::uint16_t usage_page;
    std::uint16_t release_number;
};

struct FreeEnumeration {
    void operator()(hid_device_info* list) const { hidapi().free_enumeration(list); }
};

// A library that lists our interfaces without their usage pages finds no unit, and the listing
// would say nothing but an empty list: the run says why, once, apart from its output.
void tell_usage_pages_unread() {
    if (!first_word_of_run()) {
        return;
    }
    const std::string line =
        "dravik-fwupdate: the HID library in use (" +
        std::string(platform::HID_LIBRARY_WITHOUT_USAGE_PAGES) +
        ") lists the units' interfaces without their usage pages, so no unit can be found "
        "through it; install " +
        std::string(platform::HID_LIBRARY_WITH_USAGE_PAGES) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::vector<ListedInterface> list_interfaces(std::uint16_t PID) {
    const std::unique_ptr<hid_device_info, FreeEnumeration> list(
        hidapi().enumerate(unit::VENDOR_ID, PID));
    std::vector<ListedInterface> listed;
    for (const hid_device_info* info = list.get(); info != nullptr; info = info->next) {
        if (info->usage_page == 0 && !hidapi().reads_usage_pages) {
            tell_usage_pages_unread();
        }
        listed.push_back(
            {info->path != nullptr ? info->path : "", info->usage_page, info->release_number});
    }
    return listed;
}

// Process-wide, as the HID library is: set for a whole run of a program that drives many units.
ScopedPassOverUnusable::Note* pass_over_note = nullptr;

}  // namespace

MyHidDevice::MyHidDevice(hid_device_* handle, std::optional<std::uint16_t> bcd_version,
                         std::string path)
    : bcd_version(bcd_version), handle_(handle), path_(std::move(path)) {}

MyHidDevice::~MyHidDevice() {
    close();
}

MyHidDevice::MyHidDevice(MyHidDevice&& other) noexcept
    : bcd_version(other.bcd_version),
      handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)) {}

MyHidDevice& MyHidDevice::operator=(MyHidDevice&& other) noexcept {
    if (this != &other) {
        close();
        bcd_version = other.bcd_version;
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

int MyHidDevice::send_feature_report(ByteView block) {
    if (handle_ == nullptr) {
        throw HidError("device closed", path_);
    }
    const int count = hidapi().send_feature_report(handle_, block.data(), block.size());
    if (count < 0) {
        raise_hid_failure();
    }
    return count;
}

Bytes MyHidDevice::get_feature_report(std::uint8_t report_id, std::size_t size) {
    if (handle_ == nullptr) {
        throw HidError("device closed", path_);
    }
    Bytes buffer(size, 0);
    if (!buffer.empty()) {
        buffer[0] = report_id;
    }
    const int count = hidapi().get_feature_report(handle_, buffer.data(), buffer.size());
    if (count < 0) {
        raise_hid_failure();
    }
    // hidapi never reports more than the buffer holds; a library that did must not make us read
    // past it.
    buffer.resize(std::min(buffer.size(), static_cast<std::size_t>(count)));
    return buffer;
}

void MyHidDevice::close() {
    if (handle_ != nullptr) {
        hidapi().close(std::exchange(handle_, nullptr));
    }
}

void MyHidDevice::raise_hid_failure() {
    const std::string text = narrow_text(hidapi().error(handle_));
    // Some back ends keep no text for a failure; the line we print must still say something.
    if (text.empty()) {
        throw HidError("unknown HID failure", path_);
    }
    throw HidError(text, path_);
}

std::vector<MyHidDevice> find_devices_by_PID(std::uint16_t PID) {
    std::vector<MyHidDevice> devices;
    for (const ListedInterface& listed : list_interfaces(PID)) {
        if (listed.usage_page < VENDOR_USAGE_PAGE_MIN) {
            continue;
        }
        hid_device* handle = hidapi().open_path(listed.path.c_str());
        if (handle == nullptr) {
            if (pass_over_note == nullptr) {
                throw HidError("unable to open device", listed.path);
            }
            (*pass_over_note)({listed.path, PID, "unable to open device"});
            continue;
        }
        // Owns the handle from here on.
        MyHidDevice device(handle, listed.release_number, listed.path);
        devices.push_back(std::move(device));
    }
    return devices;
}

ScopedPassOverUnusable::ScopedPassOverUnusable(Note note)
    : note_(std::move(note)), previous_(pass_over_note) {
    pass_over_note = &note_;
}

ScopedPassOverUnusable::~ScopedPassOverUnusable() {
    pass_over_note = previous_;
}

bool query_or_pass_over(const MyHidDevice& device, std::uint16_t product_id,
                        const std::function<void()>& queries) {
    if (pass_over_note == nullptr) {
        queries();
        return true;
    }
    try {
        queries();
        return true;
    } catch (const HidError& error) {
        (*pass_over_note)({device.path(), product_id, error.what()});
        return false;
    }
}

}  // namespace hidlink
