/*
 * Builds a song's tempo and metre map and converts between file ticks, microseconds, device ticks,
 * and bars and beats. start_song_map gives each list a first point, then add_tempo and add_metre
 * append in tick order, each new point carrying the time, device ticks or bars summed up to it. A
 * lookup therefore binary-searches for the point in force and extends from it in a straight line.
 * The bar and device-tick searches also read length_ticks, which the caller must set first.
 */
#include "midi/song_map.h"

#include "midi/song_clock.h"

#include <algorithm>
#include <cmath>

namespace midi {

namespace {

constexpr double US_PER_MINUTE = 60e6;
constexpr uint32_t QUARTERS_PER_WHOLE = 4;

double us_per_tick(const song_map& map, const tempo_point& tempo) {
    return map.smpte ? map.smpte_us_per_tick : double(tempo.tempo_us) / map.ticks_per_quarter;
}

// The device runs at a whole-number tempo, so its ticks drift from the file's. At 350000 us per
// quarter it plays 171 bpm, and with timebase 96 a file quarter spans 95.76 device ticks, not 96.
double device_ticks_per_us(const song_map& map, const tempo_point& tempo) {
    return double(tempo.device_tempo_bpm) * map.device_timebase / US_PER_MINUTE;
}

// 6/8 at 96 ticks per quarter gives 6 * 96 * 4 >> 3 = 288. The result is at least 1 because
// callers divide by it.
uint32_t bar_ticks(const song_map& map, const metre_point& metre) {
    uint64_t ticks = uint64_t(metre.numerator) * map.ticks_per_quarter * QUARTERS_PER_WHOLE >>
                     std::min<int>(metre.denominator_power, 31);
    return uint32_t(std::clamp<uint64_t>(ticks, 1, UINT32_MAX));
}

uint32_t beat_ticks(const song_map& map, const metre_point& metre) {
    return std::max<uint32_t>(1, bar_ticks(map, metre) / std::max<uint32_t>(1, metre.numerator));
}

// The index of the last point at or before tick.
template <class Points>
size_t point_at(const Points& points, uint32_t tick) {
    auto after = std::upper_bound(points.begin(), points.end(), tick,
                                  [](uint32_t t, const auto& point) { return t < point.tick; });
    return after == points.begin() ? 0 : size_t(after - points.begin() - 1);
}

uint32_t clamp_tick(double tick) {
    // Written as a negation so that NaN also gives 0; converting it to an integer would be
    // undefined.
    if (!(tick > 0)) return 0;
    return tick >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(tick);
}

}  // namespace

song_map start_song_map(int32_t division, int device_timebase) {
    song_map map;
    map.device_timebase = device_timebase;
    const division_plan plan = plan_division(division);
    map.smpte = plan.smpte;
    if (plan.smpte) {
        const double ticks_per_second =
            double(plan.smpte_frames_num) * plan.smpte_ticks_per_frame / plan.smpte_frames_den;
        map.smpte_us_per_tick = 1e6 / ticks_per_second;
        // SMPTE files have no quarter note, so one is taken as half a second, its length at 120
        // bpm: 25 frames of 40 ticks give 500.
        map.ticks_per_quarter = std::max<uint32_t>(1, uint32_t(ticks_per_second / 2));
    } else {
        map.ticks_per_quarter = plan.ticks_per_quarter;
    }
    tempo_point first;
    first.tempo_us = DEFAULT_TEMPO_US;
    first.device_tempo_bpm = DEFAULT_TEMPO_BPM;
    map.tempos.push_back(first);
    map.metres.push_back(metre_point{});
    return map;
}

void add_tempo(song_map& map, uint32_t tick, uint32_t tempo_us) {
    // A zero tempo would make ticks last no time, and us_to_tick divides by that length.
    if (map.smpte || tempo_us == 0) return;
    const tempo_point& last = map.tempos.back();
    tempo_point point;
    point.tick = std::max(tick, last.tick);
    point.tempo_us = tempo_us;
    const double span_us = double(point.tick - last.tick) * us_per_tick(map, last);
    point.time_us = last.time_us + span_us;
    point.device_ticks = last.device_ticks + span_us * device_ticks_per_us(map, last);
    point.device_tempo_bpm = device_tempo_bpm(tempo_us);
    // A second tempo on the same tick replaces the first, keeping ticks strictly rising.
    if (point.tick == last.tick)
        map.tempos.back() = point;
    else
        map.tempos.push_back(point);
}

void add_metre(song_map& map, uint32_t tick, uint8_t numerator, uint8_t denominator_power,
               uint8_t clocks_per_click) {
    const metre_point& last = map.metres.back();
    metre_point point;
    point.tick = std::max(tick, last.tick);
    point.numerator = std::max<uint8_t>(1, numerator);
    point.denominator_power = denominator_power;
    point.clocks_per_click = clocks_per_click;
    const uint32_t length = bar_ticks(map, last);
    // Rounds up, so a metre change inside a bar cuts it short and starts a new one. With 384-tick
    // bars from tick 0, a change at 400 gives (400 + 383) / 384 = 2, counted from 0.
    point.bar = last.bar + (point.tick - last.tick + length - 1) / length;
    if (point.tick == last.tick)
        map.metres.back() = point;
    else
        map.metres.push_back(point);
}

// The reference points into map.tempos, so a later add_tempo may invalidate it.
const tempo_point& tempo_at(const song_map& map, uint32_t tick) {
    return map.tempos[point_at(map.tempos, tick)];
}

const metre_point& metre_at(const song_map& map, uint32_t tick) {
    return map.metres[point_at(map.metres, tick)];
}

double tick_to_us(const song_map& map, uint32_t tick) {
    const tempo_point& tempo = tempo_at(map, tick);
    return tempo.time_us + double(tick - tempo.tick) * us_per_tick(map, tempo);
}

uint32_t us_to_tick(const song_map& map, double time_us) {
    auto after = std::upper_bound(map.tempos.begin(), map.tempos.end(), time_us,
                                  [](double t, const tempo_point& point) { return t < point.time_us; });
    const tempo_point& tempo = after == map.tempos.begin() ? map.tempos.front() : *(after - 1);
    // Adding 0.5 before truncation rounds to the nearest tick.
    return clamp_tick(tempo.tick + (time_us - tempo.time_us) / us_per_tick(map, tempo) + 0.5);
}

bar_beat tick_to_bar_beat(const song_map& map, uint32_t tick) {
    const metre_point& metre = metre_at(map, tick);
    const uint32_t into = tick - metre.tick;
    const uint32_t bar_length = bar_ticks(map, metre);
    bar_beat at;
    at.bar = metre.bar + into / bar_length + 1;
    at.beat = std::min<uint32_t>(metre.numerator, (into % bar_length) / beat_ticks(map, metre)) + 1;
    // Beat length is rounded down, so leftover ticks at a bar's end could count as an extra beat;
    // they stay in the last one.
    at.beat = std::min<uint32_t>(at.beat, metre.numerator);
    return at;
}

uint32_t bar_start_tick(const song_map& map, int64_t bar) {
    if (bar <= 1) return 0;
    const uint32_t last_bar = tick_to_bar_beat(map, map.length_ticks).bar;
    // Bars are numbered from 1 for callers but stored from 0; a bar past the end becomes the
    // song's last.
    const uint32_t wanted = uint32_t(std::min<int64_t>(bar, last_bar)) - 1;
    auto after = std::upper_bound(map.metres.begin(), map.metres.end(), wanted,
                                  [](uint32_t b, const metre_point& point) { return b < point.bar; });
    const metre_point& metre = after == map.metres.begin() ? map.metres.front() : *(after - 1);
    const uint64_t tick = metre.tick + uint64_t(wanted - metre.bar) * bar_ticks(map, metre);
    return uint32_t(std::min<uint64_t>(tick, map.length_ticks));
}

// Goes through time, since device ticks and file ticks differ in length: at 120 bpm, timebase 96
// and 480 ticks per quarter, 48 device ticks from 0 last 250000 us, which is tick 240. A negative
// count is taken as 0.
uint32_t tick_after_device_ticks(const song_map& map, uint32_t from_tick, double device_ticks) {
    const tempo_point& start = tempo_at(map, from_tick);
    const double start_us = tick_to_us(map, from_tick);
    const double target = start.device_ticks +
                          (start_us - start.time_us) * device_ticks_per_us(map, start) +
                          std::max(0.0, device_ticks);
    auto after = std::upper_bound(map.tempos.begin(), map.tempos.end(), target,
                                  [](double d, const tempo_point& point) { return d < point.device_ticks; });
    const tempo_point& tempo = after == map.tempos.begin() ? map.tempos.front() : *(after - 1);
    const double time_us =
        tempo.time_us + (target - tempo.device_ticks) / device_ticks_per_us(map, tempo);
    return std::min(map.length_ticks, std::max(from_tick, us_to_tick(map, time_us)));
}

}  // namespace midi
