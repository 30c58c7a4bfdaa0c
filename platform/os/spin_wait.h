#pragma once
// A short, bounded spin before a blocking wait. When the other side of a hand-off answers
// within a few microseconds (a queue slot freed, an entry put in), polling for that long
// costs less than the futex sleep and wake-up, on both sides, that blocking at once would.
// The bound keeps an idle wait idle: a waiter spins once, then sleeps until woken.

#include <chrono>

namespace os {

constexpr std::chrono::nanoseconds HAND_OFF_SPIN{10'000};

// False where the process may use fewer CPUs than a hand-off has busy threads (producer,
// output thread, sink thread): a spinner there takes the CPU from the thread it waits for.
bool spinning_pays();

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls ready() for up to `limit` (not at all where spinning does not pay); returns ready()
// as last seen.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit = HAND_OFF_SPIN)
{
    if (!spinning_pays())
        return ready();
    // The clock is read every few polls only: its call costs more than a poll.
    constexpr int polls_per_clock_read = 16;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < polls_per_clock_read; ++i) {
            if (ready())
                return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return ready();
    }
}

}  // namespace os
