// The FluidSynth sinks, judged from the samples they render: onsets found in the audio with a
// -60 dBFS detector whose own delay is calibrated on a note at a block boundary, silence as
// below -70 dBFS, reverb and chorus off, a percussive GM drum (claves, channel 10).
// The WAV renders run through the real device (DosOpen, virtual clock) where the timing comes
// from the device; the block-edge cases drive the sink directly with chosen stamps.

#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/fluid_synth.h"
#include "tests/mpu401/device_host.h"
#include "tests/mpu401/wav_reader.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;
using wavreader::wav_audio;

constexpr const char* TEST_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int64_t RATE = 44100;
constexpr int64_t BLOCK = mpu401::SYNTH_BLOCK_FRAMES;
constexpr int64_t NS_PER_S = 1'000'000'000;
constexpr uint8_t DRUM_ON = 0x99, DRUM_OFF = 0x89;
constexpr uint8_t NOTE_ON = 0x90, NOTE_OFF = 0x80;
constexpr uint8_t CLAVES = 75;
constexpr uint8_t VELOCITY = 100;
// Claves fall below -70 dBFS within 90 ms here; notes are spaced further apart than this.
constexpr size_t NOTE_RING_FRAMES = RATE * 120 / 1000;
constexpr size_t ONSET_QUIET_FRAMES = RATE * 50 / 1000;
constexpr const char* MEASURING = "wav-format=float,reverb=off,chorus=off";

std::string temp_path(const std::string& name) {
    std::string path = (fs::path(testing::TempDir()) / ("synth_test_" + name)).string();
    fs::remove(path);
    return path;
}

// The latest instant (ns) not after the boundary instant of frame: a stamp there is applied
// on that very boundary.
int64_t ns_at_frame(int64_t frame) { return frame * NS_PER_S / RATE; }
double frame_at_ns(int64_t ns) { return static_cast<double>(ns) * RATE / NS_PER_S; }

wav_audio load(const std::string& path) {
    wav_audio audio;
    std::string error;
    EXPECT_TRUE(wavreader::read_wav(path, audio, error)) << error;
    return audio;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

class SynthSinkTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(TEST_SOUNDFONT)) GTEST_SKIP() << TEST_SOUNDFONT << " missing (timgm6mb-soundfont)";
        setenv("TARNELIO_SOUNDFONT", TEST_SOUNDFONT, 1);
    }

    // A wav sink opened directly, with the measuring options plus extra.
    std::unique_ptr<mpu401::sink> open_wav(const std::string& path,
                                           std::map<std::string, std::string> extra = {}) {
        mpu401::sink_context context;
        context.virtual_clock = true;
        context.options = {{"wav-format", "float"}, {"reverb", "off"}, {"chorus", "off"}};
        for (auto& [key, value] : extra) context.options[key] = value;
        std::string error;
        auto sink = mpu401::find_sink_kind("wav")->open(path, context, error);
        EXPECT_TRUE(sink) << error;
        return sink;
    }

    // Frames from a note's block boundary to the detector's first crossing. FluidSynth's
    // first use of a voice starts 5 frames softer than every later one (the voice's smoothing
    // starts from nothing), so the calibrated note follows one that warms the voice up, as
    // in the renders measured.
    int64_t detector_delay() {
        const std::string path = temp_path("calibration.wav");
        const int64_t boundary = 400 * BLOCK;
        auto sink = open_wav(path);
        sink->send({0, {DRUM_ON, CLAVES, VELOCITY}});
        sink->send({ns_at_frame(boundary), {DRUM_ON, CLAVES, VELOCITY}});
        sink->advance(ns_at_frame(boundary) + NS_PER_S / 2);
        sink->close();
        auto onsets = wavreader::find_onsets(load(path), ONSET_QUIET_FRAMES);
        EXPECT_EQ(onsets.size(), 2u);
        return onsets.size() < 2 ? 0 : onsets[1] - boundary;
    }
};

