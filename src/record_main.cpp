/*
 * Gives the recorder the real host's command line, HID loader, run lock and trust folders.
 */
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "record/recorder.hpp"

int main(int argc, char** argv) {
    return platform::host_exit_status(
        record::record_main(platform::command_line(argc, argv), hidlink::load_system_hidapi,
                            frontend::take_host_run_lock, platform::host_trust_folders()));
}
