#include "platform/mpu401/sink_feed.h"

#include "platform/os/device.h"

#include <iostream>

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
    return os::wait_until(lock, taken_, std::chrono::steady_clock::time_point::max(),
                          [this] { return items_.size() < capacity_; });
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
    items_.push_back({false, message});
    queued_.notify_one();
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
    items_.push_back(std::move(next));
    queued_.notify_one();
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

void sink_feed::run() {
    if (!virtual_clock_) DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
    std::unique_lock lock(lock_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !items_.empty(); });
        if (items_.empty()) break;  // closing, and everything taken
        item next = std::move(items_.front());
        items_.pop_front();
        taken_.notify_one();
        lock.unlock();
        if (next.is_advance) {
            target_->advance(next.message.due_ns);
        } else {
            target_->send(next.message);
        }
        lock.lock();
    }
    lock.unlock();
    target_->close();
}

}  // namespace mpu401
