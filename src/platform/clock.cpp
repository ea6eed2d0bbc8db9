#include "platform/clock.hpp"

#include <chrono>
#include <thread>

namespace platform {
namespace {

class SteadyClock final : public Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

SteadyClock steady_clock;
Clock* current_clock = &steady_clock;  // process-wide
double read_timeout_seconds = 60.0;    // process-wide

}  // namespace

Clock& clock() {
    return *current_clock;
}

void VirtualClock::sleep(double seconds) {
    now_ += seconds;
    slept_ += seconds;
}

ScopedClock::ScopedClock(Clock& replacement) : previous_(current_clock) {
    current_clock = &replacement;
}

ScopedClock::~ScopedClock() {
    current_clock = previous_;
}

double bootloader_read_timeout() {
    return read_timeout_seconds;
}

ScopedReadTimeout::ScopedReadTimeout(double seconds) : previous_(read_timeout_seconds) {
    read_timeout_seconds = seconds;
}

ScopedReadTimeout::~ScopedReadTimeout() {
    read_timeout_seconds = previous_;
}

}  // namespace platform
