#pragma once
// The device lists that a simulated hid_enumerate hands out, kept until the program frees them:
// shared by the HID units of this process and by the simulated hidapi.dll of the wine desk.
#include <hidapi/hidapi.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The size of hid_device_info in the libraries before bus_type was added: it ends at `next`.
inline constexpr std::size_t HID_INFO_SIZE_WITHOUT_BUS_TYPE = offsetof(hid_device_info, bus_type);

// One list: its entries, and the texts they point at (a deque keeps each where it was put). An
// older library's list is handed out as blocks of its shorter structure, copied from `infos`.
struct HidListing {
    std::vector<hid_device_info> infos;
    std::deque<std::string> paths;
    std::deque<std::wstring> texts;
    std::vector<std::unique_ptr<std::byte[]>> short_infos;
};

// The lists handed out and not yet freed, by their first entry.
class HidListings {
public:
    // Chains the entries of `listing` and keeps it; returns the first, or nullptr for an empty
    // list, as hidapi answers when nothing matches. With `without_bus_type` the entries are
    // blocks that end at `next`, as a library older than bus_type hands them out.
    hid_device_info* keep(std::unique_ptr<HidListing> listing, bool without_bus_type = false) {
        if (listing->infos.empty()) {
            return nullptr;
        }
        for (std::size_t i = 0; i + 1 < listing->infos.size(); ++i) {
            listing->infos[i].next = &listing->infos[i + 1];
        }
        hid_device_info* head = listing->infos.data();
        if (without_bus_type) {
            head = shorten(*listing);
        }
        lists_.emplace(head, std::move(listing));
        return head;
    }
    // Drops the list that starts at `head`; false if no list handed out starts there.
    bool release(hid_device_info* head) { return lists_.erase(head) != 0; }
    [[nodiscard]] std::size_t size() const { return lists_.size(); }

private:
    // Copies of the entries, each only as long as the older structure, chained in their order.
    static hid_device_info* shorten(HidListing& listing) {
        hid_device_info* next = nullptr;
        for (auto info = listing.infos.rbegin(); info != listing.infos.rend(); ++info) {
            auto block = std::make_unique<std::byte[]>(HID_INFO_SIZE_WITHOUT_BUS_TYPE);
            std::memcpy(block.get(), &*info, HID_INFO_SIZE_WITHOUT_BUS_TYPE);
            // The pointer itself is copied, into the block's `next`.
            std::memcpy(block.get() + offsetof(hid_device_info, next), &next,
                        sizeof next);  // NOLINT(bugprone-sizeof-expression)
            next = reinterpret_cast<hid_device_info*>(block.get());  // NOLINT: the C layout
            listing.short_infos.push_back(std::move(block));
        }
        return next;
    }

    std::map<hid_device_info*, std::unique_ptr<HidListing>> lists_;
};

}  // namespace sim
