#pragma once
// Time, in seconds. All waits of the program go through the process-wide clock, which tests and
// the bench replace by a virtual one, so that no test waits a real delay.
#include <mutex>
#include <string>

namespace platform {

class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;
    [[nodiscard]] virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

Clock& clock();

// Time stands still until someone sleeps; sleeping moves it on at once. Threads may share it:
// each sleep moves the one time on by its own length.
class VirtualClock final : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
    [[nodiscard]] double slept() const;

private:
    mutable std::mutex mutex_;
    double now_ = 1000.0;
    double slept_ = 0.0;
};

// Puts `replacement` in place of the process-wide clock for as long as it lives.
class ScopedClock {
public:
    explicit ScopedClock(Clock& replacement);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

// The wall-clock time now in UTC, "2026-12-17T20:34:10Z": for records that people read later.
std::string utc_time_text();
// The same to the millisecond, "2026-12-17T20:34:10.123Z": for events, which come many a second.
std::string utc_time_ms_text();

// How long one response of a bootloader may take to arrive, in seconds (60 by default).
double bootloader_read_timeout();

class ScopedReadTimeout {
public:
    explicit ScopedReadTimeout(double seconds);
    ~ScopedReadTimeout();
    ScopedReadTimeout(const ScopedReadTimeout&) = delete;
    ScopedReadTimeout& operator=(const ScopedReadTimeout&) = delete;

private:
    double previous_;
};

}  // namespace platform
