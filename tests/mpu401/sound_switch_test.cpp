// The synth's sound changed while a song plays (category 0x81, 0x23 and 0x24): the new synth
// hears every channel's state before the song's next message and the old one ends what it
// sounded; a file that is not a SoundFont, or one that fails to load, is refused and the old
// synth plays on; settings equal to those in use open nothing. Sinks of the test's own stand
// in for the synth: one that keeps what it hears, and one that is a real FluidSynth.
// Linked with mpu401_driver: the driver is registered before main.

#include "device_host.h"
#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sinks/fluid_synth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;
using bytes = std::vector<uint8_t>;

constexpr const char* SMALL_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* OTHER_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr uint8_t SONG_TEMPO_BPM = 120;

// One synth the driver opened: what it was opened with and everything it heard.
struct synth_log {
    std::string soundfont;
    std::map<std::string, std::string> options;
    std::vector<bytes> heard;
    bool closed = false;
    // Declared before fluid and so destroyed after it: FluidSynth needs the settings to outlive
    // the synth made from them.
    mpu401::fluid_settings_ptr settings;
    mpu401::fluid_synth_ptr fluid;  // the real synth's, kept past its close
};

// The one lock guards the list and also the contents of the logs while sinks may still write to
// them. heard is signalled after each message a test synth takes.
struct synth_registry {
    std::mutex lock;
    std::vector<std::shared_ptr<synth_log>> opened;
    std::condition_variable heard;
};

// The driver opens the sinks through plain registered functions, so this shared instance is how
// their logs get back to the test.
synth_registry& registry() {
    static synth_registry instance;
    return instance;
}

// Stands for the synth: takes sound settings as the synth sink does, from its argument and
// options, and keeps what it hears; with real set, plays it on a FluidSynth too.
class test_synth : public mpu401::sink {
public:
    explicit test_synth(std::shared_ptr<synth_log> log) : log_(std::move(log)) {}
    // Recording and playing happen under the same lock, so a test that holds it sees the log and
    // the FluidSynth in step: a message found in heard has already been played.
    void send(const mpu401::midi_message& message) override {
        std::lock_guard guard(registry().lock);
        log_->heard.emplace_back(message.bytes.begin(), message.bytes.end());
        if (log_->fluid) mpu401::play_midi_message(log_->fluid.get(), message.bytes, input_);
        registry().heard.notify_all();
    }
    // Only marks the log. The FluidSynth stays alive in it, so a test can still ask for its
    // program after the host is closed.
    void close() override {
        std::lock_guard guard(registry().lock);
        log_->closed = true;
    }
    bool sound(mpu401::sound_settings& settings) const override {
        // An effect is on unless its option says off, so a missing option means on. The last field
        // is the audio output's name, which a test reads back through the driver.
        settings = {log_->soundfont, gain_, option("reverb") != "off", option("chorus") != "off", "test"};
        return true;
    }

private:
    std::string option(const std::string& key) const {
        auto it = log_->options.find(key);
        return it == log_->options.end() ? "" : it->second;
    }
    std::shared_ptr<synth_log> log_;
    // Reads log_ through option(), so it must stay declared after log_: members are initialized in
    // the order of their declaration.
    double gain_ = option("gain").empty() ? mpu401::DEFAULT_SYNTH_GAIN : std::stod(option("gain"));
    mpu401::midi_input_state input_;
};

// Each value of Real makes a function of its own to register, one per sink kind. Without Real the
// log's fluid stays null and send() only records.
template <bool Real>
std::unique_ptr<mpu401::sink> open_test_synth(const std::string& argument,
                                              const mpu401::sink_context& context, std::string& error) {
    auto log = std::make_shared<synth_log>();
    log->soundfont = argument;
    log->options = context.options;
    if (Real) {
        log->settings = mpu401::make_synth_settings(44100, {});
        log->fluid = mpu401::make_synth(log->settings.get(), argument, error);
        // A failed load returns before the log is registered, so the opened list counts only
        // synths that really opened; the refusal tests rely on that.
        if (!log->fluid) return nullptr;
    }
    // Taken only now, so that loading a large SoundFont does not hold up the synth that is still
    // playing.
    std::lock_guard guard(registry().lock);
    registry().opened.push_back(log);
    return std::make_unique<test_synth>(log);
}

