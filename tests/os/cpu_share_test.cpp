// The CPUs a process may use and how busy other work keeps them, under affinity masks set
// here.

#include "platform/os/cpu_share.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Sets the calling thread's affinity for the length of a test; the old mask comes back.
struct affinity_scope {
    cpu_set_t old;
    explicit affinity_scope(const std::vector<int>& cpus)
    {
        CPU_ZERO(&old);
        sched_getaffinity(0, sizeof old, &old);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (int cpu : cpus)
            CPU_SET(cpu, &mask);
        EXPECT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    }
    ~affinity_scope() { sched_setaffinity(0, sizeof old, &old); }
};

std::vector<int> allowed()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    sched_getaffinity(0, sizeof mask, &mask);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            cpus.push_back(cpu);
    return cpus;
}

TEST(CpuShare, AllowedCpusFollowTheAffinityMask)
{
    const std::vector<int> cpus = allowed();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(os::allowed_cpus(), static_cast<int>(cpus.size()));
    {
        affinity_scope one({cpus.back()});
        EXPECT_EQ(os::allowed_cpus(), 1);
    }
    if (cpus.size() >= 2) {
        affinity_scope two({cpus[0], cpus[1]});
        EXPECT_EQ(os::allowed_cpus(), 2);
    }
}

// A process spinning on the one allowed CPU keeps it busy, whatever else the machine does;
// the measuring process's own time (it sleeps) is not counted.
TEST(CpuShare, AnotherProcessSpinningOnTheOnlyAllowedCpuMakesItBusy)
{
    const std::vector<int> cpus = allowed();
    ASSERT_FALSE(cpus.empty());
    const int cpu = cpus.back();
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t spinner = fork();
    ASSERT_GE(spinner, 0);
    if (spinner == 0) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        CPU_SET(cpu, &mask);
        sched_setaffinity(0, sizeof mask, &mask);
        char byte = 1;
        if (write(started[1], &byte, 1) != 1)
            _exit(1);
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1;
    }
    close(started[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    close(started[0]);
    double busy = 0.0;
    {
        affinity_scope one({cpu});
        const os::cpu_sample start = os::sample_allowed_cpus();
        EXPECT_TRUE(start.valid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        busy = os::busy_allowed_cpus_since(start);
    }
    kill(spinner, SIGKILL);
    waitpid(spinner, nullptr, 0);
    // The window's ticks are 10 ms: a fifth of a CPU either way.
    EXPECT_GE(busy, 0.7);
    EXPECT_LE(busy, 1.0);
}

}  // namespace
