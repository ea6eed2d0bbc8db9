#pragma once
// The host-wide lock that keeps runs from crossing: two runs that talk to the same unit at once
// read each other's answers and interleave their frames on the wire. A run takes it before it
// touches any unit and holds it to its end; a second run waits for the first.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class RunLock {
public:
    // Called once, before a run waits for the one that holds the lock, with that run's process
    // id where the host can tell it.
    using OnWait = std::function<void(std::optional<long> holder)>;

    // Takes the lock named `place` (a file's path on POSIX hosts, a kernel object's name on
    // Windows), waiting as long as another run holds it. No value, and `reason` says why, when
    // the lock cannot be had at all.
    static std::optional<RunLock> take(const std::string& place, const OnWait& on_wait,
                                       std::string& reason);

    RunLock(RunLock&&) noexcept;
    RunLock& operator=(RunLock&&) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();  // lets the lock go

private:
    // What the host keeps while the lock is held, in the host's own file (run_lock_posix.cpp,
    // run_lock_windows.cpp), as the write window keeps its own.
    struct Held;
    explicit RunLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// Where every run of the programs on this host meets: a file that root and ordinary users can
// both open (/run/lock, or /tmp where that folder is missing); on Windows a kernel object that
// every logon of the machine sees.
std::string host_run_lock_place();

// Takes the host-wide lock for a run of `program`: says once on standard error that the run
// waits, and ends the run with its "ERROR: " line when the lock cannot be had at all.
RunLock take_host_run_lock(const std::string& place, const std::string& program);

}  // namespace platform