// ---------------------------------------------------------------------------------------
// SoundFont lookup and open failures

// A system exclusive in parts reaches the synth whole at its 0xF7, and its later parts are
// never taken as running-status channel data. GM System On resets the programs.
TEST_F(SynthSinkTest, SystemExclusiveInPartsActsAsOneMessage) {
    mpu401::fluid_settings_ptr settings(mpu401::make_synth_settings(RATE, {}));
    std::string error;
    mpu401::fluid_synth_ptr synth = mpu401::make_synth(settings.get(), TEST_SOUNDFONT, error);
    ASSERT_TRUE(synth) << error;
    mpu401::midi_input_state input;
    const auto program = [&] {
        int sfont = 0, bank = 0, preset = 0;
        fluid_synth_get_program(synth.get(), 0, &sfont, &bank, &preset);
        return preset;
    };
    mpu401::play_midi_message(synth.get(), {0xC0, 20}, input);
    mpu401::play_midi_message(synth.get(), {0xF0, 0x7E, 0x7F}, input);
    EXPECT_EQ(program(), 20);
    mpu401::play_midi_message(synth.get(), {0x90, 60, 100}, input);
    mpu401::play_midi_message(synth.get(), {0x09, 0x01, 0xF7}, input);
    EXPECT_EQ(program(), 0);
    mpu401::play_midi_message(synth.get(), {0xC0, 20}, input);
    mpu401::play_midi_message(synth.get(), {0x30, 0x40}, input);  // running status after it
    EXPECT_EQ(program(), 0x30);
}