void register_test_synths() {
    // SetUp runs for each test, but the static's initializer runs once per process, so each kind
    // is registered once.
    static const bool registered = [] {
        mpu401::register_sink_kind({"testsynth", "testsynth:SOUNDFONT", "the test's synth",
                                    open_test_synth<false>, nullptr});
        mpu401::register_sink_kind({"fluidtest", "fluidtest:SOUNDFONT", "the test's FluidSynth",
                                    open_test_synth<true>, nullptr});
        return true;
    }();
    (void)registered;
}

class SoundSwitch : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(SMALL_SOUNDFONT) || !fs::exists(OTHER_SOUNDFONT))
            GTEST_SKIP() << SMALL_SOUNDFONT << " or " << OTHER_SOUNDFONT
                         << " missing (timgm6mb-soundfont, fluid-soundfont-gm)";
        register_test_synths();
        std::lock_guard guard(registry().lock);
        // Each test counts its synths from zero, although the registry lives as long as the
        // process.
        registry().opened.clear();
    }
    // Copies the list under the lock, so the caller must not hold that lock already. The logs
    // themselves are shared, not copied.
    std::vector<std::shared_ptr<synth_log>> opened() {
        std::lock_guard guard(registry().lock);
        return registry().opened;
    }
};

// The gain is in thousandths, so 400 means 0.4. The audio field stays empty, which asks for no
// particular output.
mpu401::sound_block sound_with(const std::string& soundfont, uint16_t gain_milli = 400) {
    mpu401::sound_block block{};
    block.gain_milli = gain_milli;
    block.reverb = 1;
    block.chorus = 1;
    // Copies at most one byte less than the field holds; the zeroed block supplies the terminator.
    std::strncpy(block.soundfont, soundfont.c_str(), sizeof block.soundfont - 1);
    return block;
}

// The block travels as the parameter packet and the reason comes back in the data packet. The text
// starts zeroed, so the reason is empty when the driver writes none.
APIRET set_sound(HFILE device, mpu401::sound_block block, std::string* reason = nullptr) {
    ULONG length = sizeof block;
    char text[200] = {};
    ULONG text_length = sizeof text;
    const APIRET rc = DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SET_SOUND,
                                  &block, sizeof block, &length, text, sizeof text, &text_length);
    if (reason) *reason = text;
    return rc;
}

// Channel 2 (status nibble 1) set up as a song does, a note, then the switch at SWITCH_AT
// (the device asks for that event once the one before it has played), and notes after it.
constexpr size_t SWITCH_AT = 11;
// Counted from 0, event 9 starts key 60, event 10 ends it and event 11 starts key 62, which is
// where SWITCH_AT points. Before them come bank 1 and 2, program 5, volume 90, a bend range of 12
// semitones through registered parameter 0, and a bend of 0x50 x 128 = 10240, which is 2048 above
// the centre of 8192.
std::vector<host_event> set_up_song() {
    return {
        {0, {0xB1, 0, 1}},   {0, {0xB1, 32, 2}},  {0, {0xC1, 5}},     {0, {0xB1, 7, 90}},
        {0, {0xB1, 101, 0}}, {0, {0xB1, 100, 0}}, {0, {0xB1, 6, 12}}, {0, {0xB1, 38, 0}},
        {0, {0xE1, 0x00, 0x50}}, {0, {0x91, 60, 100}}, {48, {0x81, 60, 0}},
        {24, {0x91, 62, 100}}, {48, {0x81, 62, 0}},
    };
}

// Matches whole messages byte for byte. While a synth may still be receiving, the caller must hold
// the registry's lock.
bool heard(const synth_log& log, const bytes& message) {
    return std::find(log.heard.begin(), log.heard.end(), message) != log.heard.end();
}

