#pragma once
// For the benchmarks that time a message leaving MIDI OUT: they read the raw MIDI bytes that
// a rawmidi sink writes into a FIFO, and take each whole channel message (running status
// followed, real-time bytes passed over) with the instant its bytes were read.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bench {

inline long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls on_message(status, data1, data2, read_at_ns) for each channel message read from fd
// (data2 is 0 for two-byte messages), until reading is cleared.
template <typename OnMessage>
void read_midi_messages(int fd, const std::atomic<bool>& reading, OnMessage on_message)
{
    uint8_t status = 0;
    uint8_t data[2] = {};
    int have = 0;
    while (reading.load()) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) != 1)
            continue;
        uint8_t buffer[4096];
        const ssize_t count = read(fd, buffer, sizeof buffer);
        const long long at = now_ns();
        for (ssize_t i = 0; i < count; ++i) {
            const uint8_t b = buffer[i];
            if (b >= 0xF8)
                continue;  // real-time bytes stand between others
            if (b & 0x80) {
                status = b;
                have = 0;
                continue;
            }
            if (status < 0x80 || status >= 0xF0)
                continue;
            data[have++] = b;
            const int needed = (status & 0xE0) == 0xC0 ? 1 : 2;
            if (have < needed)
                continue;
            have = 0;
            on_message(status, data[0], needed == 2 ? data[1] : uint8_t(0), at);
        }
    }
}

}  // namespace bench
