#pragma once
// Exact timing between the file and the device. The file says when each event happens (its
// division and tempo map, or its SMPTE rate); the device counts ticks at the timebase and
// whole-number tempo it was sent. Both clocks are kept as absolute times in attoseconds with
// their fractional remainders, and every entry queued carries the device ticks, rounded to
// the nearest, that bring the device time to its event's file time. Rounding errors thus
// never add up, whatever the division and tempo.

#include <cstdint>

namespace midi {

using u128 = unsigned __int128;

constexpr int MPU_TEMPO_MIN_BPM = 8;
constexpr int MPU_TEMPO_MAX_BPM = 250;
constexpr int DEFAULT_TEMPO_BPM = 120;
constexpr uint32_t DEFAULT_TEMPO_US = 500000;  // per quarter note, the file format's default
// Divisions that give no usable time (0, unknown SMPTE frame codes) play at this.
constexpr int FALLBACK_DIVISION = 96;

// How a file's division is played: the timebase command queued at Play and the length of
// one file tick.
struct division_plan {
    int timebase_command = 0;   // 0xC2..0xC8
    int device_timebase = 0;    // ticks per quarter note the command sets
    bool smpte = false;         // real-time ticks; tempo events change nothing
    bool unusable = false;      // the division gives no time: FALLBACK_DIVISION is used
    uint32_t ticks_per_quarter = 0;  // metrical divisions (FALLBACK_DIVISION when unusable)
    uint64_t smpte_frames_num = 0;   // frames per second = num / den
    uint64_t smpte_frames_den = 1;
    uint32_t smpte_ticks_per_frame = 0;
};

division_plan plan_division(int32_t division);

// The tempo quotient: quarter notes per minute, truncated, then kept within what the
// device takes (never wrapped). microseconds must be above 0.
int device_tempo_bpm(uint32_t microseconds);

struct song_clock {
    // File time = file_as + file_rem / file_den attoseconds.
    u128 file_as = 0;
    u128 file_rem = 0;
    u128 file_tick_num = 0;  // one file tick = file_tick_num / file_den attoseconds
    u128 file_den = 1;
    bool smpte = false;
    uint32_t ticks_per_quarter = 0;
    uint32_t file_tempo_us = DEFAULT_TEMPO_US;

    // Device time = device_as + device_rem / (device_tempo_bpm * device_timebase) as.
    u128 device_as = 0;
    u128 device_rem = 0;
    int device_tempo_bpm = DEFAULT_TEMPO_BPM;
    int device_timebase = 0;
};

// A clock at time 0 for a song of this division, with the device at the plan's timebase
// and the default tempo.
song_clock start_clock(const division_plan& plan);

void advance_file(song_clock& clock, uint32_t file_ticks);
// A tempo event (microseconds per quarter note, above 0) of a metrical division.
void set_file_tempo(song_clock& clock, uint32_t microseconds);

// Device ticks from the device time so far to the current file time, rounded to the
// nearest, at least 0 and at most INT32_MAX. Changes nothing.
uint32_t device_ticks_due(const song_clock& clock);
// The same, rounded down: the device tick at or before the current file time. A tempo or
// metre command goes there, so that the device changes tempo no later than the file does
// and what follows is placed on the new tempo's ticks from that instant.
uint32_t device_ticks_before(const song_clock& clock);
// An entry with these ticks has been queued.
void advance_device(song_clock& clock, uint32_t device_ticks);
// A tempo command has been queued.
void set_device_tempo(song_clock& clock, int tempo_bpm);

int64_t file_time_us(const song_clock& clock);
int64_t device_time_us(const song_clock& clock);

}  // namespace midi
