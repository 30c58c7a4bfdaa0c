// Entries per second through the queue, the output thread and the device with the virtual
// clock (device time jumps to each due event, so only the host path counts), null sink.

#include "mpu/output_queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr int ENTRIES = 2'000'000;
constexpr int CONTROL_CHANGE = 0xB0;
constexpr int VOLUME = 7;

}  // namespace

int main() {
    setenv("TARNELIO_MIDI_OUT", "null,clock=virtual", 1);
    if (!OutputOpen()) {
        std::fprintf(stderr, "output_throughput: the MPU401 device does not open\n");
        return 1;
    }
    OutputStart();
    const auto start = std::chrono::steady_clock::now();
    std::thread player([] {
        for (int i = 0; i < ENTRIES; ++i)
            QueueMessage2(i % 5, i % 16, CONTROL_CHANGE, VOLUME, i & 0x7F);
        QueueFinish();
    });
    player.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    OutputClose();
    std::printf("output_throughput: entries_per_s=%lld\n", (long long)(ENTRIES / seconds));
    return 0;
}
