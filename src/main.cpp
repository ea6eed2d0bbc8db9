/*
 * Passes the front end its command line and host hooks, and turns its result into the exit status.
 */
#include "frontend/entry.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    return platform::host_exit_status(frontend::run_main(
        platform::command_line(argc, argv), hidlink::load_system_hidapi, frontend::real_actions,
        frontend::take_host_run_lock, platform::host_trust_folders()));
}