TEST_F(SynthSinkTest, SoundFontLookupOrderAndReasons) {
    const std::string missing = "/nonexistent/missing.sf2";
    struct row {
        const char* name;
        std::string named, env;
        std::vector<std::string> known;
        std::string expected, error;
    } rows[] = {
        {"named wins", TEST_SOUNDFONT, "/nonexistent/env.sf2", {missing}, TEST_SOUNDFONT, ""},
        {"named unreadable", missing, TEST_SOUNDFONT, {TEST_SOUNDFONT}, "",
         "cannot read SoundFont " + missing + ": No such file or directory"},
        {"environment next", "", TEST_SOUNDFONT, {missing}, TEST_SOUNDFONT, ""},
        {"environment unreadable", "", missing, {TEST_SOUNDFONT}, "",
         "cannot read SoundFont " + missing + " (TARNELIO_SOUNDFONT): No such file or directory"},
        {"first readable known", "", "", {missing, TEST_SOUNDFONT}, TEST_SOUNDFONT, ""},
        {"none at all", "", "", {missing}, "",
         "no SoundFont found in /usr/share/sounds/sf2 or sf3; install fluid-soundfont-gm or set "
         "TARNELIO_SOUNDFONT"},
    };
    for (const row& r : rows) {
        if (r.env.empty())
            unsetenv("TARNELIO_SOUNDFONT");
        else
            setenv("TARNELIO_SOUNDFONT", r.env.c_str(), 1);
        std::string error;
        EXPECT_EQ(mpu401::find_soundfont(r.named, r.known, error), r.expected) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
    // Debian's default comes first when nothing is named.
    EXPECT_EQ(mpu401::known_soundfonts().front(), "/usr/share/sounds/sf2/default-GM.sf2");
}

TEST_F(SynthSinkTest, UnreadableSoundFontFailsTheDeviceOpenWithItsName) {
    setenv("TARNELIO_SOUNDFONT", "/nonexistent/missing.sf2", 1);
    devicehost::host device;
    testing::internal::CaptureStderr();
    APIRET rc = device.open("wav:" + temp_path("never.wav") + ",clock=virtual");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, NO_ERROR);
    EXPECT_NE(said.find("cannot read SoundFont /nonexistent/missing.sf2"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(temp_path("never.wav")));
}

// ---------------------------------------------------------------------------------------
// Timing and silence, from the samples

TEST_F(SynthSinkTest, RenderThroughDeviceHasEachOnsetWithinOneBlockAndSilenceElsewhere) {
    const int64_t delay = detector_delay();
    // Tempo 100 at timebase 192: 3.125 ms a tick, so the notes fall at every phase of a block.
    const uint8_t tempo = 100;
    // The first note warms the voice up (see detector_delay) at device time 0, a boundary.
    const uint32_t gaps[] = {0, 48, 61, 77, 100, 53, 49, 90, 57};
    std::vector<host_event> events;
    for (uint32_t gap : gaps) {
        events.push_back({gap, {DRUM_ON, CLAVES, VELOCITY}});
        events.push_back({5, {DRUM_OFF, CLAVES, 0}});
    }
    events.push_back({20, {NOTE_ON, 60, 0}});  // a note-on at velocity 0 is a note-off: nothing sounds
    const std::vector<int64_t> ideal_ns = devicehost::ideal_times_ns(events, tempo);
    const uint32_t tail_ticks = 800;  // 2.5 s of device time after the last message

    const std::string path = temp_path("device.wav");
    {
        devicehost::host device;
        ASSERT_EQ(device.open("wav:" + path + ",clock=virtual," + MEASURING), NO_ERROR);
        std::string error;
        ASSERT_TRUE(device.play(events, tempo, tail_ticks, error)) << error;
    }
    const wav_audio audio = load(path);
    ASSERT_EQ(audio.format, 3);
    ASSERT_EQ(audio.rate, RATE);

    std::vector<int64_t> onsets = wavreader::find_onsets(audio, ONSET_QUIET_FRAMES);
    ASSERT_EQ(onsets.size(), std::size(gaps));
    std::vector<bool> near_note(audio.left.size(), false);
    for (size_t i = 0; i < onsets.size(); ++i) {
        const double ideal = frame_at_ns(ideal_ns[2 * i]);
        const double late_frames = static_cast<double>(onsets[i] - delay) - ideal;
        EXPECT_GE(late_frames, 0.0) << "note " << i << " early";
        EXPECT_LT(late_frames, BLOCK) << "note " << i << " late";
        for (size_t f = static_cast<size_t>(ideal); f < std::min(near_note.size(), static_cast<size_t>(ideal) + NOTE_RING_FRAMES); ++f)
            near_note[f] = true;
    }
    float elsewhere = 0;
    for (size_t f = 0; f < audio.left.size(); ++f)
        if (!near_note[f]) elsewhere = std::max(elsewhere, wavreader::level(audio, f));
    EXPECT_LT(elsewhere, wavreader::ONSET_THRESHOLD);

    const int64_t last_off_frame = static_cast<int64_t>(frame_at_ns(ideal_ns.back()));
    ASSERT_GT(audio.left.size(), static_cast<size_t>(last_off_frame + 2 * RATE)) << "the tail is missing";
    EXPECT_LT(wavreader::peak_between(audio, last_off_frame + RATE, audio.left.size()),
              wavreader::SILENCE_THRESHOLD);
}

// In real time the file records what was played with the same exact placement: each note on
// the first block boundary at or after its stamp (read back from an smf capture beside it, in
// whole microseconds rounded down, so the check allows that microsecond).
TEST_F(SynthSinkTest, RealTimeRenderPlacesNotesByTheirStamps) {
    const int64_t delay = detector_delay();
    std::vector<host_event> events;
    for (uint32_t gap : {0u, 40u, 53u, 47u}) {  // ticks of 3.125 ms (tempo 100, timebase 192)
        events.push_back({gap, {DRUM_ON, CLAVES, VELOCITY}});
        events.push_back({3, {DRUM_OFF, CLAVES, 0}});
    }
    const std::string path = temp_path("realtime.wav"), capture = temp_path("realtime.mid");
    {
        devicehost::host device;
        ASSERT_EQ(device.open("wav:" + path + ",smf:" + capture + "," + MEASURING), NO_ERROR);
        std::string error;
        ASSERT_TRUE(device.play(events, 100, 20, error)) << error;
    }
    std::vector<double> stamps_us;
    for (const auto& message : testsupport::channel_messages(testsupport::smf_read_timed(capture)))
        if (message.bytes[0] == DRUM_ON) stamps_us.push_back(message.time_us);
    std::vector<int64_t> onsets = wavreader::find_onsets(load(path), ONSET_QUIET_FRAMES);
    ASSERT_EQ(stamps_us.size(), 4u);
    ASSERT_EQ(onsets.size(), stamps_us.size());
    // The first note is a voice's first use (see detector_delay): up to 5 frames more.
    for (size_t i = 1; i < onsets.size(); ++i) {
        const double late_frames = (onsets[i] - delay) - stamps_us[i] * RATE / 1e6;
        const double capture_frames = RATE / 1e6;
        EXPECT_GE(late_frames, -capture_frames) << "note " << i;
        EXPECT_LT(late_frames, BLOCK) << "note " << i;
    }
}

TEST_F(SynthSinkTest, MessageStartsAtTheFirstBoundaryAtOrAfterItsStamp) {
    const int64_t delay = detector_delay();
    struct row {
        const char* name;
        int64_t due_ns;    // the stamp, near a block boundary far from the others
        int64_t expected;  // the boundary the note must start on
    };
    std::vector<row> rows;
    auto at = [](int64_t blocks) { return blocks * BLOCK; };
    rows.push_back({"on the boundary", ns_at_frame(at(140)), at(140)});
    rows.push_back({"1 ns past the boundary's instant", ns_at_frame(at(280)) + 1, at(281)});
    rows.push_back({"1 frame after", ns_at_frame(at(420) + 1), at(421)});
    rows.push_back({"63 frames after", ns_at_frame(at(560) + 63), at(561)});
    rows.push_back({"1 ns before the next boundary", ns_at_frame(at(701)) - 1, at(701)});
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) { return a.due_ns < b.due_ns; });

    const std::string path = temp_path("edges.wav");
    auto sink = open_wav(path);
    sink->send({0, {DRUM_ON, CLAVES, VELOCITY}});  // warms the voice up
    for (const row& r : rows) sink->send({r.due_ns, {DRUM_ON, CLAVES, VELOCITY}});
    sink->advance(rows.back().due_ns + NS_PER_S / 2);
    sink->close();

    std::vector<int64_t> onsets = wavreader::find_onsets(load(path), ONSET_QUIET_FRAMES);
    ASSERT_EQ(onsets.size(), rows.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(onsets[i + 1] - delay, rows[i].expected) << rows[i].name;
}

