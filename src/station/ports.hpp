#pragma once
// The one place that decides which worker owns which bootloader port. A worker takes a port
// before it queries it and keeps it until its unit is written; no other worker, and no look at
// the desk, queries or opens a port that is taken.
#include <map>
#include <mutex>
#include <string>

#include "inventory/port_gate.hpp"

namespace station {

class PortRegistry {
public:
    // True when the port was free and is now `owner`'s (or was `owner`'s already).
    bool claim(const std::string& device, const std::string& owner);
    // Lets the port go, if `owner` holds it.
    void release(const std::string& device, const std::string& owner);
    [[nodiscard]] std::size_t taken() const;
    // The gate through which `owner` queries ports.
    inventory::PortGate gate_for(const std::string& owner);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> owners_;  // device -> owner
};

// A port held from the moment it was found until the write ends, however it ends.
class HeldPort {
public:
    HeldPort(PortRegistry& registry, std::string device, std::string owner)
        : registry_(registry), device_(std::move(device)), owner_(std::move(owner)) {}
    ~HeldPort() { registry_.release(device_, owner_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    [[nodiscard]] const std::string& device() const { return device_; }

private:
    PortRegistry& registry_;
    std::string device_;
    std::string owner_;
};

}  // namespace station
