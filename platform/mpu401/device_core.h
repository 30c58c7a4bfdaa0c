#pragma once
// The MPU-401 in intelligent mode as a deterministic state machine: commands, host data
// bytes and the passing of device time go in; the bytes the host reads and the stamped
// messages that leave MIDI OUT come out. No threads, no clocks, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace mpu401 {

// Commands (the command port).
constexpr uint8_t CMD_STOP_PLAY = 0x05;
constexpr uint8_t CMD_START_PLAY = 0x0A;
constexpr uint8_t CMD_NO_REALTIME = 0x32;
constexpr uint8_t CMD_UART_MODE = 0x3F;
constexpr uint8_t CMD_REQUEST_PLAY_COUNTER = 0xA0;  // 0xA0..0xA7: track 1..8
constexpr uint8_t CMD_REQUEST_VERSION = 0xAC;
constexpr uint8_t CMD_REQUEST_REVISION = 0xAD;
constexpr uint8_t CMD_REQUEST_TEMPO = 0xAF;
constexpr uint8_t CMD_RESET_RELATIVE_TEMPO = 0xB1;
constexpr uint8_t CMD_CLEAR_PLAY_COUNTERS = 0xB8;
constexpr uint8_t CMD_CLEAR_PLAY_MAP = 0xB9;
constexpr uint8_t CMD_TIMEBASE_48 = 0xC2;   // 0xC2..0xC8: timebase (cmd - 0xC0) * 24
constexpr uint8_t CMD_TIMEBASE_192 = 0xC8;
constexpr uint8_t CMD_WANT_TO_SEND = 0xD0;  // 0xD0..0xD7: track 1..8
constexpr uint8_t CMD_SEND_SYSTEM = 0xDF;
constexpr uint8_t CMD_TEMPO = 0xE0;
constexpr uint8_t CMD_RELATIVE_TEMPO = 0xE1;
constexpr uint8_t CMD_METRONOME_CLOCKS = 0xE4;
constexpr uint8_t CMD_MEASURE_BEATS = 0xE6;
constexpr uint8_t CMD_ACTIVE_TRACKS = 0xEC;
constexpr uint8_t CMD_RESET = 0xFF;

// Bytes in the track-data stream and to the host.
constexpr uint8_t MARK_TRACK_REQUEST = 0xF0;  // 0xF0..0xF7: request for track 1..8
constexpr uint8_t MARK_TIMING_OVERFLOW = 0xF8;
constexpr uint8_t MARK_NOP = 0xF8;
constexpr uint8_t MARK_MEASURE_END = 0xF9;
constexpr uint8_t MARK_DATA_END = 0xFC;
constexpr uint8_t MARK_ALL_END = 0xFC;
constexpr uint8_t MARK_CLOCK_TO_HOST = 0xFD;
constexpr uint8_t MARK_ACK = 0xFE;

constexpr int TRACK_COUNT = 8;
constexpr uint32_t OVERFLOW_TICKS = 240;

// A message that left MIDI OUT, stamped with its due device time.
struct midi_message {
    int64_t due_ns = 0;
    std::vector<uint8_t> bytes;
};

// The outcome of one command: its acknowledgement and, for a request command, its answer.
// These go back to the driver, never into the host byte stream.
struct command_outcome {
    bool acknowledged = true;
    std::optional<uint8_t> answer;
};

// The whole device: see device_core.cpp. Members carry their power-on values as default
// initialisers, so a reset is assigning a fresh core_state (keeping the clock).
struct core_state {
    // Filled in with the device state (mode, play, timebase, tempo, tracks, requests,
    // sounding notes and pedals, ...).
    int64_t now_ns = 0;                    // current device time
    bool send_realtime = false;            // MIDI Start/Stop for 0x0A/0x05 (driver option)
    std::deque<uint8_t> host_bytes;        // bytes the host reads (requests, All End, clocks)
    std::vector<midi_message> midi_out;    // appended in stamp order; the driver takes them
    uint64_t protocol_errors = 0;
};

// Every input first moves device time to now_ns (never backwards) as core_advance does.
command_outcome core_command(core_state& core, uint8_t command, const uint8_t* data,
                             size_t count, int64_t now_ns);
void core_write(core_state& core, const uint8_t* bytes, size_t count, int64_t now_ns);
// Plays what falls due up to now_ns and raises the requests that go with it.
void core_advance(core_state& core, int64_t now_ns);
// The next instant at which something happens by itself (a counter running out), or none
// when nothing is counting (stopped, or every track waiting for the host).
std::optional<int64_t> core_next_due(const core_state& core);
// Silences what sounds (note-offs, then pedals up) as at close.
void core_silence(core_state& core);

}  // namespace mpu401
