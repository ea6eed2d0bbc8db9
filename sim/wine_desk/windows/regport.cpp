// regport: registers serial ports as present devices of the Ports class, as the USB serial
// driver does when a bootloader is plugged in, so that a wine prefix can stand in for a host
// with bootloaders attached. The port itself is the prefix's dosdevices/comN link.
//
//   regport add COM7 "USB\VID_4B7C&PID_1005\BL0001" "Dravik Bootloader (COM7)"
//   regport remove COM7
//   regport list
//   regport ports
//
// `add` takes the device instance ID; the hardware ID is that ID less its last part (the serial
// number). `list` prints one line per registered port: port name, friendly name, hardware ID
// and instance ID, separated by tabs. `ports` prints the program's own listing of the serial
// ports, one line each: device name, description and hardware-ID text.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/serial.hpp"
#include "port_registry.hpp"

namespace {

int add_port(const std::string& com, const std::string& instance, const std::string& friendly) {
    const auto last = instance.rfind('\\');
    if (last == std::string::npos || last == 0) {
        std::fprintf(stderr, "regport: instance ID must read ENUMERATOR\\DEVICE\\INSTANCE\n");
        return 2;
    }
    portreg::add_port({com, instance, instance.substr(0, last), friendly});
    return 0;
}

int remove_port(const std::string& com) {
    auto ports = portreg::registered_ports();
    const auto before = ports.size();
    std::erase_if(ports, [&](const portreg::Port& port) { return port.com == com; });
    if (ports.size() == before) {
        std::fprintf(stderr, "regport: no device has the port name %s\n", com.c_str());
        return 1;
    }
    portreg::make_ports(ports);
    return 0;
}

int list_ports() {
    for (const auto& port : portreg::registered_ports()) {
        std::printf("%s\t%s\t%s\t%s\n", port.com.c_str(), port.friendly_name.c_str(),
                    port.hardware_id.c_str(), port.instance_id.c_str());
    }
    return 0;
}

int program_listing() {
    for (const auto& port : platform::list_serial_ports()) {
        std::printf("%s\t%s\t%s\n", port.device.c_str(), port.description.c_str(),
                    port.hwid.c_str());
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: regport add PORT INSTANCE-ID FRIENDLY-NAME | regport remove PORT | "
                 "regport list | regport ports\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::command_line(argc, argv);
    try {
        if (args.size() == 5 && args[1] == "add") {
            return add_port(args[2], args[3], args[4]);
        }
        if (args.size() == 3 && args[1] == "remove") {
            return remove_port(args[2]);
        }
        if (args.size() == 2 && args[1] == "list") {
            return list_ports();
        }
        if (args.size() == 2 && args[1] == "ports") {
            return program_listing();
        }
    } catch (const portreg::RegistryError& error) {
        std::fprintf(stderr, "regport: %s\n", error.what());
        return 1;
    }
    return usage();
}
