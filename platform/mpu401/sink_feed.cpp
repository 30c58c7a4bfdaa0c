#include "platform/mpu401/sink_feed.h"

#include "platform/os/device.h"
#include "platform/os/spin_wait.h"

#include <iostream>
#include <utility>

namespace mpu401 {

sink_feed::sink_feed(std::unique_ptr<sink> target, std::string name, bool virtual_clock,
                     size_t capacity)
    : target_(std::move(target)),
      name_(std::move(name)),
      virtual_clock_(virtual_clock),
      capacity_(capacity),
      thread_([this] { run(); }) {}

sink_feed::~sink_feed() { close(); }

bool sink_feed::wait_for_room(std::unique_lock<std::mutex>& lock) {
    if (items_.size() < capacity_) return true;
    if (!virtual_clock_) return false;
    producer_asleep_ = true;
    struct awake {
        bool& asleep;
        ~awake() { asleep = false; }  // under the lock, also when a kill unwinds the wait
    } woke{producer_asleep_};
    return os::wait_until(lock, taken_, std::chrono::steady_clock::time_point::max(),
                          [this] { return items_.size() < capacity_; });
}

// Wakes the sink's thread only when it sleeps: while it works through the queue, or has
// been woken already, a new item costs no call.
void sink_feed::push(item next, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(next));
    const size_t queued = items_.size();
    const bool wake = std::exchange(sink_asleep_, false);
    lock.unlock();
    // After the unlock, so that a spinning sink thread does not run into the held lock.
    queued_count_.store(queued, std::memory_order_release);
    if (wake) queued_.notify_one();
}

void sink_feed::send(const midi_message& message) {
    std::unique_lock lock(lock_);
    if (closing_) return;
    if (!wait_for_room(lock)) {
        if (dropped_++ == 0) {
            std::cerr << "MPU401: sink " << name_
                      << " is not keeping up; dropping MIDI messages for it\n";
        }
        return;
    }
    push({false, message}, lock);
}

void sink_feed::advance(int64_t now_ns) {
    std::unique_lock lock(lock_);
    if (closing_) return;
    // Consecutive advances collapse into the latest one.
    if (!items_.empty() && items_.back().is_advance) {
        items_.back().message.due_ns = now_ns;
        return;
    }
    if (!wait_for_room(lock)) return;
    item next{true, {}};
    next.message.due_ns = now_ns;
    push(std::move(next), lock);
}

void sink_feed::close() {
    {
        std::lock_guard lock(lock_);
        if (closing_) return;
        closing_ = true;
        queued_.notify_one();
    }
    thread_.join();
}

uint64_t sink_feed::dropped() const {
    std::lock_guard lock(lock_);
    return dropped_;
}

// With the virtual clock the device hands over messages microseconds apart: a short spin
// keeps the thread awake through a song, where sleeping would cost a wake-up per message.
// Called without the lock; returns with it. queued_count_ is only a hint (the producer
// stores it after unlocking): what counts is items_, looked at under the lock.
bool sink_feed::wait_for_items(std::unique_lock<std::mutex>& lock) {
    if (virtual_clock_)
        os::spin_until([this] { return queued_count_.load(std::memory_order_acquire) > 0; });
    lock.lock();
    while (items_.empty() && !closing_) {
        sink_asleep_ = true;
        queued_.wait(lock);
    }
    sink_asleep_ = false;
    return !items_.empty();  // empty: closing, and everything taken
}

void sink_feed::run() {
    if (!virtual_clock_) DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
    std::unique_lock lock(lock_, std::defer_lock);
    while (wait_for_items(lock)) {
        item next = std::move(items_.front());
        items_.pop_front();
        queued_count_.store(items_.size(), std::memory_order_relaxed);
        const bool wake_producer = std::exchange(producer_asleep_, false);
        lock.unlock();
        if (wake_producer) taken_.notify_one();
        if (next.is_advance) {
            target_->advance(next.message.due_ns);
        } else {
            target_->send(next.message);
        }
    }
    lock.unlock();
    target_->close();
}

}  // namespace mpu401
