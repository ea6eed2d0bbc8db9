/*
 * Maps each device to one owner under a mutex, directly or through the callbacks of a gate bound
 * to an owner.
 */
#include "station/ports.hpp"

namespace station {

bool PortRegistry::claim(const std::string& device, const std::string& owner) {
    const std::lock_guard lock(mutex_);
    // emplace leaves an existing entry alone, so held shows the present owner either way.
    const auto [held, fresh] = owners_.emplace(device, owner);
    return fresh || held->second == owner;
}

void PortRegistry::release(const std::string& device, const std::string& owner) {
    const std::lock_guard lock(mutex_);
    const auto held = owners_.find(device);
    if (held != owners_.end() && held->second == owner) {
        owners_.erase(held);
    }
}

std::size_t PortRegistry::taken() const {
    const std::lock_guard lock(mutex_);
    return owners_.size();
}

inventory::PortGate PortRegistry::gate_for(const std::string& owner) {
    inventory::PortGate gate;
    // The callbacks keep a pointer to this registry, which must outlive the gate.
    gate.claim = [this, owner](const std::string& device) { return claim(device, owner); };
    gate.release = [this, owner](const std::string& device) { release(device, owner); };
    return gate;
}

}  // namespace station