// ---------------------------------------------------------------------------------------
// Streams, file, loudness, tail

TEST_F(SynthSinkTest, TwoWavSinksOfOneDeviceRenderIdenticalFiles) {
    std::vector<host_event> events;
    for (int i = 0; i < 6; ++i) {
        events.push_back({30, {0xC0, static_cast<uint8_t>(i * 9)}});
        events.push_back({0, {NOTE_ON, static_cast<uint8_t>(60 + i), VELOCITY}});
        events.push_back({25, {NOTE_OFF, static_cast<uint8_t>(60 + i), 0}});
    }
    const std::string a = temp_path("a.wav"), b = temp_path("b.wav");
    {
        devicehost::host device;
        ASSERT_EQ(device.open("wav:" + a + ",wav:" + b + ",clock=virtual"), NO_ERROR);
        std::string error;
        ASSERT_TRUE(device.play(events, 120, 100, error)) << error;
    }
    const std::vector<uint8_t> bytes_a = file_bytes(a);
    EXPECT_EQ(bytes_a, file_bytes(b));
    const wav_audio audio = load(a);
    EXPECT_EQ(audio.format, 1) << "16-bit PCM by default";
    EXPECT_GT(wavreader::peak_between(audio, 0, audio.left.size()), 0.05f);
}

