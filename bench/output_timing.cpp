// How close to its ideal instant each message reaches MIDI OUT, in real time: 8,000 entries
// at timebase 192 and tempo 250 (1.25 ms a tick), mostly 0 to 4 ticks apart with a long
// interval every 400th entry and the tempo re-sent every 1,000. A sink of the benchmark's
// own takes the arrival time of each message on the monotonic clock; the ideal device time
// of message k is the first message's stamp plus its place in the schedule. Lateness =
// arrival - ideal. The CPU time is the whole process's (output, clock and sink threads).
//
// The second line is measured as most desktop users run: the device's threads are started
// from a thread without CAP_SYS_NICE (and no rtprio limit), so they run at normal priority.
// Idle, and loaded by one busy thread per CPU. The tempo-dense song puts a tempo command
// (alternately 250 and 125) before each of 400 entries: its stamp error (stamp - ideal,
// largest in size) and drift (the last entry's) are 0 when lateness never becomes drift.
// The tempo-dense song again after 300 ms of loading (the device started, nothing queued):
// the largest lateness of its first second, no larger than in any other second.
// Each line ends with the real-time priority the device's threads had as the first message
// arrived (output, clock and sink threads): without the rights they may still get it from
// RealtimeKit, where the system bus (DBUS_SYSTEM_BUS_ADDRESS) has one running.

#include "mpu/output_queue.h"
#include "platform/mpu401/sink.h"
#include "tests/os/cap_sys_nice.h"

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ENTRIES = 8000;
constexpr int LONG_EVERY = 400;
constexpr int TEMPO_EVERY = 1000;
constexpr int DENSE_ENTRIES = 400;
constexpr int TIMEBASE_192 = 0xC8;
constexpr int SET_TEMPO = 0xE0;
constexpr int TEMPO_BPM = 250;
constexpr int SLOW_TEMPO_BPM = 125;
constexpr int CONTROL_CHANGE = 0xB0;
constexpr int VOLUME = 7;
constexpr auto LOADING_TIME = std::chrono::milliseconds(300);
constexpr int64_t FIRST_SECOND_NS = 1'000'000'000;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 60 s / (tempo * 192), exact in ns for 250 and 125.
int64_t ns_per_tick(int tempo_bpm) { return 60'000'000'000LL / (int64_t(tempo_bpm) * 192); }

struct arrival {
    int64_t due_ns;
    int64_t arrived_ns;  // device time base
};

// The threads of this process with a real-time policy, by policy and priority:
// "realtime_threads=3 priority=SCHED_RR/20", or "realtime_threads=0 priority=normal".
std::string realtime_threads() {
    std::map<std::string, int> counts;
    int total = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0) continue;
            const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
            if (policy != SCHED_FIFO && policy != SCHED_RR) continue;
            sched_param param{};
            sched_getparam(tid, &param);
            ++counts[std::string(policy == SCHED_FIFO ? "SCHED_FIFO/" : "SCHED_RR/") +
                     std::to_string(param.sched_priority)];
            ++total;
        }
        closedir(tasks);
    }
    std::string said = "realtime_threads=" + std::to_string(total) + " priority=";
    if (counts.empty()) return said + "normal";
    bool first = true;
    for (const auto& [kind, count] : counts) {
        said += (first ? "" : "+") + kind;
        first = false;
    }
    return said;
}

std::mutex arrivals_lock;
std::vector<arrival> arrivals;
std::string priorities_seen;  // at the first arrival of a play

