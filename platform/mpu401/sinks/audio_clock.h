#pragma once
// Where the audio output's frame clock stands against CLOCK_MONOTONIC.
//
// The sound card's clock runs tens of parts per million off the system clock, so a fixed
// frames-per-second mapping slides by milliseconds a minute. A delay-locked loop (after Fons
// Adriaensen, "Using a DLL to filter time") follows it instead: each audio callback reports the
// frame it starts at and when it ran; the loop keeps a smoothed estimate of when each frame is
// rendered and of the frame period, tracking the drift exactly while the callbacks' own jitter
// is filtered out. It starts wide to settle within a second (the first callbacks of a
// blocking driver come in a burst while its buffer fills), then narrows to a slow slew.

#include <cstdint>

namespace mpu401 {

struct audio_clock {
    double sample_rate = 0.0;
    bool started = false;
    int64_t first_ns = 0;      // when the first callback ran
    int64_t base_frame = 0;    // the last frame observed
    double base_ns = 0.0;      // its estimated render instant on CLOCK_MONOTONIC
    double ns_per_frame = 0.0; // the estimated frame period
    double jitter_ns = 1e6;    // running mean of the callbacks' distance from the estimate
    int off_count = 0;         // consecutive callbacks far off the estimate
    int64_t off_since_ns = 0;  // when the first of them ran
    double off_sum_ns = 0.0;   // and their summed error
};

// Bandwidths of the loop: wide while settling, then the slow slew that follows the drift.
constexpr double AUDIO_CLOCK_SETTLE_HZ = 2.0;
constexpr double AUDIO_CLOCK_FOLLOW_HZ = 0.05;
constexpr int64_t AUDIO_CLOCK_SETTLE_NS = 2'000'000'000;
// A callback this far off the estimate means the stream stalled or was suspended: the loop
// starts over from it rather than slewing for minutes.
constexpr int64_t AUDIO_CLOCK_RESTART_NS = 50'000'000;
// Callbacks further off than AUDIO_CLOCK_OFF_JITTERS times the usual jitter (and at least
// AUDIO_CLOCK_OFF_MIN_NS) are not jitter. A run of them shorter than AUDIO_CLOCK_STEP_NS is
// a stall the stream catches up on, and is ignored; one that lasts longer (and at least
// AUDIO_CLOCK_STEP_COUNT callbacks) means the stream lost or gained frames (an xrun drops
// whole periods), and the estimate steps by the run's mean error at once. Slewing instead
// would wind up the period estimate and swing the mapping by milliseconds for many seconds.
constexpr double AUDIO_CLOCK_OFF_JITTERS = 6.0;
constexpr int64_t AUDIO_CLOCK_OFF_MIN_NS = 500'000;
constexpr double AUDIO_CLOCK_JITTER_WEIGHT = 0.01;
constexpr int AUDIO_CLOCK_STEP_COUNT = 4;
constexpr int64_t AUDIO_CLOCK_STEP_NS = 20'000'000;

audio_clock make_audio_clock(double sample_rate);

// A callback about to render frames starting at frame ran at now_ns.
void audio_clock_observe(audio_clock& clock, int64_t frame, int64_t now_ns, int frames);

// The frame (fractional) that renders at the monotonic instant at_ns.
double audio_clock_frame_at(const audio_clock& clock, int64_t at_ns);

}  // namespace mpu401
