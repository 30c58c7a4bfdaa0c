// An open, started output path with nothing to play must not wake: the process's CPU time
// over 10 s of idling (real-time clock, null sink).

#include "mpu/output_queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

int main() {
    setenv("TARNELIO_MIDI_OUT", "null", 1);
    if (!OutputOpen()) {
        std::fprintf(stderr, "output_idle: the MPU401 device does not open\n");
        return 1;
    }
    OutputStart();
    const std::clock_t cpu_start = std::clock();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::clock_t cpu_end = std::clock();
    OutputClose();
    std::printf("output_idle: cpu_ms_in_10s=%lld\n",
                (long long)(cpu_end - cpu_start) * 1000 / CLOCKS_PER_SEC);
    return 0;
}
