#pragma once
// CLOCK_MONOTONIC in nanoseconds: the clock device time, MIDI IN stamps and the sinks'
// latencies are all reckoned on.

#include <chrono>
#include <cstdint>

namespace os {

inline int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace os
