#pragma once
// The hand-off between the device and one sink: a bounded queue drained by a thread of the
// sink's own, so a sink that is slow or blocks delays only itself. With the real-time clock
// a full queue drops the message (said once on standard error), and the sink's thread runs
// at the clock thread's priority, since a message is only as punctual as its delivery. With
// a virtual clock the producer waits for room instead: nothing can fall behind there, and
// an offline render must be complete.
//
// The queue is a ring with one producer and one consumer that share no lock while both are
// busy: a message costs no system call unless the other side sleeps. Calls of send and
// advance must not overlap (the driver makes them under its own lock).

#include "platform/mpu401/sink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mpu401 {

constexpr size_t SINK_FEED_CAPACITY = 4096;
// How long close lets a sink that is not a file deliver what it holds: a far end that takes
// nothing never holds up the program's exit by more.
constexpr std::chrono::milliseconds SINK_CLOSE_LIMIT{1000};

// Forgets the failures of the last open (sink_failures.cpp); the driver calls it at open.
void clear_sink_failures();
// True when the sink has said a failure of its own (report_sink_failure).
bool sink_said_failure(const sink& target);

class sink_feed {
public:
    sink_feed(std::unique_ptr<sink> target, std::string name, bool virtual_clock,
              size_t capacity = SINK_FEED_CAPACITY);
    ~sink_feed();  // close() if not done yet
    sink_feed(const sink_feed&) = delete;
    sink_feed& operator=(const sink_feed&) = delete;

    // Queues the message for sink::send. Never blocks with the real-time clock; with the
    // virtual one it waits for room through os::wait_until, so a killed producer unwinds.
    void send(const midi_message& message);
    // Queues a call of sink::advance after the messages queued so far.
    void advance(int64_t now_ns);
    // Lets the sink take everything queued, calls sink::close on the sink's thread, ends it.
    // A sink that is not a file and has not finished within SINK_CLOSE_LIMIT is cut short.
    void close();
    // sink::cut_short, from any thread (also while close waits).
    void cut_short();
    // sink::discard, from any thread.
    void discard();

    uint64_t dropped() const;
    // The sink fed, for the calls sink.h allows from any thread.
    sink& target() { return *target_; }
    // The device time up to which the sink has taken its messages and advances, for a
    // progress display: with the virtual clock the device runs ahead by what the ring holds.
    int64_t reached_ns() const { return reached_ns_.load(std::memory_order_relaxed); }

private:
    // An advance that the sink's thread has taken: it can no longer be moved on.
    static constexpr int64_t ADVANCE_TAKEN = INT64_MIN;

    struct slot {
        bool is_advance = false;
        midi_message message;
        // An advance's device time; the producer moves it on while it is still queued.
        std::atomic<int64_t> advance_ns{0};
    };

    void run();
    bool wait_for_room();
    slot& next_slot();
    void publish_slot();
    bool wait_for_items();

    std::unique_ptr<sink> target_;
    std::string name_;
    bool virtual_clock_;
    size_t capacity_;
    std::vector<slot> ring_;

    // Items ever queued (the producer's) and ever taken (the sink thread's): the ring holds
    // tail_ - head_ of them. Each on a cache line of its own, with the other side's last
    // known value beside it.
    alignas(64) std::atomic<uint64_t> tail_{0};
    uint64_t head_seen_ = 0;
    bool last_is_advance_ = false;
    int64_t last_advance_ns_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0};
    uint64_t tail_seen_ = 0;

    // Sleeping and waking: a side that is about to sleep raises its flag under lock_ and
    // looks once more; the other side, seeing the flag after its own update, takes lock_ to
    // notify.
    alignas(64) std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable taken_;
    std::atomic<bool> sink_asleep_{false};
    std::atomic<bool> producer_asleep_{false};
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int64_t> reached_ns_{0};
    std::condition_variable finished_cv_;
    bool finished_ = false;  // under lock_: sink::close has returned
    std::thread thread_;
};

}  // namespace mpu401