struct arrival_sink : mpu401::sink {
    int64_t open_instant_ns;
    explicit arrival_sink(int64_t open_ns) : open_instant_ns(open_ns) {}
    void send(const mpu401::midi_message& message) override {
        const int64_t now_ns = monotonic_ns() - open_instant_ns;
        std::lock_guard guard(arrivals_lock);
        arrivals.push_back({message.due_ns, now_ns});
        if (arrivals.size() == 1) priorities_seen = realtime_threads();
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

// One song: what the player queues, and the ideal instant of each message from the first.
struct song {
    std::function<void()> queue;
    std::vector<int64_t> ideal_ns;
};

song steady_song() {
    song s;
    int64_t at_ns = 0;
    for (int i = 0; i < ENTRIES; ++i) {
        at_ns += interval_ticks(i) * ns_per_tick(TEMPO_BPM);
        s.ideal_ns.push_back(at_ns);
    }
    s.queue = [] {
        QueueCommand(TIMEBASE_192);
        QueueCommandData(SET_TEMPO, TEMPO_BPM);
        for (int i = 0; i < ENTRIES; ++i) {
            if (i > 0 && i % TEMPO_EVERY == 0)
                QueueCommandData(SET_TEMPO, TEMPO_BPM);
            QueueMessage2(int(interval_ticks(i)), i % 16, CONTROL_CHANGE, VOLUME, i & 0x7F);
        }
        QueueFinish();
    };
    return s;
}

int dense_tempo(int entry) { return entry % 2 == 0 ? TEMPO_BPM : SLOW_TEMPO_BPM; }

song tempo_dense_song() {
    song s;
    int64_t at_ns = 0;
    for (int i = 0; i < DENSE_ENTRIES; ++i) {
        at_ns += interval_ticks(i % LONG_EVERY) * ns_per_tick(dense_tempo(i));
        s.ideal_ns.push_back(at_ns);
    }
    s.queue = [] {
        QueueCommand(TIMEBASE_192);
        for (int i = 0; i < DENSE_ENTRIES; ++i) {
            QueueCommandData(SET_TEMPO, dense_tempo(i));
            QueueMessage2(int(interval_ticks(i % LONG_EVERY)), i % 16, CONTROL_CHANGE, VOLUME,
                          i & 0x7F);
        }
        QueueFinish();
    };
    return s;
}

struct outcome {
    bool ok = false;
    std::vector<long long> lateness_us;  // arrival - ideal, in entry order
    std::vector<long long> stamp_error_ns;  // stamp - ideal, in entry order
    long long cpu_us = 0;
    std::string priorities;
};

outcome play(const song& s, std::chrono::milliseconds loading = {}) {
    outcome result;
    {
        std::lock_guard guard(arrivals_lock);
        arrivals.clear();
        arrivals.reserve(s.ideal_ns.size());
    }
    if (!OutputOpen()) {
        std::fprintf(stderr, "output_timing: the MPU401 device does not open\n");
        return result;
    }
    OutputStart();
    std::this_thread::sleep_for(loading);
    const std::clock_t cpu_start = std::clock();
    std::thread player(s.queue);
    player.join();
    const std::clock_t cpu_end = std::clock();
    OutputClose();
    std::vector<arrival> got;
    {
        std::lock_guard guard(arrivals_lock);
        got = arrivals;
        result.priorities = priorities_seen;
    }
    if (got.size() != s.ideal_ns.size()) {
        std::fprintf(stderr, "output_timing: %zu of %zu messages arrived\n", got.size(),
                     s.ideal_ns.size());
        return result;
    }
    const int64_t anchor_ns = got[0].due_ns;
    for (size_t i = 0; i < got.size(); ++i) {
        const int64_t ideal = anchor_ns + s.ideal_ns[i];
        result.lateness_us.push_back((got[i].arrived_ns - ideal) / 1000);
        result.stamp_error_ns.push_back(got[i].due_ns - ideal);
    }
    result.cpu_us = (long long)(cpu_end - cpu_start) * 1'000'000 / CLOCKS_PER_SEC;
    result.ok = true;
    return result;
}

struct spread {
    long long p50_us, p99_us, max_us;
};

spread spread_of(std::vector<long long> lateness_us) {
    std::sort(lateness_us.begin(), lateness_us.end());
    return {percentile(lateness_us, 0.50), percentile(lateness_us, 0.99), lateness_us.back()};
}

long long largest_magnitude(const std::vector<long long>& values) {
    long long largest = 0;
    for (long long v : values)
        if (std::llabs(v) > std::llabs(largest))
            largest = v;
    return largest;
}

// Runs fn on a thread without real-time rights; the device's threads it starts inherit that.
template <typename Fn>
void without_realtime(Fn fn) {
    std::thread thread([&] {
        if (!os_test::drop_cap_sys_nice())
            std::fprintf(stderr, "output_timing: cannot drop CAP_SYS_NICE\n");
        fn();
    });
    thread.join();
}

// One busy thread per CPU at normal priority, while it lives.
struct cpu_load {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    cpu_load() {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
        }
    }
    ~cpu_load() {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
};

// The first second of a run, the lateness that was largest.
long long first_second_max_late_us(const outcome& o, const song& s) {
    long long worst = 0;
    for (size_t i = 0; i < s.ideal_ns.size() && s.ideal_ns[i] < FIRST_SECOND_NS; ++i)
        worst = std::max(worst, o.lateness_us[i]);
    return worst;
}

}  // namespace

int main() {
    mpu401::register_sink_kind({"arrival", "arrival", "benchmark: arrival times", open_arrival,
                                nullptr});
    setenv("TARNELIO_MIDI_OUT", "arrival", 1);

    const song steady = steady_song();
    const outcome first = play(steady);
    if (!first.ok)
        return 1;
    const spread s = spread_of(first.lateness_us);
    std::printf("output_timing: entries=%d p50_us=%lld p99_us=%lld max_us=%lld cpu_us_per_entry=%lld %s\n",
                ENTRIES, s.p50_us, s.p99_us, s.max_us, first.cpu_us / ENTRIES, first.priorities.c_str());
    std::fflush(stdout);

    // No rtprio limit either, so that nothing grants SCHED_FIFO without the capability.
    const rlimit no_rtprio{0, 0};
    setrlimit(RLIMIT_RTPRIO, &no_rtprio);
    const song dense = tempo_dense_song();
    outcome idle, idle_dense, idle_loading, loaded, loaded_dense, loaded_loading;
    without_realtime([&] {
        idle = play(steady);
        idle_dense = play(dense);
        idle_loading = play(dense, LOADING_TIME);
        cpu_load load;
        loaded = play(steady);
        loaded_dense = play(dense);
        loaded_loading = play(dense, LOADING_TIME);
    });
    for (const outcome* o : {&idle, &idle_dense, &idle_loading, &loaded, &loaded_dense, &loaded_loading})
        if (!o->ok)
            return 1;
    const spread si = spread_of(idle.lateness_us), sl = spread_of(loaded.lateness_us);
    std::printf("output_timing without real-time rights: idle p50_us=%lld p99_us=%lld max_us=%lld; "
                "loaded p50_us=%lld p99_us=%lld max_us=%lld; tempo-dense stamp_error_max_ns=%lld/%lld "
                "drift_ns=%lld/%lld (idle/loaded); after 300 ms of loading first_second_max_late_us=%lld/%lld; "
                "%s\n",
                si.p50_us, si.p99_us, si.max_us, sl.p50_us, sl.p99_us, sl.max_us,
                largest_magnitude(idle_dense.stamp_error_ns), largest_magnitude(loaded_dense.stamp_error_ns),
                idle_dense.stamp_error_ns.back(), loaded_dense.stamp_error_ns.back(),
                first_second_max_late_us(idle_loading, dense),
                first_second_max_late_us(loaded_loading, dense), loaded.priorities.c_str());
    return 0;
}
