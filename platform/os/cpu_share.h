#pragma once
// How much of the machine this process can have: the CPUs its affinity mask lets it run on,
// and how busy other work keeps them.

#include <chrono>

namespace os {

// The CPUs this process may run on (sched_getaffinity), at least 1.
int allowed_cpus();

// The allowed CPUs' busy time and this process's own at one instant.
struct cpu_sample {
    bool valid = false;  // false where /proc/stat cannot be read
    unsigned long long busy_ticks = 0;
    double own_seconds = 0.0;
    std::chrono::steady_clock::time_point at;
};
cpu_sample sample_allowed_cpus();

// How many of the allowed CPUs' worth of time other work took since start (this process's
// own time left out): 0 when they were idle, up to allowed_cpus() when they were all busy;
// 0 when either sample could not be read. /proc/stat counts in ticks of 10 ms, so a window
// of a tenth of a second or more is needed for a figure worth having.
double busy_allowed_cpus_since(const cpu_sample& start);

}  // namespace os
