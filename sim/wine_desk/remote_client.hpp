#pragma once
// The other end of a remote desk (remote_desk.hpp) for a Linux program: the HID library's calls
// carried over the loopback connection to the desk, as the simulated hidapi.dll carries them for
// a Windows program under wine. Two programs in two processes then share one desk: its units,
// and, through the desk's fake sysfs tree, its bootloader ports.
#include <cstdint>

#include "hidlink/hidapi_table.hpp"

namespace sim {

// A HID library whose calls reach the desk served on `port` of 127.0.0.1. It connects at its
// first call; a desk that cannot be reached or answers nonsense ends the process with status 70.
hidlink::HidLibrary remote_desk_library(std::uint16_t port);

}  // namespace sim
