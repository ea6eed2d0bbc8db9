#pragma once
// Who may query a bootloader port. A run alone on the host queries every port; a run that writes
// several units at once must not query a port that another of its writers holds.
#include <functional>
#include <string>
#include <vector>

#include "platform/serial.hpp"
#include "unit/failure.hpp"

namespace inventory {

struct PortGate {
    // The ports to look through. None: the host's listing as it is now.
    std::function<std::vector<platform::PortInfo>()> list;
    // Takes the port before it is queried; false: leave it alone. None: every port may be.
    std::function<bool(const std::string& device)> claim;
    // Gives back a port that was taken and turned out not to be the one sought.
    std::function<void(const std::string& device)> release;
    // Runs the query of a port taken. None: the query runs as it is, and the failure of a port
    // that cannot be queried goes on up (unit::Failed); a run of many units passes over such a
    // port instead.
    std::function<void(const std::string& device, const std::function<void()>& query)> guard;
    // Told the unit serial with which a port answered.
    std::function<void(const std::string& device, const std::string& unit_serial)> answered;
    // Told why a port gave no answer and was passed over (a bad provisioning record). None: the
    // port is passed over without a word.
    std::function<void(const unit::Failure& note)> noted;

    [[nodiscard]] std::vector<platform::PortInfo> ports() const {
        return list ? list() : platform::list_serial_ports();
    }
    [[nodiscard]] bool take(const std::string& device) const { return !claim || claim(device); }
    void give_back(const std::string& device) const {
        if (release) {
            release(device);
        }
    }
    void tell(const std::string& device, const std::string& unit_serial) const {
        if (answered) {
            answered(device, unit_serial);
        }
    }
    void note(const unit::Failure& failure) const {
        if (noted) {
            noted(failure);
        }
    }
    void ask(const std::string& device, const std::function<void()>& query) const {
        if (guard) {
            guard(device, query);
        } else {
            query();
        }
    }
};

}  // namespace inventory
