/*
 * Keeps a straight line from frames to nanoseconds, an anchor point plus a period, held entirely
 * in the caller's audio_clock. Each observation predicts the callback's instant from that line,
 * then restarts, coasts, steps or slews according to the size of the error. Lookups invert the
 * same line, so they mean something only after a first observation. Nothing here locks.
 */
#include "platform/mpu401/sinks/audio_clock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mpu401 {

audio_clock make_audio_clock(double sample_rate) {
    audio_clock clock;
    clock.sample_rate = sample_rate;
    clock.ns_per_frame = 1e9 / sample_rate;
    return clock;
}

void audio_clock_observe(audio_clock& clock, int64_t frame, int64_t now_ns, int frames) {
    if (!clock.started) {
        clock.started = true;
        clock.first_ns = now_ns;
        clock.base_frame = frame;
        clock.base_ns = static_cast<double>(now_ns);
        return;
    }
    double predicted_ns = clock.base_ns + (frame - clock.base_frame) * clock.ns_per_frame;
    double error_ns = now_ns - predicted_ns;
    // The anchor frame moves before the branches, so every path below must also set base_ns for
    // this same frame.
    clock.base_frame = frame;
    if (std::fabs(error_ns) > AUDIO_CLOCK_RESTART_NS) {
        clock.base_ns = static_cast<double>(now_ns);
        clock.off_count = 0;
        return;
    }
    // The initial 1 ms of jitter gives a 6 ms limit; below about 83 us of jitter the 0.5 ms floor
    // takes over.
    const double off_ns = std::max<double>(AUDIO_CLOCK_OFF_MIN_NS, AUDIO_CLOCK_OFF_JITTERS * clock.jitter_ns);
    if (std::fabs(error_ns) > off_ns) {
        if (clock.off_count == 0) clock.off_since_ns = now_ns;
        clock.off_sum_ns += error_ns;
        if (++clock.off_count < AUDIO_CLOCK_STEP_COUNT || now_ns - clock.off_since_ns < AUDIO_CLOCK_STEP_NS) {
            clock.base_ns = predicted_ns;
            return;
        }
        clock.base_ns = predicted_ns + clock.off_sum_ns / clock.off_count;
        clock.off_count = 0;
        clock.off_sum_ns = 0.0;
        return;
    }
    clock.off_count = 0;
    clock.off_sum_ns = 0.0;
    clock.jitter_ns += AUDIO_CLOCK_JITTER_WEIGHT * (std::fabs(error_ns) - clock.jitter_ns);
    // Second-order loop: b corrects the phase, c the period, per period of `frames` frames.
    double bandwidth_hz = now_ns - clock.first_ns < AUDIO_CLOCK_SETTLE_NS ? AUDIO_CLOCK_SETTLE_HZ
                                                                          : AUDIO_CLOCK_FOLLOW_HZ;
    // 480 frames at 48 kHz while settling give omega 0.126 and b 0.178: about 18% of the error
    // goes into the phase.
    double omega = 2.0 * std::numbers::pi * bandwidth_hz * frames / clock.sample_rate;
    double b = std::numbers::sqrt2 * omega;
    double c = omega * omega;
    clock.base_ns = predicted_ns + b * error_ns;
    if (frames > 0) clock.ns_per_frame += c * error_ns / frames;
}

double audio_clock_frame_at(const audio_clock& clock, int64_t at_ns) {
    return clock.base_frame + (at_ns - clock.base_ns) / clock.ns_per_frame;
}

}  // namespace mpu401
