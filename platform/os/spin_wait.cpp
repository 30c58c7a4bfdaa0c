#include "platform/os/spin_wait.h"

#include <sched.h>

namespace os {

namespace {

// The player, the output thread and a sink thread, plus one for everything else.
constexpr int MIN_CPUS_FOR_SPINNING = 4;

int usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

}  // namespace

// Taken once: the affinity a process is started with (taskset) is the one it keeps.
bool spinning_pays()
{
    static const bool pays = usable_cpus() >= MIN_CPUS_FOR_SPINNING;
    return pays;
}

}  // namespace os