TEST_F(SoundSwitch, NewSynthHearsTheChannelsStateBeforeTheNextNote) {
    devicehost::host host;
    ASSERT_EQ(host.open(std::string("testsynth:") + SMALL_SOUNDFONT + ",clock=virtual"), NO_ERROR);
    size_t asked = 0;
    // Starts as a value that is not NO_ERROR, so the check after the song fails if the switch was
    // never tried.
    APIRET switched = 0xFFFF;
    std::string error;
    ASSERT_TRUE(host.play(set_up_song(), SONG_TEMPO_BPM, 24, error, [&] {
        // The callback runs each time the device asks for an event; the count before the increment
        // is that event's index.
        if (asked++ == SWITCH_AT) switched = set_sound(host.handle(), sound_with(OTHER_SOUNDFONT));
    })) << error;
    host.close();
    ASSERT_EQ(switched, NO_ERROR);

    const auto synths = opened();
    ASSERT_EQ(synths.size(), 2u);
    const synth_log& before = *synths[0];
    const synth_log& after = *synths[1];
    EXPECT_EQ(after.soundfont, OTHER_SOUNDFONT);
    EXPECT_TRUE(before.closed);
    EXPECT_TRUE(heard(before, {0x91, 60, 100}));
    EXPECT_FALSE(heard(before, {0x91, 62, 100}));
    EXPECT_FALSE(heard(after, {0x91, 60, 100}));
    // The old synth's last messages end whatever it sounded, on every channel.
    ASSERT_GE(before.heard.size(), 32u);
    for (uint8_t channel = 0; channel < 16; ++channel) {
        // The pairs run in channel order: channel 3 has its two messages at 6 and 7 of the last
        // 32. Controller 120 is all sound off and 123 is all notes off.
        const size_t at = before.heard.size() - 32 + 2 * channel;
        EXPECT_EQ(before.heard[at], (bytes{static_cast<uint8_t>(0xB0 | channel), 120, 0}));
        EXPECT_EQ(before.heard[at + 1], (bytes{static_cast<uint8_t>(0xB0 | channel), 123, 0}));
    }
    // The order matters. A bank select takes effect with the next program change, and data entry
    // (6 and 38) goes to whichever parameter 101 and 100 selected last. So the bank comes before
    // the program, and the selection before its value. The last entry is the song's own next note.
    const std::vector<bytes> expected_start = {
        {0xB1, 0, 1}, {0xB1, 32, 2}, {0xC1, 5}, {0xB1, 7, 90},
        {0xB1, 101, 0}, {0xB1, 100, 0}, {0xB1, 6, 12}, {0xB1, 38, 0},
        {0xB1, 101, 0}, {0xB1, 100, 0},  // the selection the song left
        {0xE1, 0x00, 0x50}, {0x91, 62, 100},
    };
    ASSERT_GE(after.heard.size(), expected_start.size());
    EXPECT_EQ(std::vector<bytes>(after.heard.begin(), after.heard.begin() + expected_start.size()),
              expected_start);
}

TEST_F(SoundSwitch, RealFluidSynthKeepsChannelTwosProgramAndBank) {
    devicehost::host host;
    ASSERT_EQ(host.open(std::string("fluidtest:") + SMALL_SOUNDFONT + ",clock=virtual"), NO_ERROR);
    size_t asked = 0;
    APIRET switched = 0xFFFF;
    int program_before = -1, bank_before = -1;
    std::string error;
    ASSERT_TRUE(host.play(set_up_song(), SONG_TEMPO_BPM, 24, error, [&] {
        if (asked++ != SWITCH_AT) return;
        // What the old synth plays with once the hand-off has delivered what came before.
        const std::shared_ptr<synth_log> old = opened().at(0);
        // Taken after opened(), which locks the same mutex; std::mutex cannot be locked twice by
        // one thread.
        std::unique_lock lock(registry().lock);
        // Messages reach the sink some time after the device takes them, so the test waits for the
        // last one before the switch, the end of key 60. On a timeout the callback leaves without
        // switching, and the check on switched fails.
        if (!registry().heard.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return heard(*old, {0x81, 60, 0}); }))
            return;
        int font = 0;
        // FluidSynth counts channels from 0, so 1 is MIDI channel 2.
        fluid_synth_get_program(old->fluid.get(), 1, &font, &bank_before, &program_before);
        // Must come before the switch: opening the new synth takes this lock, and the request
        // would wait for ever.
        lock.unlock();
        switched = set_sound(host.handle(), sound_with(OTHER_SOUNDFONT));
    })) << error;
    host.close();
    ASSERT_EQ(switched, NO_ERROR);
    const auto synths = opened();
    ASSERT_EQ(synths.size(), 2u);
    int font = 0, bank = -1, program = -1;
    // The synth can still be asked after the close, because its log holds it. The bank is compared
    // with the old synth's and not with the song's numbers, since FluidSynth's bank mode decides
    // how the two bank controllers combine.
    fluid_synth_get_program(synths[1]->fluid.get(), 1, &font, &bank, &program);
    EXPECT_EQ(program_before, 5);
    EXPECT_EQ(program, program_before);
    EXPECT_EQ(bank, bank_before);
}

