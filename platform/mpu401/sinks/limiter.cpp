#include "platform/mpu401/sinks/limiter.h"

#include <algorithm>
#include <cmath>

namespace mpu401 {

limiter make_limiter(double sample_rate) {
    limiter state;
    state.lookahead_frames = std::max(1, static_cast<int>(std::lround(LIMITER_LOOKAHEAD_S * sample_rate)));
    state.release_coef = static_cast<float>(std::exp(-1.0 / (LIMITER_RELEASE_S * sample_rate)));
    const size_t window = state.lookahead_frames + 1;
    state.delay_left.assign(state.lookahead_frames, 0.0f);
    state.delay_right.assign(state.lookahead_frames, 0.0f);
    state.smoothing.assign(window, 1.0f);
    state.smoothing_sum = static_cast<double>(window);
    state.window_frames.assign(window, 0);
    state.window_gains.assign(window, 1.0f);
    return state;
}

// With W = lookahead + 1, the frame leaving at n is input n - lookahead. The window minimum
// over inputs n - lookahead .. n is at most the gain that input needs; the release can only
// lower it further; and the box average of W such values still is, since every value in the
// box (from frames n - lookahead .. n) saw that input in its window. So the output never
// exceeds the ceiling, and the gain reaches each peak's level gradually over W frames.
void limit(limiter& s, float* left, float* right, int frames) {
    const int window = s.lookahead_frames + 1;
    for (int i = 0; i < frames; ++i) {
        const int64_t n = s.frames++;
        const int slot = static_cast<int>(n % window);
        const float peak = std::max(std::fabs(left[i]), std::fabs(right[i]));
        const float needed = peak > LIMITER_CEILING ? LIMITER_CEILING / peak : 1.0f;

        auto at = [&](int k) { return (s.window_head + k) % window; };
        if (s.window_size > 0 && s.window_frames[s.window_head] < n - s.lookahead_frames) {
            s.window_head = at(1);
            --s.window_size;
        }
        while (s.window_size > 0 && s.window_gains[at(s.window_size - 1)] >= needed) --s.window_size;
        s.window_frames[at(s.window_size)] = n;
        s.window_gains[at(s.window_size)] = needed;
        ++s.window_size;
        const float window_min = s.window_gains[s.window_head];

        s.released = std::min(window_min, 1.0f - (1.0f - s.released) * s.release_coef);
        if (s.released > 0.99999f && window_min == 1.0f) s.released = 1.0f;

        const float leaving = s.smoothing[slot];
        s.smoothing_below_one += (s.released < 1.0f) - (leaving < 1.0f);
        s.smoothing_sum += static_cast<double>(s.released) - leaving;
        s.smoothing[slot] = s.released;
        float gain = 1.0f;
        if (s.smoothing_below_one > 0)
            gain = std::min(1.0f, static_cast<float>(s.smoothing_sum / window));
        else
            s.smoothing_sum = window;

        const int delay_slot = static_cast<int>(n % s.lookahead_frames);
        const float out_left = s.delay_left[delay_slot], out_right = s.delay_right[delay_slot];
        s.delay_left[delay_slot] = left[i];
        s.delay_right[delay_slot] = right[i];
        left[i] = out_left * gain;
        right[i] = out_right * gain;
    }
}

}  // namespace mpu401
