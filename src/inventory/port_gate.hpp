#pragma once
// Who may query a bootloader port. A run alone on the host queries every port; a run that writes
// several units at once must not query a port that another of its writers holds.
#include <functional>
#include <string>

namespace inventory {

struct PortGate {
    // Takes the port before it is queried; false: leave it alone. None: every port may be.
    std::function<bool(const std::string& device)> claim;
    // Gives back a port that was taken and turned out not to be the one sought.
    std::function<void(const std::string& device)> release;

    [[nodiscard]] bool take(const std::string& device) const { return !claim || claim(device); }
    void give_back(const std::string& device) const {
        if (release) {
            release(device);
        }
    }
};

}  // namespace inventory
