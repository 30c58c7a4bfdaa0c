#pragma once
// Where things are in a song: its tempo and metre maps as the file gives them, built by the
// scan at Play, and the conversions between file ticks, time, bars and beats, and the ticks
// the device counts.

#include <cstdint>
#include <vector>

namespace midi {

struct tempo_point {
    uint32_t tick = 0;
    uint32_t tempo_us = 500000;  // per quarter note
    double time_us = 0;          // from the song's start
    int device_tempo_bpm = 120;  // what the device plays this stretch at
    double device_ticks = 0;     // device ticks from the song's start to here
};

// A metre event starts a bar, even in mid-bar: the bar it cuts short counts as one.
struct metre_point {
    uint32_t tick = 0;
    uint8_t numerator = 4;
    uint8_t denominator_power = 2;  // the denominator is 2 to this power
    uint8_t clocks_per_click = 24;
    uint32_t bar = 0;               // bars before this one
};

struct song_map {
    bool smpte = false;
    // File ticks per quarter note; for a SMPTE division, those of half a second.
    uint32_t ticks_per_quarter = 96;
    double smpte_us_per_tick = 0;
    int device_timebase = 96;
    uint32_t length_ticks = 0;  // the last event's tick (End of Track included)
    std::vector<tempo_point> tempos;  // the first at tick 0
    std::vector<metre_point> metres;  // the first at tick 0 (4/4 unless the file says)
};

// A map with only the defaults in force, for a song of this division and device timebase.
song_map start_song_map(int32_t division, int device_timebase);
// Adds a tempo or metre event at tick (not before the last one added).
void add_tempo(song_map& map, uint32_t tick, uint32_t tempo_us);
void add_metre(song_map& map, uint32_t tick, uint8_t numerator, uint8_t denominator_power,
               uint8_t clocks_per_click);

const tempo_point& tempo_at(const song_map& map, uint32_t tick);
const metre_point& metre_at(const song_map& map, uint32_t tick);

double tick_to_us(const song_map& map, uint32_t tick);
uint32_t us_to_tick(const song_map& map, double time_us);

struct bar_beat {
    uint32_t bar = 1;   // from 1
    uint32_t beat = 1;  // from 1, in the metre's own beats
};
bar_beat tick_to_bar_beat(const song_map& map, uint32_t tick);
// The tick where bar (from 1) begins, within the song: bars before the first give 0, bars
// past the last give the start of the last.
uint32_t bar_start_tick(const song_map& map, int64_t bar);

// The file tick that device_ticks of play bring a run that started at from_tick to, within
// the song.
uint32_t tick_after_device_ticks(const song_map& map, uint32_t from_tick, double device_ticks);

}  // namespace midi
