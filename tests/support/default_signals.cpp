// The tests of held signals expect each signal's default action, which whoever started the test
// binary may have left ignored: nohup ignores SIGHUP, and a shell script starts a background job
// with SIGINT ignored. ctest resets them for each test it starts; a binary run whole (the
// sanitized and cross builds' shards, a developer's run) resets them here, before any test.
#include <csignal>
#include <initializer_list>

namespace {

const bool signals_at_their_defaults = [] {
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        std::signal(number, SIG_DFL);
    }
    return true;
}();

}  // namespace
