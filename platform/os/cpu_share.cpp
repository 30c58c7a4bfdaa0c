#include "platform/os/cpu_share.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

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

cpu_sample sample_allowed_cpus()
{
    cpu_sample sample;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sample.at = std::chrono::steady_clock::now();
    sample.own_seconds = own_cpu_seconds();
    sample.valid = sched_getaffinity(0, sizeof mask, &mask) == 0 && busy_ticks(mask, sample.busy_ticks);
    return sample;
}

double busy_allowed_cpus_since(const cpu_sample& start)
{
    const cpu_sample now = sample_allowed_cpus();
    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double seconds = std::chrono::duration<double>(now.at - start.at).count();
    if (!start.valid || !now.valid || seconds <= 0.0 || ticks_per_second <= 0.0 || now.busy_ticks < start.busy_ticks)
        return 0.0;
    const double own = now.own_seconds - start.own_seconds;
    const double busy = (static_cast<double>(now.busy_ticks - start.busy_ticks) / ticks_per_second - own) / seconds;
    return std::clamp(busy, 0.0, static_cast<double>(allowed_cpus()));
}

}  // namespace os
