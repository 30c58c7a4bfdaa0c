#pragma once
// How loud a render came out and how it was made, for the line a render prints at its end.

#include <cstdint>

namespace mpu401 {

struct render_levels {
    float peak = 0.0f;               // the largest magnitude of any sample, 1.0 is full scale
    uint64_t clipped_samples = 0;    // samples at or beyond full scale, counted per channel
    uint64_t samples = 0;            // measured, both channels counted
    int synths = 0;                  // the synths that rendered it in parallel
};

// Adds the samples' levels to levels.
void measure_levels(render_levels& levels, const float* samples, int count);

// The levels of the last WAV render closed in this process (zero before any).
render_levels last_render_levels();
void set_last_render_levels(const render_levels& levels);

}  // namespace mpu401
