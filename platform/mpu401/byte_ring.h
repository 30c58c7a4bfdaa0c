#pragma once
// A lock-free byte ring between one producer and one consumer, for handing MIDI between a
// JACK process callback and an ordinary thread. The running totals are published with
// release stores, so the bytes behind them are visible to the other side without a lock,
// and a thread sanitizer can see why. (jack_ringbuffer's indices are plain volatile words
// with no ordering of their own.)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpu401 {

class byte_ring {
public:
    explicit byte_ring(size_t capacity) : bytes_(capacity) {}

    size_t room() const {
        return bytes_.size() -
               (written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
    }
    size_t readable() const {
        return written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }

    // Publishes head and body together; the caller has checked room().
    void put(const void* head, size_t head_size, const void* body, size_t body_size) {
        const size_t at = written_.load(std::memory_order_relaxed);
        copy_in(at, static_cast<const uint8_t*>(head), head_size);
        copy_in(at + head_size, static_cast<const uint8_t*>(body), body_size);
        written_.store(at + head_size + body_size, std::memory_order_release);
    }
    // Reads count bytes at offset past the read position, without taking them.
    void peek(size_t offset, void* out, size_t count) const {
        const size_t at = read_.load(std::memory_order_relaxed) + offset;
        auto* target = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i) target[i] = bytes_[(at + i) % bytes_.size()];
    }
    void take(size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

private:
    void copy_in(size_t at, const uint8_t* data, size_t count) {
        for (size_t i = 0; i < count; ++i) bytes_[(at + i) % bytes_.size()] = data[i];
    }

    std::vector<uint8_t> bytes_;
    std::atomic<size_t> written_{0};
    std::atomic<size_t> read_{0};
};

}  // namespace mpu401
