#pragma once
// How much of the machine this process can have: the CPUs its affinity mask lets it run on,
// and how busy other work keeps them.

namespace os {

// The CPUs this process may run on (sched_getaffinity), at least 1.
int allowed_cpus();

// How many of the allowed CPUs' worth of time other work took over a window of window_ms
// milliseconds from now (this process's own time left out): 0 when they were idle, up to
// allowed_cpus() when they were all busy. Blocks for the window; 0 where /proc/stat cannot
// be read.
double busy_allowed_cpus(int window_ms);

}  // namespace os
