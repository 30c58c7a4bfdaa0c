// How close to its ideal instant each message reaches MIDI OUT, in real time: 8,000 entries
// at timebase 192 and tempo 250 (1.25 ms a tick), mostly 0 to 4 ticks apart with a long
// interval every 400th entry and the tempo re-sent every 1,000. A sink of the benchmark's
// own takes the arrival time of each message on the monotonic clock; the ideal device time
// of message k is the first message's stamp plus its place in the schedule. Lateness =
// arrival - ideal. The CPU time is the whole process's (output, clock and sink threads).

#include "mpu/output_queue.h"
#include "platform/mpu401/sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int ENTRIES = 8000;
constexpr int LONG_EVERY = 400;
constexpr int TEMPO_EVERY = 1000;
constexpr int TIMEBASE_192 = 0xC8;
constexpr int SET_TEMPO = 0xE0;
constexpr int TEMPO_BPM = 250;
constexpr int64_t NS_PER_TICK = 1'250'000;  // 60 s / (250 * 192)
constexpr int CONTROL_CHANGE = 0xB0;
constexpr int VOLUME = 7;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct arrival {
    int64_t due_ns;
    int64_t arrived_ns;  // device time base
};

std::mutex arrivals_lock;
std::vector<arrival> arrivals;

struct arrival_sink : mpu401::sink {
    int64_t open_instant_ns;
    explicit arrival_sink(int64_t open_ns) : open_instant_ns(open_ns) {}
    void send(const mpu401::midi_message& message) override {
        const int64_t now_ns = monotonic_ns() - open_instant_ns;
        std::lock_guard guard(arrivals_lock);
        arrivals.push_back({message.due_ns, now_ns});
    }
};

std::unique_ptr<mpu401::sink> open_arrival(const std::string&, const mpu401::sink_context& context,
                                           std::string&) {
    return std::make_unique<arrival_sink>(context.open_instant_ns);
}

uint32_t interval_ticks(int entry) {
    if (entry == 0)
        return 0;
    if (entry % LONG_EVERY == 0)
        return 240 + uint32_t(entry / LONG_EVERY * 97 % 241);
    return uint32_t(entry * 7 % 5);
}

long long percentile(std::vector<long long> sorted, double fraction) {
    size_t index = size_t(fraction * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main() {
    mpu401::register_sink_kind({"arrival", "arrival", "benchmark: arrival times", open_arrival,
                                nullptr});
    setenv("TARNELIO_MIDI_OUT", "arrival", 1);
    arrivals.reserve(ENTRIES);
    if (!OutputOpen()) {
        std::fprintf(stderr, "output_timing: the MPU401 device does not open\n");
        return 1;
    }
    OutputStart();

    std::vector<int64_t> schedule_ns;
    int64_t at_ticks = 0;
    for (int i = 0; i < ENTRIES; ++i) {
        at_ticks += interval_ticks(i);
        schedule_ns.push_back(at_ticks * NS_PER_TICK);
    }

    const std::clock_t cpu_start = std::clock();
    std::thread player([] {
        QueueCommand(TIMEBASE_192);
        QueueCommandData(SET_TEMPO, TEMPO_BPM);
        for (int i = 0; i < ENTRIES; ++i) {
            if (i > 0 && i % TEMPO_EVERY == 0)
                QueueCommandData(SET_TEMPO, TEMPO_BPM);
            QueueMessage2(int(interval_ticks(i)), i % 16, CONTROL_CHANGE, VOLUME, i & 0x7F);
        }
        QueueFinish();
    });
    player.join();
    const std::clock_t cpu_end = std::clock();
    OutputClose();

    std::vector<arrival> got;
    {
        std::lock_guard guard(arrivals_lock);
        got = arrivals;
    }
    if (got.size() != size_t(ENTRIES)) {
        std::fprintf(stderr, "output_timing: %zu of %d messages arrived\n", got.size(), ENTRIES);
        return 1;
    }
    const int64_t anchor_ns = got[0].due_ns;
    std::vector<long long> lateness_us;
    for (int i = 0; i < ENTRIES; ++i)
        lateness_us.push_back((got[i].arrived_ns - (anchor_ns + schedule_ns[i])) / 1000);
    std::sort(lateness_us.begin(), lateness_us.end());
    const long long cpu_us = (long long)(cpu_end - cpu_start) * 1'000'000 / CLOCKS_PER_SEC;
    std::printf("output_timing: entries=%d p50_us=%lld p99_us=%lld max_us=%lld cpu_us_per_entry=%lld\n",
                ENTRIES, percentile(lateness_us, 0.50), percentile(lateness_us, 0.99),
                lateness_us.back(), cpu_us / ENTRIES);
    return 0;
}