uint8_t sounding_key(HFILE device, uint8_t key) {
    // Zeroed first, so a request that fails reads as a key that is not sounding.
    mpu401::sounding_block block{};
    ULONG length = sizeof block;
    DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SOUNDING, &block,
                sizeof block, &length, nullptr, 0, nullptr);
    return block.keys[key];
}

// The old synth's notes end at the switch, so the piano no longer lights them.
TEST_F(SoundSwitch, NotesSoundingAtTheSwitchEndThere) {
    devicehost::host host;
    ASSERT_EQ(host.open(std::string("testsynth:") + SMALL_SOUNDFONT + ",clock=virtual"), NO_ERROR);
    // Key 64 is held across event 1, where the switch happens, and its note-off follows only
    // afterwards. So only the switch can have ended it when it is read the second time.
    const std::vector<host_event> song = {
        {0, {0x90, 64, 100}}, {48, {0x90, 65, 100}}, {48, {0x80, 64, 0}}, {0, {0x80, 65, 0}}};
    size_t asked = 0;
    // Both start at the value that fails the checks below, in case the callback never gets to
    // event 1.
    uint8_t before = 0, after = 0xFF;
    std::string error;
    ASSERT_TRUE(host.play(song, SONG_TEMPO_BPM, 24, error, [&] {
        if (asked++ != 1) return;
        before = sounding_key(host.handle(), 64);
        EXPECT_EQ(set_sound(host.handle(), sound_with(OTHER_SOUNDFONT)), NO_ERROR);
        after = sounding_key(host.handle(), 64);
    })) << error;
    host.close();
    EXPECT_NE(before, 0);
    EXPECT_EQ(after, 0);
    const auto synths = opened();
    ASSERT_EQ(synths.size(), 2u);
    EXPECT_TRUE(heard(*synths[1], {0x90, 65, 100}));
}

// make_file creates what the case needs in the folder and returns the path to ask for. It is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct refusal_case {
    const char* name;
    std::string (*make_file)(const fs::path& folder);
    const char* reason_says;
};

// A file that passes FluidSynth's first look (RIFF, sfbk) but breaks off in its lists.
std::string truncated_soundfont(const fs::path& folder) {
    std::ifstream in(SMALL_SOUNDFONT, std::ios::binary);
    std::vector<char> start(4096);
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    const fs::path path = folder / "truncated.sf2";
    // The unnamed stream closes at the end of this statement, so the bytes are on file before the
    // path is returned.
    std::ofstream(path, std::ios::binary).write(start.data(), static_cast<std::streamsize>(start.size()));
    return path.string();
}

// The cases fail in different ways: wrong content, no file at all, and a proper start with the
// rest cut off. Each expects its own words in the reason.
const refusal_case REFUSALS[] = {
    {"TextFileNamedSf2",
     [](const fs::path& folder) {
         const fs::path path = folder / "notes.sf2";
         std::ofstream(path) << "these are not samples\n";
         return path.string();
     },
     "not a SoundFont"},
    {"MissingFile", [](const fs::path& folder) { return (folder / "gone.sf3").string(); },
     "No such file"},
    {"TruncatedSoundFont", truncated_soundfont, "cannot load SoundFont"},
};

