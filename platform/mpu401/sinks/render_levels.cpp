/*
 * Tallies peak and clipping into a struct the caller owns, without locking; the mutex guards just
 * the process-wide copy, which is stored and read whole.
 */
#include "platform/mpu401/sinks/render_levels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace mpu401 {

namespace {
std::mutex last_mutex;
render_levels last;
}  // namespace

void measure_levels(render_levels& levels, const float* samples, int count) {
    for (int i = 0; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        levels.peak = std::max(levels.peak, magnitude);
        // Adds 0 or 1: samples 0.5, -1.0 and 1.2 add 2.
        levels.clipped_samples += magnitude >= 1.0f;
    }
    levels.samples += count;
}

render_levels last_render_levels() {
    std::lock_guard lock(last_mutex);
    return last;
}

void set_last_render_levels(const render_levels& levels) {
    std::lock_guard lock(last_mutex);
    last = levels;
}

}  // namespace mpu401
