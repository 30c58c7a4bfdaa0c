#pragma once
// A look-ahead peak limiter for the synth's stereo output: loud passages are turned down just
// enough that no sample exceeds LIMITER_CEILING, and everything below it passes unchanged.
//
// The gain needed by each input frame is known LIMITER_LOOKAHEAD_S before that frame leaves,
// so the gain can glide down to it over the look-ahead instead of jumping (a jump would
// click). The output is the input delayed by the look-ahead; a sink that keeps time adds it
// to its latency, and an offline render drops that many frames at the start and flushes them
// at the end.

#include <cstdint>
#include <vector>

namespace mpu401 {

constexpr double LIMITER_LOOKAHEAD_S = 0.003;
constexpr double LIMITER_RELEASE_S = 0.15;  // time constant of the gain's return to 1
constexpr float LIMITER_CEILING = 0.944f;   // -0.5 dBFS: 16-bit rounding stays below full scale

struct limiter {
    int lookahead_frames = 0;
    float release_coef = 0.0f;
    // The last lookahead_frames input frames, and the last lookahead_frames + 1 gains after
    // the window minimum and release, as rings indexed by the frame count.
    std::vector<float> delay_left, delay_right, smoothing;
    // Monotonic queue of (frame, needed gain) over the same window: its front is the minimum.
    std::vector<int64_t> window_frames;
    std::vector<float> window_gains;
    int window_head = 0, window_size = 0;
    double smoothing_sum = 0.0;
    int smoothing_below_one = 0;  // gains in the box below 1: at 0 the gain is exactly 1
    float released = 1.0f;
    int64_t frames = 0;
};

limiter make_limiter(double sample_rate);

// Replaces frames of input with frames of output, lookahead_frames later than the input.
void limit(limiter& state, float* left, float* right, int frames);

}  // namespace mpu401
