#pragma once
// A minimal host for the MPU401 device, shared by the synth test and the synth_onsets
// benchmark: it plays a list of events on track 1 through DosOpen/DosDevIOCtl/DosRead/DosWrite
// (the driver configured by TARNELIO_MIDI_OUT) and knows each event's ideal device time from
// the same tick arithmetic the device documents, so what the sinks render can be checked
// against it.

#include "platform/mpu401/device_core.h"
#include "platform/mpu401/driver.h"
#include "platform/os/os.h"
#include "tests/mpu401/device_file.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace devicehost {

constexpr uint8_t TRACK_1_MASK = 0x01;
constexpr uint8_t TIMING_MAX = 0xEF;
constexpr uint32_t OVERFLOW_TICKS = mpu401::OVERFLOW_TICKS;
constexpr int TIMEBASE_PPQ = 192;  // set with CMD_TIMEBASE_192

struct host_event {
    uint32_t delay_ticks = 0;    // after the previous event (or the start)
    std::vector<uint8_t> bytes;  // a channel message; empty: none (the data end)
    uint8_t tempo_bpm = 0;       // when not 0, set before this event's delay runs
};

// The ideal device time of each event: the start of play is device time 0, and a delay
// counts from the previous event at the tempo in force. Exact to the ns (rounded).
inline std::vector<int64_t> ideal_times_ns(const std::vector<host_event>& events,
                                           uint8_t initial_tempo_bpm) {
    std::vector<int64_t> times;
    long double elapsed_ns = 0;  // 64-bit mantissa: far below 1 ns over hours
    uint8_t tempo = initial_tempo_bpm;
    for (const host_event& event : events) {
        if (event.tempo_bpm) tempo = event.tempo_bpm;
        elapsed_ns += static_cast<long double>(event.delay_ticks) * 60e9L / (tempo * TIMEBASE_PPQ);
        times.push_back(static_cast<int64_t>(elapsed_ns + 0.5L));
    }
    return times;
}

class host {
public:
    // Opens "MPU401" with config as TARNELIO_MIDI_OUT.
    APIRET open(const std::string& config) { return device_.open(config); }
    void close() { device_.close(); }
    HFILE handle() const { return device_.hf; }

    // Plays events on track 1 at timebase 192 and initial_tempo_bpm, then the data end after
    // tail_ticks more, and waits for All End. False with a reason when the device misbehaves.
    // between_events, when given, is called each time the device asks for the next event or
    // the data end (the event before has played), and once more at All End.
    bool play(const std::vector<host_event>& events, uint8_t initial_tempo_bpm,
              uint32_t tail_ticks, std::string& error,
              const std::function<void()>& between_events = {}) {
        if (command(mpu401::CMD_TIMEBASE_192) || command_byte(mpu401::CMD_TEMPO, initial_tempo_bpm) ||
            command_byte(mpu401::CMD_ACTIVE_TRACKS, TRACK_1_MASK) ||
            command(mpu401::CMD_CLEAR_PLAY_COUNTERS)) {
            error = "a command failed";
            return false;
        }
        const int64_t before_ns = monotonic_ns();
        const APIRET started = command(mpu401::CMD_START_PLAY);
        start_monotonic_ns = (before_ns + monotonic_ns()) / 2;
        if (started) {
            error = "start play failed";
            return false;
        }
        for (const host_event& event : events) {
            if (!await_request(error)) return false;
            if (between_events) between_events();
            if (event.tempo_bpm && command_byte(mpu401::CMD_TEMPO, event.tempo_bpm)) {
                error = "tempo command failed";
                return false;
            }
            if (!reply(event.delay_ticks, event.bytes, error)) return false;
        }
        if (!await_request(error)) return false;
        if (between_events) between_events();
        if (!reply(tail_ticks, {mpu401::MARK_DATA_END}, error)) return false;
        for (;;) {
            uint8_t byte = 0;
            if (!read_byte(byte, error)) return false;
            if (byte != mpu401::MARK_ALL_END) continue;
            if (between_events) between_events();
            return true;
        }
    }

    // In real time: CLOCK_MONOTONIC when play started (device time of the first request),
    // to within the few microseconds the start command takes.
    int64_t start_monotonic_ns = 0;

    static int64_t monotonic_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    APIRET command(uint8_t code) { return device_.command(code); }
    APIRET command_byte(uint8_t code, uint8_t value) { return device_.command_data(code, {value}); }
    bool read_byte(uint8_t& byte, std::string& error) {
        for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
            ULONG actual = 0;
            if (DosRead(device_.hf, &byte, 1, &actual) != NO_ERROR) {
                error = "read failed";
                return false;
            }
            if (actual == 1) return true;
        }
        error = "the device sent nothing";
        return false;
    }
    bool await_request(std::string& error) {
        uint8_t byte = 0;
        if (!read_byte(byte, error)) return false;
        if (byte != mpu401::MARK_TRACK_REQUEST) {
            error = "expected a request for track 1, got byte " + std::to_string(byte);
            return false;
        }
        return true;
    }
    // Long delays go as timing overflows (240 ticks each, then the track asks again).
    bool reply(uint32_t delay_ticks, const std::vector<uint8_t>& bytes, std::string& error) {
        while (delay_ticks > TIMING_MAX) {
            if (!write({mpu401::MARK_TIMING_OVERFLOW}, error) || !await_request(error)) return false;
            delay_ticks -= OVERFLOW_TICKS;
        }
        std::vector<uint8_t> message{static_cast<uint8_t>(delay_ticks)};
        message.insert(message.end(), bytes.begin(), bytes.end());
        return write(message, error);
    }
    bool write(const std::vector<uint8_t>& bytes, std::string& error) {
        ULONG actual = 0;
        if (DosWrite(device_.hf, bytes.data(), static_cast<ULONG>(bytes.size()), &actual) != NO_ERROR ||
            actual != bytes.size()) {
            error = "write failed";
            return false;
        }
        return true;
    }

    static constexpr int READ_ATTEMPTS = 50;
    devicefile::mpu_device device_;
};

}  // namespace devicehost
