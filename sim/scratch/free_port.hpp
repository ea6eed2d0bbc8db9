#pragma once
// A loopback TCP port that nothing listens on just now, for a server that a test or the bench
// starts; 0 when none could be had.

namespace sim {

int free_loopback_port();

}  // namespace sim
