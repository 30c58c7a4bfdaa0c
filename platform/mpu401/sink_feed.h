#pragma once
// The hand-off between the device and one sink: a bounded queue drained by a thread of the
// sink's own, so a sink that is slow or blocks delays only itself. With the real-time clock
// a full queue drops the message (said once on standard error), and the sink's thread runs
// at the clock thread's priority, since a message is only as punctual as its delivery. With
// a virtual clock the producer waits for room instead: nothing can fall behind there, and
// an offline render must be complete.

#include "platform/mpu401/sink.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mpu401 {

constexpr size_t SINK_FEED_CAPACITY = 4096;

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
    void close();

    uint64_t dropped() const;

private:
    struct item {
        bool is_advance = false;
        midi_message message;  // for an advance, only due_ns counts
    };
    void run();
    bool wait_for_room(std::unique_lock<std::mutex>& lock);
    void push(item next, std::unique_lock<std::mutex>& lock);
    bool wait_for_items(std::unique_lock<std::mutex>& lock);

    std::unique_ptr<sink> target_;
    std::string name_;
    bool virtual_clock_;
    size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::condition_variable taken_;
    std::deque<item> items_;
    // items_.size(), readable without the lock by the sink's thread while it spins.
    std::atomic<size_t> queued_count_{0};
    // Who sleeps on queued_ / taken_: only then does the other side notify.
    bool sink_asleep_ = false;
    bool producer_asleep_ = false;
    bool closing_ = false;
    uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace mpu401
