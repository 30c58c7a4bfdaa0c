// The wav sink's FLAC and Ogg Vorbis files, read back with libsndfile: one device renders the
// same song to WAV, FLAC and Ogg at once, and the three must agree in rate, channels and
// length; FLAC is lossless, so its samples are the WAV file's; Ogg is lossy but as loud.

#include "platform/mpu401/sink.h"
#include "tests/mpu401/device_host.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;

constexpr const char* TEST_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr uint8_t NOTE_ON = 0x90, NOTE_OFF = 0x80;

struct decoded {
    int format = 0;  // SF_FORMAT_TYPEMASK part
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

// On a file that does not open, the check fails and an empty result comes back, so the caller's
// own checks fail too instead of crashing. EXPECT is used because ASSERT cannot return from a
// function with a value.
decoded decode(const std::string& path) {
    decoded result;
    // libsndfile wants the format field zero when it opens a file for reading, except for raw
    // files.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return result;
    // Drops the sample encoding and byte order, so that only the container type is compared.
    result.format = info.format & SF_FORMAT_TYPEMASK;
    result.rate = info.samplerate;
    result.channels = info.channels;
    result.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    EXPECT_EQ(sf_readf_float(file, result.samples.data(), info.frames), info.frames);
    sf_close(file);
    return result;
}

float peak(const std::vector<float>& samples) {
    float result = 0;
    // Takes the absolute value, so a negative swing counts; no samples give 0.
    for (float s : samples) result = std::max(result, std::fabs(s));
    return result;
}

std::string temp_path(const std::string& name) {
    std::string path = (fs::path(testing::TempDir()) / ("sndfile_test_" + name)).string();
    // A file left by an earlier run must not pass for this run's output.
    fs::remove(path);
    return path;
}

class SndfileSinkTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(TEST_SOUNDFONT)) GTEST_SKIP() << TEST_SOUNDFONT << " missing (timgm6mb-soundfont)";
        setenv("TARNELIO_SOUNDFONT", TEST_SOUNDFONT, 1);
    }
};

TEST_F(SndfileSinkTest, WavFlacAndOggOfOneRenderAgree) {
    std::vector<host_event> events;
    // Each note gets its own program, 0 to 49 in steps of 7, and its own key, 55 to 62.
    for (int i = 0; i < 8; ++i) {
        events.push_back({20, {0xC0, static_cast<uint8_t>(i * 7)}});
        events.push_back({0, {NOTE_ON, static_cast<uint8_t>(55 + i), 100}});
        events.push_back({40, {NOTE_OFF, static_cast<uint8_t>(55 + i), 0}});
    }
    const std::string wav = temp_path("song.wav"), flac = temp_path("song.flac"), ogg = temp_path("song.OGG");
    {
        // The inner block ends the device, and with it the sinks, before decode() reads the files.
        devicehost::host device;
        ASSERT_EQ(device.open("wav:" + wav + ",wav:" + flac + ",wav:" + ogg + ",clock=virtual"), NO_ERROR);
        std::string error;
        ASSERT_TRUE(device.play(events, 120, 100, error)) << error;
    }
    const decoded w = decode(wav), f = decode(flac), o = decode(ogg);
    EXPECT_EQ(w.format, SF_FORMAT_WAV);
    EXPECT_EQ(f.format, SF_FORMAT_FLAC);
    EXPECT_EQ(o.format, SF_FORMAT_OGG) << "the extension chooses the format in any case";
    for (const decoded* d : {&w, &f, &o}) {
        EXPECT_EQ(d->rate, 44100);
        EXPECT_EQ(d->channels, 2);
    }
    // Samples are counted per channel: 2 x 44100 floats make one second of stereo.
    ASSERT_GT(w.samples.size(), 2u * 44100) << "more than a second of song";
    EXPECT_EQ(f.samples.size(), w.samples.size());
    EXPECT_EQ(o.samples.size(), w.samples.size());
    EXPECT_GT(peak(w.samples), 0.05f) << "not silent";
    EXPECT_EQ(f.samples, w.samples) << "FLAC holds the WAV file's 16-bit samples";
    // 1 dB allows a peak ratio from about 0.89 to 1.12.
    EXPECT_NEAR(20 * std::log10(peak(o.samples)), 20 * std::log10(peak(w.samples)), 1.0)
        << "Ogg's peak within 1 dB of the WAV file's";
}

TEST_F(SndfileSinkTest, ACutRenderLeavesThePathAsItWasAndNoTemporary) {
    const std::string flac = temp_path("cut.flac");
    mpu401::sink_context context;
    context.virtual_clock = true;
    std::string error;
    // Opens the sink without a device, so that the test itself can call discard().
    auto sink = mpu401::find_sink_kind("wav")->open(flac, context, error);
    ASSERT_TRUE(sink) << error;
    sink->send({0, {NOTE_ON, 60, 100}});
    sink->advance(500'000'000);
    // The discard comes before the close, so the close must not put a finished file at the path.
    sink->discard();
    sink->close();
    EXPECT_FALSE(fs::exists(flac));
    // Searches for the stem anywhere in the name, which also finds a temporary with something
    // added before or after it.
    for (const auto& entry : fs::directory_iterator(testing::TempDir()))
        EXPECT_EQ(entry.path().filename().string().find("sndfile_test_cut"), std::string::npos)
            << entry.path() << " left behind";
}

}  // namespace
