// The audio clock follower against a simulated sound card whose clock runs off the system
// clock, with callback jitter, a blocking driver's initial burst and a stall: over an hour
// the mapping must neither slide (drift not followed) nor jump (notes bunching up).

#include "platform/mpu401/sinks/audio_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr double NOMINAL_RATE = 44100.0;
constexpr int PERIOD_FRAMES = 64;
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr int64_t START_NS = 5 * NS_PER_S;

struct card {
    double drift_ppm;
    double xrun_at_s = 0;  // when not 0: the stream loses 5 ms there (every later frame is later)
    double rate() const { return NOMINAL_RATE * (1.0 + drift_ppm * 1e-6); }
    double xrun_ns(double frame) const {
        return xrun_at_s > 0 && frame >= xrun_at_s * rate() ? 5e6 : 0.0;
    }
    // When the card renders frame f: frames come at the true rate, off nominal by drift.
    double render_ns(int64_t frame) const { return START_NS + frame * 1e9 / rate() + xrun_ns(frame); }
    double frame_at(double ns) const {
        double frame = (ns - START_NS) * rate() / 1e9;
        return frame - xrun_ns(frame) * rate() / 1e9;
    }
};

struct run_result {
    double min_offset_frames = 1e9, max_offset_frames = -1e9;  // after settling
    double max_step_frames = 0;  // largest change, between callbacks, of one instant's frame
};

// Feeds one simulated hour of callbacks; measures where the follower puts a fixed instant
// ahead of the card (10 ms on) against where the card really is then.
run_result run(const card& sound_card, double seconds, bool burst, double jitter_us, double spike_at_s,
               double stall_at_s) {
    mpu401::audio_clock clock = mpu401::make_audio_clock(NOMINAL_RATE);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(0.0, jitter_us * 1000.0);
    run_result result;
    const int64_t periods = static_cast<int64_t>(seconds * NOMINAL_RATE / PERIOD_FRAMES);
    const int64_t burst_periods = burst ? 16 : 0;
    for (int64_t period = 0; period < periods; ++period) {
        const int64_t frame = period * PERIOD_FRAMES;
        // A blocking driver fills its buffer at once, then runs a buffer ahead of the card.
        double now = period < burst_periods ? sound_card.render_ns(0)
                                            : sound_card.render_ns(frame - burst_periods * PERIOD_FRAMES);
        now += jitter(random);
        const bool spike = spike_at_s > 0 && period == static_cast<int64_t>(spike_at_s * NOMINAL_RATE / PERIOD_FRAMES);
        if (spike) now += 8e6;  // one wake-up 8 ms late
        // A 10 ms stall: the callbacks due in it all run at its end, then the stream catches up.
        const double stall_ns = START_NS + stall_at_s * 1e9;
        if (stall_at_s > 0 && now >= stall_ns && now < stall_ns + 10e6) now = stall_ns + 10e6;
        const int64_t ahead_ns = static_cast<int64_t>(now) + 10'000'000;
        const double before = mpu401::audio_clock_frame_at(clock, ahead_ns);
        mpu401::audio_clock_observe(clock, frame, static_cast<int64_t>(now), PERIOD_FRAMES);
        const double mapped = mpu401::audio_clock_frame_at(clock, ahead_ns);
        // How far one callback moves the frame of an instant: a jump would bunch notes up.
        // Right at an xrun the mapping is meant to step, once.
        const bool settling = now - START_NS < 10.0 * NS_PER_S ||
                              (sound_card.xrun_at_s > 0 && std::fabs(now - START_NS - sound_card.xrun_at_s * 1e9) < 1e8);
        if (period > 0 && !settling)
            result.max_step_frames = std::max(result.max_step_frames, std::fabs(mapped - before));
        if (!settling) {
            // Where the card's render position will really be at that instant.
            const double true_frame = sound_card.frame_at(ahead_ns) + burst_periods * PERIOD_FRAMES;
            const double offset = mapped - true_frame;
            result.min_offset_frames = std::min(result.min_offset_frames, offset);
            result.max_offset_frames = std::max(result.max_offset_frames, offset);
        }
    }
    return result;
}

TEST(AudioClock, FollowsDriftForAnHourWithoutSlidingOrJumping) {
    struct row {
        const char* name;
        double drift_ppm;
        bool burst;
        double jitter_us;
        double xrun_at_s, spike_at_s, stall_at_s;
    } rows[] = {
        {"exact card", 0.0, false, 0.0, 0, 0, 0},
        {"card 60 ppm fast, jittery callbacks", 60.0, false, 400.0, 0, 0, 0},
        {"card 80 ppm slow, blocking driver's burst", -80.0, true, 300.0, 0, 0, 0},
        {"an xrun loses 5 ms half-way", 40.0, false, 300.0, 1800.0, 0, 0},
        {"one wake-up 8 ms late", -30.0, false, 300.0, 0, 900.0, 0},
        {"a 10 ms stall caught up on", 20.0, false, 300.0, 0, 0, 1200.0},
    };
    for (const row& r : rows) {
        const run_result result =
            run(card{r.drift_ppm, r.xrun_at_s}, 3600.0, r.burst, r.jitter_us, r.spike_at_s, r.stall_at_s);
        // Unfollowed, 60 ppm is 216 ms (9,500 frames) by the end of the hour. Followed, the
        // mapping stays within a quarter block of a fixed offset (the mean callback jitter).
        EXPECT_LT(result.max_offset_frames - result.min_offset_frames, 16.0) << r.name;
        EXPECT_LT(std::fabs(result.max_offset_frames), 30.0) << r.name;
        EXPECT_LT(result.max_step_frames, 2.0) << r.name;
    }
}

TEST(AudioClock, StallRestartsFromTheNextCallback) {
    mpu401::audio_clock clock = mpu401::make_audio_clock(NOMINAL_RATE);
    const double period_ns = PERIOD_FRAMES * 1e9 / NOMINAL_RATE;
    int64_t frame = 0;
    double now = START_NS;
    for (int i = 0; i < 20000; ++i, frame += PERIOD_FRAMES, now += period_ns)
        mpu401::audio_clock_observe(clock, frame, static_cast<int64_t>(now), PERIOD_FRAMES);
    now += 200e6;  // the stream stalled for 200 ms: frames resume from where they were
    mpu401::audio_clock_observe(clock, frame, static_cast<int64_t>(now), PERIOD_FRAMES);
    EXPECT_NEAR(mpu401::audio_clock_frame_at(clock, static_cast<int64_t>(now)), frame, 1.0);
}

}  // namespace
