#include "platform/mpu401/sink_feed.h"

#include "platform/mpu401/report.h"
#include "platform/os/device.h"
#include "platform/os/spin_wait.h"

#include <utility>

namespace mpu401 {

sink_feed::sink_feed(std::unique_ptr<sink> target, std::string name, bool virtual_clock,
                     size_t capacity)
    : target_(std::move(target)),
      name_(std::move(name)),
      virtual_clock_(virtual_clock),
      capacity_(capacity),
      ring_(capacity),
      thread_([this] { run(); }) {}

sink_feed::~sink_feed() { close(); }

bool sink_feed::wait_for_room() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_seen_ < capacity_) return true;
    head_seen_ = head_.load(std::memory_order_acquire);
    if (tail - head_seen_ < capacity_) return true;
    if (!virtual_clock_) return false;
    const auto room = [&] {
        head_seen_ = head_.load();
        return tail - head_seen_ < capacity_;
    };
    if (os::spin_until(room)) return true;
    std::unique_lock lock(lock_);
    struct awake {
        std::atomic<bool>& asleep;
        ~awake() { asleep.store(false); }  // also when a kill unwinds the wait
    } woke{producer_asleep_};
    return os::wait_until(lock, taken_, std::chrono::steady_clock::time_point::max(), [&] {
        producer_asleep_.store(true);
        return room();
    });
}

sink_feed::slot& sink_feed::next_slot() {
    return ring_[tail_.load(std::memory_order_relaxed) % capacity_];
}

// The sink's thread is woken only when it sleeps: while it works through the ring, or has
// been woken already, a new item costs no call.
void sink_feed::publish_slot() {
    tail_.store(tail_.load(std::memory_order_relaxed) + 1);
    if (sink_asleep_.load() && sink_asleep_.exchange(false)) {
        std::lock_guard lock(lock_);
        queued_.notify_one();
    }
}

void sink_feed::send(const midi_message& message) {
    if (closing_.load(std::memory_order_relaxed)) return;
    if (!wait_for_room()) {
        if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0) {
            report("sink " + name_ + " is not keeping up; dropping MIDI messages for it");
        }
        return;
    }
    slot& next = next_slot();
    next.is_advance = false;
    next.message = message;
    last_is_advance_ = false;
    publish_slot();
}

void sink_feed::advance(int64_t now_ns) {
    if (closing_.load(std::memory_order_relaxed)) return;
    // Consecutive advances collapse into the latest one, as long as the sink's thread has
    // not taken the queued one yet.
    if (last_is_advance_) {
        slot& last = ring_[(tail_.load(std::memory_order_relaxed) - 1) % capacity_];
        if (last.advance_ns.compare_exchange_strong(last_advance_ns_, now_ns)) {
            last_advance_ns_ = now_ns;
            return;
        }
    }
    if (!wait_for_room()) return;
    slot& next = next_slot();
    next.is_advance = true;
    next.advance_ns.store(now_ns, std::memory_order_relaxed);
    last_is_advance_ = true;
    last_advance_ns_ = now_ns;
    publish_slot();
}

void sink_feed::close() {
    {
        std::lock_guard lock(lock_);
        if (closing_.exchange(true)) return;
        queued_.notify_one();
    }
    if (!target_->writes_file()) {
        std::unique_lock lock(lock_);
        if (!finished_cv_.wait_for(lock, SINK_CLOSE_LIMIT, [this] { return finished_; })) {
            lock.unlock();
            target_->cut_short();
        }
    }
    thread_.join();
}

void sink_feed::cut_short() { target_->cut_short(); }

void sink_feed::discard() { target_->discard(); }

uint64_t sink_feed::dropped() const { return dropped_.load(std::memory_order_relaxed); }

// With the virtual clock the device hands over messages microseconds apart: a short spin
// keeps the thread awake through a song, where sleeping would cost a wake-up per message.
// Returns false once closing with the ring empty.
bool sink_feed::wait_for_items() {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (tail_seen_ != head) return true;
    const auto arrived = [&] {
        tail_seen_ = tail_.load();
        return tail_seen_ != head;
    };
    if (arrived() || (virtual_clock_ && os::spin_until(arrived))) return true;
    std::unique_lock lock(lock_);
    for (;;) {
        sink_asleep_.store(true);
        if (arrived()) break;
        if (closing_.load()) break;
        queued_.wait(lock);
    }
    sink_asleep_.store(false);
    return tail_seen_ != head;
}

void sink_feed::run() {
    if (!virtual_clock_) DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
    midi_message message;
    while (wait_for_items()) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        slot& next = ring_[head % capacity_];
        const bool is_advance = next.is_advance;
        int64_t advance_ns = 0;
        if (is_advance)
            advance_ns = next.advance_ns.exchange(ADVANCE_TAKEN);
        else
            message = std::move(next.message);
        // The slot is free before the call: a sink stuck in send holds one message, and the
        // ring stays open for as many as it holds.
        head_.store(head + 1);
        if (producer_asleep_.load() && producer_asleep_.exchange(false)) {
            std::lock_guard lock(lock_);
            taken_.notify_one();
        }
        if (is_advance) {
            target_->advance(advance_ns);
            reached_ns_.store(advance_ns, std::memory_order_relaxed);
        } else {
            target_->send(message);
            reached_ns_.store(message.due_ns, std::memory_order_relaxed);
        }
    }
    target_->close();
    std::lock_guard lock(lock_);
    finished_ = true;
    finished_cv_.notify_all();
}

}  // namespace mpu401
