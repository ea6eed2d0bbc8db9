/*
 * Keeps the clock and the read timeout in two process-wide variables, which scoped objects swap on
 * construction and put back on destruction. Nested scopes must end in reverse order, or a stale
 * value is restored.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <thread>

namespace platform {
namespace {

class SteadyClock final : public Clock {
public:
    double now() override {
        // Steady time has an arbitrary start and never runs backwards, so only differences between
        // readings mean anything.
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

double VirtualClock::now() {
    const std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::sleep(double seconds) {
    const std::lock_guard lock(mutex_);
    // From the initial values, sleep(2.5) makes now() 1002.5 and slept() 2.5.
    now_ += seconds;
    slept_ += seconds;
}

double VirtualClock::slept() const {
    const std::lock_guard lock(mutex_);
    return slept_;
}

ScopedClock::ScopedClock(Clock& replacement) : previous_(current_clock) {
    // Only the address is kept, so the replacement must outlive this scope.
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
