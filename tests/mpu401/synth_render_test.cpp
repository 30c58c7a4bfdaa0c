// The offline render with the notes spread over several synths, against one synth playing
// them all; and the WAV sink's render of the loudest songs, which must not clip.

#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/synth_render.h"
#include "tests/mpu401/wav_reader.h"
#include "tests/support/smf_file.h"
#include "tools/dense_song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr double RATE = 44100.0;
constexpr int64_t BLOCK = mpu401::SYNTH_BLOCK_FRAMES;
constexpr const char* FLUID_R3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr const char* TIM_GM = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::vector<testsupport::timed_message> song_messages(const tools::dense_song_shape& shape) {
    std::string error;
    auto messages = testsupport::channel_messages(testsupport::smf_parse_timed(tools::dense_song(shape), &error));
    EXPECT_TRUE(error.empty()) << error;
    return messages;
}

int64_t block_frame(double time_us) {
    auto frame = static_cast<int64_t>(std::ceil(time_us * RATE / 1e6));
    return (frame + BLOCK - 1) / BLOCK * BLOCK;
}

// The song through a render of synths synths, with reverb and chorus on, plus a second of tail.
void render_song(int synths, const std::vector<testsupport::timed_message>& messages,
                 std::vector<float>& left, std::vector<float>& right) {
    std::string error;
    auto render = mpu401::synth_render::open(RATE, mpu401::synth_options{}, TIM_GM, synths, error);
    ASSERT_TRUE(render) << error;
    int64_t at = 0;
    auto take = [&] {
        std::vector<float> l, r;
        render->take(l, r);
        left.insert(left.end(), l.begin(), l.end());
        right.insert(right.end(), r.begin(), r.end());
    };
    for (const auto& message : messages) {
        int64_t frame = block_frame(message.time_us);
        if (frame > at) render->render(static_cast<int>(frame - at));
        at = std::max(at, frame);
        render->play(message.bytes);
        take();
    }
    render->render(static_cast<int>(RATE / BLOCK) * BLOCK);
    render->finish();
    take();
}

TEST(SynthRender, NotesSpreadOverSeveralSynthsSoundAsOneSynth) {
    if (!fs::exists(TIM_GM)) GTEST_SKIP() << TIM_GM << " missing (timgm6mb-soundfont)";
    // All sixteen channels, but within one synth's polyphony, so the two renders can agree.
    tools::dense_song_shape shape;
    shape.seconds = 6;
    shape.chord_notes = 2;
    shape.velocity = 60;
    const auto messages = song_messages(shape);

    std::vector<float> one_left, one_right;
    render_song(1, messages, one_left, one_right);
    ASSERT_GT(one_left.size(), static_cast<size_t>(shape.seconds * RATE));
    // Every count a render may choose for the CPUs it has.
    for (int synths : {2, 3, 4}) {
        SCOPED_TRACE(synths);
        std::vector<float> split_left, split_right;
        render_song(synths, messages, split_left, split_right);
        ASSERT_EQ(one_left.size(), split_left.size());

        // Mostly the renders differ only in the order floats are added (-145 dB). At some note
        // starts a voice begins slightly differently (what FluidSynth keeps in a voice object or
        // a sample from an earlier note depends on which notes the synth played before): up to
        // -30 dB in a window there, dying away within a few windows. A note lost, left hanging or
        // played at another time would differ by as much as it sounds (0 dB).
        constexpr size_t WINDOW = 2048;
        double signal_total = 0.0, difference_total = 0.0, worst_window_db = -200.0;
        for (size_t from = 0; from + WINDOW <= one_left.size(); from += WINDOW) {
            double signal = 0.0, difference = 0.0;
            for (size_t i = from; i < from + WINDOW; ++i) {
                for (auto [a, b] : {std::pair{one_left[i], split_left[i]}, {one_right[i], split_right[i]}}) {
                    signal += double(a) * a;
                    difference += double(a - b) * (a - b);
                }
            }
            signal_total += signal;
            difference_total += difference;
            if (signal > 1e-6) worst_window_db = std::max(worst_window_db, 10 * std::log10((difference + 1e-30) / signal));
        }
        EXPECT_GT(signal_total / one_left.size(), 1e-4) << "the song is heard";
        EXPECT_LT(worst_window_db, -20.0);
        EXPECT_LT(10 * std::log10((difference_total + 1e-30) / signal_total), -40.0);
    }
}

TEST(SynthRender, TheLoudestSongsDoNotClipWithEitherSoundFont) {
    const std::string dir = testing::TempDir();
    for (const char* soundfont : {FLUID_R3, TIM_GM}) {
        SCOPED_TRACE(soundfont);
        if (!fs::exists(soundfont)) {
            std::cout << "skipping " << soundfont << ": not installed\n";
            continue;
        }
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(seed);
            tools::dense_song_shape shape;
            shape.seconds = 8;
            shape.seed = seed;
            const std::string path = dir + "/synth_render_loud_" + std::to_string(seed) + ".wav";
            {
                mpu401::sink_context context;
                context.virtual_clock = true;
                context.options = {{"soundfont", soundfont}};
                std::string error;
                auto sink = mpu401::find_sink_kind("wav")->open(path, context, error);
                ASSERT_TRUE(sink) << error;
                for (const auto& message : song_messages(shape)) {
                    sink->send({static_cast<int64_t>(message.time_us * 1000), message.bytes});
                }
                sink->close();
            }
            wavreader::wav_audio audio;
            std::string error;
            ASSERT_TRUE(wavreader::read_wav(path, audio, error)) << error;
            ASSERT_GE(audio.left.size(), static_cast<size_t>(shape.seconds * RATE));
            float peak = wavreader::peak_between(audio, 0, audio.left.size());
            EXPECT_LT(peak, 32767.0f / 32768.0f);
            EXPECT_GT(peak, 0.8f) << "the limiter keeps a loud song loud";
            const mpu401::render_levels levels = mpu401::last_render_levels();
            EXPECT_EQ(levels.clipped_samples, 0u);
            EXPECT_NEAR(levels.peak, peak, 1e-4f);
            fs::remove(path);
        }
    }
}

}  // namespace
