/*
 * Runs the station on the real host, giving it the host's run lock, trusted-key folders and HID
 * library.
 */
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "station/station.hpp"

int main(int argc, char** argv) {
    station::Seams seams;
    seams.take_run_lock = frontend::take_host_run_lock;
    seams.trust_folders = platform::host_trust_folders();
    // The station's status passes through host_exit_status before the process returns it.
    return platform::host_exit_status(station::run_station(platform::command_line(argc, argv),
                                                           hidlink::load_system_hidapi, seams));
}
