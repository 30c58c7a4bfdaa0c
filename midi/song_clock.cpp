/*
 * Keeps two running times, the file's and the device's, and works out how many device ticks lie
 * between them. plan_division turns the header's division word into a plan, and start_clock makes
 * from it the song_clock that the other functions read or change. For an event the caller advances
 * the file side, asks for the ticks due, and books the ticks it queued on the device side. Both
 * advances use the tempo in force at the call, so ticks up to a tempo change are booked before the
 * change is set.
 */
#include "midi/song_clock.h"

#include <climits>

namespace midi {

namespace {

constexpr u128 AS_PER_US = 1'000'000'000'000ull;
constexpr u128 AS_PER_SECOND = AS_PER_US * 1'000'000u;
constexpr u128 AS_PER_MINUTE = AS_PER_SECOND * 60u;

constexpr int MPU_SET_TIMEBASE = 0xC0;  // OR the timebase / 24
constexpr int MPU_TIMEBASE_STEP = 24;
constexpr int MPU_TIMEBASE_MIN_DIVISION = 48;
constexpr int MPU_TIMEBASE_MAX_DIVISION = 215;  // divides by 24 to 8, 0xC8
constexpr int MPU_FINEST_TIMEBASE = 192;

constexpr int32_t SMPTE_FLAG = 0x8000;
// Ticks beyond this difference saturate before the 128-bit product could overflow.
constexpr u128 MAX_DUE_AS = u128(1) << 100;

// A division from 48 to 215 is cut down to a multiple of 24: 100 gives 4 steps, command 0xC4 and
// timebase 96. Anything else, such as 480, gets 0xC8 and 192. ticks_per_quarter keeps the file's
// own value, so the clock makes up for the difference.
void plan_metrical(division_plan& plan, uint32_t ticks_per_quarter) {
    plan.ticks_per_quarter = ticks_per_quarter;
    if (ticks_per_quarter >= MPU_TIMEBASE_MIN_DIVISION &&
        ticks_per_quarter <= MPU_TIMEBASE_MAX_DIVISION) {
        int steps = int(ticks_per_quarter) / MPU_TIMEBASE_STEP;
        plan.timebase_command = MPU_SET_TIMEBASE | steps;
        plan.device_timebase = steps * MPU_TIMEBASE_STEP;
    } else {
        plan.timebase_command = MPU_SET_TIMEBASE | (MPU_FINEST_TIMEBASE / MPU_TIMEBASE_STEP);
        plan.device_timebase = MPU_FINEST_TIMEBASE;
    }
}

u128 device_tick_den(const song_clock& clock) {
    return u128(clock.device_tempo_bpm) * u128(clock.device_timebase);
}

}  // namespace

division_plan plan_division(int32_t division) {
    division_plan plan;
    if (division & SMPTE_FLAG) {
        // The high byte is a negative frame rate in two's complement, the low byte the ticks per
        // frame: 0xE728 reads as -25 and 40, so 1000 ticks a second.
        int frame_code = int(int8_t(uint8_t(division >> 8)));
        uint32_t ticks_per_frame = uint32_t(division & 0xFF);
        uint64_t frames_num = 0, frames_den = 1;
        switch (frame_code) {
            case -24: frames_num = 24; break;
            case -25: frames_num = 25; break;
            case -29: frames_num = 30000; frames_den = 1001; break;  // 29.97 drop frame
            case -30: frames_num = 30; break;
            default: break;
        }
        if (frames_num != 0 && ticks_per_frame != 0) {
            plan.smpte = true;
            plan.smpte_frames_num = frames_num;
            plan.smpte_frames_den = frames_den;
            plan.smpte_ticks_per_frame = ticks_per_frame;
            plan.timebase_command =
                MPU_SET_TIMEBASE | (MPU_FINEST_TIMEBASE / MPU_TIMEBASE_STEP);
            plan.device_timebase = MPU_FINEST_TIMEBASE;
            return plan;
        }
        plan.unusable = true;
    } else if (division == 0) {
        plan.unusable = true;
    }
    // An SMPTE word that gave no rate arrives here with smpte still false and plays as a metrical
    // division of 96.
    plan_metrical(plan, plan.unusable ? FALLBACK_DIVISION : uint32_t(division));
    return plan;
}

int device_tempo_bpm(uint32_t microseconds) {
    double bpm = 60.0 / (double(microseconds) / 1000000.0);
    // The limits are tested on the double, before the conversion to int: 1 microsecond would be
    // 60000000 BPM and comes back as 250, while 700000 gives 85.7 and comes back as 85.
    if (bpm < MPU_TEMPO_MIN_BPM) return MPU_TEMPO_MIN_BPM;
    if (bpm > MPU_TEMPO_MAX_BPM) return MPU_TEMPO_MAX_BPM;
    return int(bpm);
}

song_clock start_clock(const division_plan& plan) {
    song_clock clock;
    clock.smpte = plan.smpte;
    if (plan.smpte) {
        clock.file_tick_num = AS_PER_SECOND * plan.smpte_frames_den;
        clock.file_den = u128(plan.smpte_frames_num) * plan.smpte_ticks_per_frame;
    } else {
        clock.ticks_per_quarter = plan.ticks_per_quarter;
        clock.file_tick_num = u128(DEFAULT_TEMPO_US) * AS_PER_US;
        clock.file_den = plan.ticks_per_quarter;
    }
    clock.device_timebase = plan.device_timebase;
    clock.device_tempo_bpm = DEFAULT_TEMPO_BPM;
    return clock;
}

void advance_file(song_clock& clock, uint32_t file_ticks) {
    // The last call's remainder joins the numerator, so several short advances give the same time
    // as one long one. At 96 ticks and 500000 microseconds each tick leaves 32/96 of an
    // attosecond, and the third completes a whole one.
    u128 sum = u128(file_ticks) * clock.file_tick_num + clock.file_rem;
    clock.file_as += sum / clock.file_den;
    clock.file_rem = sum % clock.file_den;
}

void set_file_tempo(song_clock& clock, uint32_t microseconds) {
    if (clock.smpte) return;
    clock.file_tempo_us = microseconds;
    // The denominator (the division) stays, so the remainder carries over as it is.
    clock.file_tick_num = u128(microseconds) * AS_PER_US;
}

uint32_t device_ticks_due(const song_clock& clock) {
    // A device that rounding has put ahead owes nothing; the lead stays in device_as and shortens
    // a later interval.
    if (clock.file_as <= clock.device_as) return 0;
    u128 due_as = clock.file_as - clock.device_as;
    if (due_as >= MAX_DUE_AS) return INT32_MAX;
    // due_as / (AS_PER_MINUTE / den), rounded to the nearest, a tie down: a message half a
    // tick before a tempo change then stays before it, where the change can still go.
    u128 ticks = (2 * due_as * device_tick_den(clock) + AS_PER_MINUTE - 1) / (2 * AS_PER_MINUTE);
    return ticks > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(ticks);
}

uint32_t device_ticks_before(const song_clock& clock) {
    if (clock.file_as <= clock.device_as) return 0;
    u128 due_as = clock.file_as - clock.device_as;
    if (due_as >= MAX_DUE_AS) return INT32_MAX;
    // Cut off instead of rounded: a gap of 1.6 ticks gives 1 here and 2 in device_ticks_due.
    u128 ticks = due_as * device_tick_den(clock) / AS_PER_MINUTE;
    return ticks > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(ticks);
}

void advance_device(song_clock& clock, uint32_t device_ticks) {
    u128 den = device_tick_den(clock);
    u128 sum = u128(device_ticks) * AS_PER_MINUTE + clock.device_rem;
    clock.device_as += sum / den;
    clock.device_rem = sum % den;
}

void set_device_tempo(song_clock& clock, int tempo_bpm) {
    u128 old_den = device_tick_den(clock);
    clock.device_tempo_bpm = tempo_bpm;
    u128 new_den = device_tick_den(clock);
    // The sub-attosecond remainder is re-expressed in the new denominator.
    u128 rem = (clock.device_rem * new_den + old_den / 2) / old_den;
    // Rounding can lift the remainder to a whole attosecond: 23039 of 23040 becomes 11520 of 11520
    // when the tempo halves. The carry keeps device_rem below its denominator.
    if (rem >= new_den) {
        clock.device_as += 1;
        rem -= new_den;
    }
    clock.device_rem = rem;
}

int64_t file_time_us(const song_clock& clock) {
    return int64_t(clock.file_as / AS_PER_US);
}

int64_t device_time_us(const song_clock& clock) {
    return int64_t(clock.device_as / AS_PER_US);
}

}  // namespace midi
