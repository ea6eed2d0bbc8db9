#pragma once
// One timed run on a fresh simulated desk of Draviks in their bootloader, on ports that carry
// about as much as a real one: the measured code runs in a child process of its own, in a scratch
// folder holding the configuration and the firmware file, while this process serves the ports.
// Shared by the benchmarks of the station.
#include <cstddef>
#include <functional>

namespace bench {

struct DeskOptions {
    std::size_t image_kib = 256;
    double bytes_per_second = 1e6;
};

struct Sample {
    double wall = 0.0;
    double cpu = 0.0;       // user + system, of the child
    int status = -1;        // the run's; -1 when the child failed to report
    double desk_cpu = 0.0;  // the simulated ports' server meanwhile, in this process
};

// Runs `run` (the exit status of the program run) in a child whose current folder is the desk's
// folder and whose standard output and error go nowhere; `started` is called in this process once
// the child is under way, `ended` once it has ended.
Sample measure_on_desk(std::size_t units, const DeskOptions& options,
                       const std::function<int()>& run, const std::function<void()>& started = {},
                       const std::function<void()>& ended = {});

// The median wall time, processor time and ports' time of `runs` samples taken by `one`; the
// first sample whose status is not 0 is returned instead.
Sample median_of(int runs, const std::function<Sample()>& one);

}  // namespace bench
