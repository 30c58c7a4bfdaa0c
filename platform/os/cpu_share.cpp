#include "platform/os/cpu_share.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// /proc/stat's busy time (user, nice, system, irq, softirq, steal) of the CPUs in mask, in
// clock ticks; false when it cannot be read. Idle and waiting for I/O are not busy.
bool busy_ticks(const cpu_set_t& mask, unsigned long long& ticks)
{
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (!stat)
        return false;
    ticks = 0;
    bool any = false;
    char line[512];
    while (std::fgets(line, sizeof line, stat)) {
        int cpu = 0;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
                           softirq = 0, steal = 0;
        // "cpu " is the sum of all of them; only the numbered lines are taken.
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal) < 8)
            continue;
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask))
            continue;
        ticks += user + nice + system + irq + softirq + steal;
        any = true;
    }
    std::fclose(stat);
    return any;
}

double own_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

namespace os {

int allowed_cpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    return std::max(1, CPU_COUNT(&mask));
}

double busy_allowed_cpus(int window_ms)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return 0.0;
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    unsigned long long before = 0, after = 0;
    const auto start = std::chrono::steady_clock::now();
    const double own_before = own_cpu_seconds();
    if (!busy_ticks(mask, before))
        return 0.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    if (!busy_ticks(mask, after))
        return 0.0;
    const double own = own_cpu_seconds() - own_before;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds <= 0.0 || ticks_per_second <= 0.0)
        return 0.0;
    const double busy = (static_cast<double>(after - before) / ticks_per_second - own) / seconds;
    return std::clamp(busy, 0.0, static_cast<double>(CPU_COUNT(&mask)));
}

}  // namespace os
