#pragma once
// One timed run on a fresh simulated desk of Draviks, in their bootloader or running, on ports
// that carry about as much as a real one: the measured code runs in a child process of its own,
// in a scratch folder holding the configuration and the firmware file, while this process serves
// the ports and the units. Shared by the benchmarks of the station.
#include <cstddef>
#include <functional>

namespace bench {

// The units on the desk: in their bootloader, or running (each sent into its bootloader over HID
// by the run, its port presented by this process before the reboot command returns).
enum class DeskKind { bootloader, running };

struct DeskOptions {
    std::size_t image_kib = 256;
    double bytes_per_second = 1e6;
    DeskKind kind = DeskKind::bootloader;
    // The run waits on the real clock, as a user waits; else on a virtual one that never waits.
    bool real_clock = false;
};

// What one run cost the desk, as the simulated units and ports counted it.
struct Costs {
    int port_openings = 0;  // every attempt, one that failed too
    int port_listings = 0;
    int hid_enumerations = 0;
    int hid_opens = 0;
};

struct Sample {
    double wall = 0.0;
    double cpu = 0.0;       // user + system, of the child
    int status = -1;        // the run's; -1 when the child failed to report
    double desk_cpu = 0.0;  // the simulated ports' server meanwhile, in this process
    // Of one run, both the same; over several runs, the lowest and the highest of each count.
    Costs costs{};
    Costs costs_most{};
};

// Runs `run` (the exit status of the program run) in a child whose current folder is the desk's
// folder and whose standard output and error go nowhere; `started` is called in this process once
// the child is under way, `ended` once it has ended.
Sample measure_on_desk(std::size_t units, const DeskOptions& options,
                       const std::function<int()>& run, const std::function<void()>& started = {},
                       const std::function<void()>& ended = {});

// The median wall time, processor time and ports' time of `runs` samples taken by `one`, and the
// lowest and highest of each count; the first sample whose status is not 0 is returned instead,
// and a failed sample (status -1) when `runs` is less than 1.
Sample median_of(int runs, const std::function<Sample()>& one);

}  // namespace bench
