#pragma once
// Serial ports registered as devices of the Ports class in the system's device setup, the way a
// serial driver registers a port when its device is plugged in: an instance id, a hardware id, a
// friendly name, and the port name in the device's own key. Under wine such a device is listed
// as present, and its port is the prefix's dosdevices/comN link.
#include <stdexcept>
#include <vector>

#include "remote_wire.hpp"

namespace portreg {

using Port = sim::wire::PortEntry;

// A call of the device setup failed; the text names the call and the system's reason.
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every device of the Ports class that has a port name, in the order the system lists them.
std::vector<Port> registered_ports();

// Registers `port`; its instance id must not be registered yet.
void add_port(const Port& port);

// Makes the registered ports exactly `wanted`: a device that differs in any part is removed and
// registered anew, one that is not wanted is removed. Devices without a port name are left be.
// A tool adds or removes one port by giving the registered ports with or without it.
void make_ports(const std::vector<Port>& wanted);

}  // namespace portreg