class SoundRefusal : public SoundSwitch, public testing::WithParamInterface<refusal_case> {};

TEST_P(SoundRefusal, OldSynthPlaysOn) {
    const fs::path folder = fs::path(testing::TempDir()) / "sound_refusal";
    fs::create_directories(folder);
    const std::string bad = GetParam().make_file(folder);
    devicehost::host host;
    ASSERT_EQ(host.open(std::string("fluidtest:") + SMALL_SOUNDFONT + ",clock=virtual"), NO_ERROR);
    size_t asked = 0;
    // Starts as success, so a song that never reaches the switch fails the check for
    // MPU_ERROR_BAD_SOUND.
    APIRET switched = NO_ERROR;
    std::string reason, error;
    ASSERT_TRUE(host.play(set_up_song(), SONG_TEMPO_BPM, 24, error, [&] {
        if (asked++ == SWITCH_AT) switched = set_sound(host.handle(), sound_with(bad), &reason);
    })) << error;
    host.close();
    EXPECT_EQ(switched, mpu401::MPU_ERROR_BAD_SOUND);
    EXPECT_NE(reason.find(GetParam().reason_says), std::string::npos) << reason;
    const auto synths = opened();
    // One log means that no second synth finished opening; a load that breaks off leaves no entry.
    ASSERT_EQ(synths.size(), 1u);
    // Key 62 comes after the refused request, so hearing it shows that the old synth still gets
    // the song.
    EXPECT_TRUE(heard(*synths[0], {0x91, 62, 100}));
}

INSTANTIATE_TEST_SUITE_P(Files, SoundRefusal, testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoundSwitch, SettingsInUseOpenNothingAndAreReadBack) {
    devicehost::host host;
    // Sets gain and reverb but not chorus, so the block read back must show 700, 0 and the default
    // 1.
    ASSERT_EQ(host.open(std::string("testsynth:") + SMALL_SOUNDFONT + ",gain=0.7,reverb=off,clock=virtual"),
              NO_ERROR);
    mpu401::sound_block in_use{};
    ULONG length = sizeof in_use;
    ASSERT_EQ(DosDevIOCtl(host.handle(), mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_READ_SOUND,
                          &in_use, sizeof in_use, &length, nullptr, 0, nullptr),
              NO_ERROR);
    EXPECT_STREQ(in_use.soundfont, SMALL_SOUNDFONT);
    EXPECT_EQ(in_use.gain_milli, 700);
    EXPECT_EQ(in_use.reverb, 0);
    EXPECT_EQ(in_use.chorus, 1);
    EXPECT_STREQ(in_use.audio, "test");
    in_use.audio[0] = '\0';  // any output
    EXPECT_EQ(set_sound(host.handle(), in_use), NO_ERROR);
    EXPECT_EQ(opened().size(), 1u);
    // One changed field is enough to open a second synth, and the driver hands the setting on as
    // the option text "on".
    in_use.reverb = 1;
    EXPECT_EQ(set_sound(host.handle(), in_use), NO_ERROR);
    ASSERT_EQ(opened().size(), 2u);
    EXPECT_EQ(opened()[1]->options.at("reverb"), "on");
    // 10001 means a gain of 10.001, just past FluidSynth's maximum of 10.
    in_use.gain_milli = 10001;
    EXPECT_EQ(set_sound(host.handle(), in_use), ERROR_INVALID_PARAMETER);
    host.close();
}

TEST_F(SoundSwitch, WithoutASynthTheRequestSaysSo) {
    devicehost::host host;
    ASSERT_EQ(host.open("null,clock=virtual"), NO_ERROR);
    std::string reason;
    // The SoundFont named here exists, so the refusal can only come from the missing synth.
    EXPECT_EQ(set_sound(host.handle(), sound_with(SMALL_SOUNDFONT), &reason), mpu401::MPU_ERROR_NO_SYNTH);
    EXPECT_EQ(reason, "no synth plays MIDI OUT");
    host.close();
}

}  // namespace
