// The output limiter on made-up signals: what is below the ceiling leaves unchanged and
// exactly the look-ahead later; what is above is brought under it with a gain that glides.

#include "platform/mpu401/sinks/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace {

constexpr double RATE = 44100.0;
constexpr int SECOND = 44100;

struct stereo {
    std::vector<float> left, right;
};

// Runs input through a fresh limiter in uneven pieces (the callers' periods vary), then the
// look-ahead's worth of silence, and returns the output moved back by the look-ahead.
stereo limited(const stereo& input, int& lookahead) {
    mpu401::limiter state = mpu401::make_limiter(RATE);
    lookahead = state.lookahead_frames;
    stereo out = input;
    out.left.resize(input.left.size() + lookahead, 0.0f);
    out.right.resize(input.right.size() + lookahead, 0.0f);
    const int pieces[] = {1, 64, 500, 4096, 37};
    for (size_t at = 0, i = 0; at < out.left.size(); ++i) {
        int count = std::min<int>(pieces[i % 5], static_cast<int>(out.left.size() - at));
        mpu401::limit(state, out.left.data() + at, out.right.data() + at, count);
        at += count;
    }
    out.left.erase(out.left.begin(), out.left.begin() + lookahead);
    out.right.erase(out.right.begin(), out.right.begin() + lookahead);
    return out;
}

stereo signal(int frames, const std::function<float(int)>& left, const std::function<float(int)>& right) {
    stereo s;
    for (int i = 0; i < frames; ++i) {
        s.left.push_back(left(i));
        s.right.push_back(right(i));
    }
    return s;
}

float sine(int frame, double hz, double amplitude) {
    return static_cast<float>(amplitude * std::sin(2 * M_PI * hz * frame / RATE));
}

TEST(Limiter, BelowTheCeilingTheOutputIsTheInputExactlyTheLookAheadLater) {
    stereo input = signal(SECOND, [](int i) { return sine(i, 440, 0.9); },
                          [](int i) { return -sine(i, 330, 0.94); });
    int lookahead = 0;
    stereo out = limited(input, lookahead);
    EXPECT_GT(lookahead, 0);
    EXPECT_LE(lookahead, static_cast<int>(0.005 * RATE));  // within 5 ms
    for (int i = 0; i < SECOND; ++i) {
        ASSERT_EQ(out.left[i], input.left[i]) << "frame " << i;
        ASSERT_EQ(out.right[i], input.right[i]) << "frame " << i;
    }
}

TEST(Limiter, LoudPassagesStayUnderTheCeilingAndTheGainComesBackAfterThem) {
    // Quiet, a loud burst on one channel, a single spike on the other, quiet again.
    const int burst_from = SECOND / 4, burst_to = SECOND / 2, spike = 3 * SECOND / 4;
    stereo input = signal(
        3 * SECOND,
        [&](int i) { return sine(i, 220, i >= burst_from && i < burst_to ? 4.0 : 0.5); },
        [&](int i) { return i == spike ? 10.0f : sine(i, 110, 0.5); });
    int lookahead = 0;
    stereo out = limited(input, lookahead);

    float peak = 0.0f, largest_step = 0.0f;
    for (size_t i = 0; i < out.left.size(); ++i) {
        peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
        // The right channel's input is a known steady sine except at the spike: its ratio to
        // the input is the gain, and that moves smoothly.
        if (i > 0 && static_cast<int>(i) != spike && static_cast<int>(i) - 1 != spike &&
            std::fabs(input.right[i]) > 0.2f && std::fabs(input.right[i - 1]) > 0.2f) {
            float step = std::fabs(out.right[i] / input.right[i] - out.right[i - 1] / input.right[i - 1]);
            largest_step = std::max(largest_step, step);
        }
    }
    EXPECT_LE(peak, mpu401::LIMITER_CEILING);
    EXPECT_GT(peak, 0.9f * mpu401::LIMITER_CEILING) << "the limiter turned down more than needed";
    // A spike ten times the ceiling is reached over the look-ahead, not in one step.
    EXPECT_LT(largest_step, 2.0f / lookahead);
    // A second after the loud parts, the quiet signal passes as it came.
    for (int i = 2 * SECOND + SECOND / 2; i < 3 * SECOND; ++i) {
        ASSERT_NEAR(out.left[i], input.left[i], 1e-3f) << "frame " << i;
        ASSERT_NEAR(out.right[i], input.right[i], 1e-3f) << "frame " << i;
    }
}

}  // namespace
