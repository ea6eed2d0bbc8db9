#pragma once
// The device lists that a simulated hid_enumerate hands out, kept until the program frees them:
// shared by the HID units of this process and by the simulated hidapi.dll of the wine desk.
#include <hidapi/hidapi.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// One list: its entries, and the texts they point at (a deque keeps each where it was put).
struct HidListing {
    std::vector<hid_device_info> infos;
    std::deque<std::string> paths;
    std::deque<std::wstring> texts;
};

// The lists handed out and not yet freed, by their first entry.
class HidListings {
public:
    // Chains the entries of `listing` and keeps it; returns the first, or nullptr for an empty
    // list, as hidapi answers when nothing matches.
    hid_device_info* keep(std::unique_ptr<HidListing> listing) {
        if (listing->infos.empty()) {
            return nullptr;
        }
        for (std::size_t i = 0; i + 1 < listing->infos.size(); ++i) {
            listing->infos[i].next = &listing->infos[i + 1];
        }
        hid_device_info* head = listing->infos.data();
        lists_.emplace(head, std::move(listing));
        return head;
    }
    // Drops the list that starts at `head`; false if no list handed out starts there.
    bool release(hid_device_info* head) { return lists_.erase(head) != 0; }
    [[nodiscard]] std::size_t size() const { return lists_.size(); }

private:
    std::map<hid_device_info*, std::unique_ptr<HidListing>> lists_;
};

}  // namespace sim