TEST_F(SynthSinkTest, HeaderIsKeptCurrentWhileRendering) {
    const std::string path = temp_path("growing.wav");
    auto sink = open_wav(path, {{"wav-format", "s16"}});
    for (int i = 0; i < 10; ++i) sink->send({NS_PER_S / 10 + i * NS_PER_S / 4, {DRUM_ON, CLAVES, VELOCITY}});
    sink->advance(5 * NS_PER_S / 2);

    // PATH is replaced only at close; what a crash would leave is the temporary beside it,
    // a valid file of whole seconds with its audio all there.
    EXPECT_FALSE(fs::exists(path));
    std::string temporary;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        if (entry.path().filename().string().starts_with(".synth_test_growing.wav.")) temporary = entry.path();
    ASSERT_FALSE(temporary.empty()) << "no temporary beside " << path;
    wav_audio partial = load(temporary);
    EXPECT_EQ(partial.format, 1);
    EXPECT_EQ(partial.bits, 16);
    EXPECT_EQ(partial.declared_data_bytes % 4, 0u);
    EXPECT_GE(partial.declared_data_bytes, 2u * RATE * 4);
    EXPECT_LE(partial.declared_data_bytes, partial.present_data_bytes);
    EXPECT_EQ(wavreader::find_onsets(partial, ONSET_QUIET_FRAMES).size(), 8u);

    sink->close();
    wav_audio whole = load(path);
    EXPECT_EQ(whole.declared_data_bytes, whole.present_data_bytes);
    EXPECT_EQ(wavreader::find_onsets(whole, ONSET_QUIET_FRAMES).size(), 10u);
}

TEST_F(SynthSinkTest, GainScalesTheOutput) {
    auto peak_at = [&](const char* gain) {
        const std::string path = temp_path(std::string("gain") + gain + ".wav");
        auto sink = open_wav(path, {{"gain", gain}});
        sink->send({0, {NOTE_ON, 60, VELOCITY}});
        sink->send({NS_PER_S / 2, {NOTE_OFF, 60, 0}});
        sink->close();
        wav_audio audio = load(path);
        return wavreader::peak_between(audio, 0, audio.left.size());
    };
    const float full = peak_at("0.8");
    EXPECT_GT(full, 0.01f);
    EXPECT_NEAR(peak_at("0.4") / full, 0.5f, 0.01f);
    // A bad value keeps the default instead of failing.
    testing::internal::CaptureStderr();
    const float fallback = peak_at("loud");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gain=loud"), std::string::npos);
    EXPECT_NEAR(fallback / full, mpu401::DEFAULT_SYNTH_GAIN / 0.8, 0.01);
}

TEST_F(SynthSinkTest, CloseRendersTheReleaseTailUntilSilent) {
    const std::string path = temp_path("tail.wav");
    auto sink = open_wav(path, {{"reverb", "on"}, {"chorus", "on"}});
    const int64_t off_ns = NS_PER_S / 2;
    sink->send({0, {NOTE_ON, 60, VELOCITY}});
    sink->send({off_ns, {NOTE_OFF, 60, 0}});
    sink->close();
    const wav_audio audio = load(path);
    const size_t off_frame = static_cast<size_t>(frame_at_ns(off_ns));
    ASSERT_GT(audio.left.size(), off_frame);
    EXPECT_GT(wavreader::peak_between(audio, off_frame, off_frame + RATE / 20), wavreader::ONSET_THRESHOLD)
        << "the release is cut off";
    EXPECT_LT(audio.left.size(), off_frame + 3 * RATE + BLOCK) << "the tail runs past its cap";
    const size_t quiet = RATE / 20;
    ASSERT_GT(audio.left.size(), quiet);
    EXPECT_LT(wavreader::peak_between(audio, audio.left.size() - quiet, audio.left.size()),
              wavreader::SILENCE_THRESHOLD);
}

}  // namespace
