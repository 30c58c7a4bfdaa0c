// What sounds at MIDI OUT, key by key: the state after each kind of message as FluidSynth
// hears it (its voices counted with each of these sequences), the device core's own silencing, and the board that publishes the keys to other
// threads as they are heard.

#include "platform/mpu401/sounding.h"
#include "tests/mpu401/keys_text.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sinks/fluid_synth.h"

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using mpu401::SOUNDING_HELD;
using mpu401::SOUNDING_PEDAL;
using mpu401::midi_bytes;
using mpu401::sounding_keys;
using mpu401::sounding_state;

// A key's byte is one of these two flags ORed with the number of the channel shown. Silence is a
// plain 0, so the tables write HELD | 0 for a note on channel 0 to tell it from no note.
constexpr uint8_t HELD = SOUNDING_HELD;
constexpr uint8_t PEDAL = SOUNDING_PEDAL;
constexpr uint8_t MIDDLE_C = 60;
constexpr const char* TEST_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int MAX_VOICES = 1024;
// Counted from 0, as program numbers are sent; a General MIDI list that counts from 1 has it as
// 20.
constexpr int ORGAN = 19;                  // General MIDI's church organ
// Three seconds at the 44100 Hz rate the synth is made with below. The two must change together,
// or the wait gets shorter or longer than meant.
constexpr int RELEASE_FRAMES = 3 * 44100;  // longer than its release

// The channel must be 0 to 15, since it is ORed into the low half of the status byte: on(3, 60)
// gives 93 3C 64 in hex. A velocity of 0 makes the message a note-off, which
// VelocityZeroIsANoteOff relies on.
midi_bytes on(int channel, int key, int velocity = 100) {
    return {uint8_t(0x90 | channel), uint8_t(key), uint8_t(velocity)};
}
midi_bytes off(int channel, int key) { return {uint8_t(0x80 | channel), uint8_t(key), 0x40}; }
midi_bytes cc(int channel, int number, int value) {
    return {uint8_t(0xB0 | channel), uint8_t(number), uint8_t(value)};
}
// Controller 64 is the sustain pedal: values from 64 up mean down and lower ones mean up. The rows
// that test the threshold call cc directly with 63.
midi_bytes pedal_down(int channel) { return cc(channel, 64, 127); }
midi_bytes pedal_up(int channel) { return cc(channel, 64, 0); }
// Controller 66 has the same threshold of 64, but it keeps only the notes held at the moment it
// goes down.
midi_bytes sostenuto(int channel, int value) { return cc(channel, 66, value); }

// One sequence of messages and the keys it must leave sounding. The same row drives both the
// driver's own state and FluidSynth, so an expected value has to hold for both unless the last
// field is false. Rows that leave that field out take its default and run in both suites.
struct hearing_case {
    const char* name;
    std::vector<midi_bytes> messages;
    std::map<int, uint8_t> expected;  // key -> byte; every other key silent
    // FluidSynth sounds them alike (false: it has no samples there, or passes the message over).
    bool as_fluidsynth = true;
};

using soundingtest::keys_text;

// The array starts as all zeros, so comparing it whole also fails on a key that sounds without
// being named in the row.
sounding_keys expected_keys(const std::map<int, uint8_t>& expected) {
    sounding_keys keys{};
    for (auto [key, value] : expected) keys[key] = value;
    return keys;
}

// Empty, as the parameter carries all that a case needs. The plain TESTs further down use the same
// suite name but not this class; the instantiated cases are listed under the prefix Messages/.
class Hearing : public testing::TestWithParam<hearing_case> {};

TEST_P(Hearing, KeysShowWhatSounds) {
    sounding_state state;
    for (const midi_bytes& message : GetParam().messages) mpu401::sounding_hear(state, message);
    const sounding_keys want = expected_keys(GetParam().expected);
    EXPECT_EQ(state.keys, want) << "got" << keys_text(state.keys) << "\nwant" << keys_text(want);
}

// The flag and the channel of a byte are decided apart: the flag is HELD if any channel still
// holds the key, the channel is the one struck last among those sounding it. In
// HeldOnOneChannelIsNotPaleForAnothersPedal channel 4 holds key 60 while channel 9, struck later,
// has only its pedal, and the byte is HELD | 9. In PaleOnlyWhenEveryChannelIsPedal channel 4 is
// released last, yet the byte names 9, because strikes set the order and releases do not.
const hearing_case HEARING_CASES[] = {
    {"NoteOnHoldsItsKeyOnItsChannel", {on(3, MIDDLE_C)}, {{MIDDLE_C, HELD | 3}}},
    {"NoteOffEndsIt", {on(3, MIDDLE_C), off(3, MIDDLE_C)}, {}},
    {"VelocityZeroIsANoteOff", {on(0, MIDDLE_C), on(0, MIDDLE_C, 0)}, {}},
    {"NoteOffOnAnotherChannelLeavesIt", {on(0, MIDDLE_C), off(1, MIDDLE_C)}, {{MIDDLE_C, HELD | 0}}},
    {"LowestAndHighestNotesAreKept", {on(0, 0), on(15, 127), on(2, 23), on(2, 109)},
     {{0, HELD | 0}, {127, HELD | 15}, {23, HELD | 2}, {109, HELD | 2}}, false},
    {"PedalKeepsAReleasedNotePale", {pedal_down(2), on(2, MIDDLE_C), off(2, MIDDLE_C)},
     {{MIDDLE_C, PEDAL | 2}}},
    {"PedalDownAfterTheNoteHoldsItToo", {on(2, MIDDLE_C), pedal_down(2), off(2, MIDDLE_C)},
     {{MIDDLE_C, PEDAL | 2}}},
    {"PedalBelow64IsUp", {on(2, MIDDLE_C), cc(2, 64, 63), off(2, MIDDLE_C)}, {}},
    {"PedalUpEndsWhatItHeld",
     {pedal_down(2), on(2, MIDDLE_C), on(2, 64), off(2, MIDDLE_C), pedal_up(2)}, {{64, HELD | 2}}},
    {"PedalOfAnotherChannelHoldsNothing", {pedal_down(1), on(2, MIDDLE_C), off(2, MIDDLE_C)}, {}},
    {"RestrikeUnderThePedalIsHeldAgain",
     {pedal_down(0), on(0, MIDDLE_C), off(0, MIDDLE_C), on(0, MIDDLE_C)}, {{MIDDLE_C, HELD | 0}}},
    {"RestrikeThenPedalUpKeepsTheHeldNote",
     {pedal_down(0), on(0, MIDDLE_C), off(0, MIDDLE_C), on(0, MIDDLE_C), pedal_up(0)},
     {{MIDDLE_C, HELD | 0}}},
    {"SeveralChannelsShowTheLastStruck", {on(4, MIDDLE_C), on(9, MIDDLE_C), on(1, MIDDLE_C)},
     {{MIDDLE_C, HELD | 1}}},
    {"LastStruckReleasedShowsTheOneBefore",
     {on(4, MIDDLE_C), on(9, MIDDLE_C), on(1, MIDDLE_C), off(1, MIDDLE_C)}, {{MIDDLE_C, HELD | 9}}},
    {"RestruckChannelBecomesTheLast", {on(4, MIDDLE_C), on(9, MIDDLE_C), on(4, MIDDLE_C)},
     {{MIDDLE_C, HELD | 4}}},
    {"HeldOnOneChannelIsNotPaleForAnothersPedal",
     {on(4, MIDDLE_C), pedal_down(9), on(9, MIDDLE_C), off(9, MIDDLE_C)}, {{MIDDLE_C, HELD | 9}}},
    {"PaleOnlyWhenEveryChannelIsPedal",
     {pedal_down(4), pedal_down(9), on(4, MIDDLE_C), on(9, MIDDLE_C), off(9, MIDDLE_C),
      off(4, MIDDLE_C)},
     {{MIDDLE_C, PEDAL | 9}}},
    {"AllNotesOffEndsTheChannelsNotes", {on(5, 40), on(5, 41), on(6, 42), cc(5, 123, 0)},
     {{42, HELD | 6}}},
    {"AllNotesOffLeavesWhatThePedalHolds", {pedal_down(5), on(5, 40), cc(5, 123, 0)},
     {{40, PEDAL | 5}}},
    {"AllNotesOffThenPedalUpIsSilent", {pedal_down(5), on(5, 40), cc(5, 123, 0), pedal_up(5)}, {}},
    {"AllSoundOffEndsEvenThePedalsNotes",
     {pedal_down(5), on(5, 40), off(5, 40), on(5, 41), cc(5, 120, 0), on(6, 42)},
     {{42, HELD | 6}}},
    {"AllSoundOffKeepsThePedalDownForLaterNotes",
     {pedal_down(5), cc(5, 120, 0), on(5, 41), off(5, 41)}, {{41, PEDAL | 5}}},
    {"ResetAllControllersLiftsThePedal",
     {pedal_down(5), on(5, 40), off(5, 40), on(5, 41), cc(5, 121, 0)}, {{41, HELD | 5}}},
    {"SostenutoKeepsANoteHeldWhenItWentDown", {on(0, 60), sostenuto(0, 127), off(0, 60)},
     {{60, PEDAL | 0}}},
    {"SostenutoUpEndsWhatItKept", {on(0, 60), sostenuto(0, 127), off(0, 60), sostenuto(0, 0)}, {}},
    {"SostenutoCatchesNothingStruckAfterIt", {sostenuto(0, 64), on(0, 60), off(0, 60)}, {}},
    {"SostenutoOfAnotherChannelKeepsNothing", {on(0, 60), sostenuto(1, 127), off(0, 60)}, {}},
    {"SostenutoLetsGoEvenUnderTheSustainPedal",
     {on(0, 60), sostenuto(0, 127), off(0, 60), pedal_down(0), sostenuto(0, 0)}, {}},
    {"SustainUpLeavesWhatSostenutoKeeps",
     {on(0, 60), sostenuto(0, 127), pedal_down(0), off(0, 60), pedal_up(0)}, {{60, PEDAL | 0}}},
    {"SustainStillHoldsWhatSostenutoDidNotCatch",
     {sostenuto(0, 127), pedal_down(0), on(0, 60), off(0, 60), sostenuto(0, 0)}, {{60, PEDAL | 0}}},
    {"RestruckCaughtNoteIsKeptAgain", {on(0, 60), sostenuto(0, 127), on(0, 60), off(0, 60)},
     {{60, PEDAL | 0}}},
    {"SostenutoPressedAgainCatchesMore",
     {on(0, 60), sostenuto(0, 127), on(0, 62), sostenuto(0, 100), off(0, 60), off(0, 62)},
     {{60, PEDAL | 0}, {62, PEDAL | 0}}},
    {"AllNotesOffLeavesWhatSostenutoKeeps", {on(0, 60), sostenuto(0, 127), cc(0, 123, 0)},
     {{60, PEDAL | 0}}},
    {"ResetAllControllersLiftsSostenuto", {on(0, 60), sostenuto(0, 127), off(0, 60), cc(0, 121, 0)},
     {}},
    {"AllSoundOffForgetsWhatSostenutoCaught",
     {on(0, 60), sostenuto(0, 127), cc(0, 120, 0), on(0, 60), off(0, 60)}, {}},
    // On channel 0 (MIDI channel 1), FluidSynth's basic channel: it takes mode messages there
    // only, and there omni on and poly on end every channel's notes. A sound module ends the
    // notes of the message's channel, as the state does on every channel.
    {"OmniOffEndsTheNotes", {on(0, 50), cc(0, 124, 0)}, {}},
    {"OmniOnEndsTheNotes", {on(0, 50), cc(0, 125, 0)}, {}},
    {"MonoOnEndsTheNotes", {on(0, 50), cc(0, 126, 1)}, {}},
    {"PolyOnEndsTheNotes", {on(0, 50), cc(0, 127, 0)}, {}},
    {"ModeMessagesEndTheNotesOfTheirChannel", {on(7, 50), on(8, 51), cc(7, 124, 0), cc(8, 127, 0), on(9, 52)},
     {{52, HELD | 9}}, false},
    {"OtherControllersChangeNothing", {on(7, 50), cc(7, 7, 0), cc(7, 1, 127), cc(7, 122, 0)},
     {{50, HELD | 7}}},
    {"SystemResetEndsEverything", {pedal_down(0), on(0, 50), off(0, 50), on(3, 51), {0xFF}, on(3, 52)},
     {{52, HELD | 3}}},
    {"SystemResetLiftsThePedals", {pedal_down(0), {0xFF}, on(0, 50), off(0, 50)}, {}},
    {"GeneralMidiSystemOnEndsEverything",
     {on(3, 51), {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {}},
    {"GeneralMidi2SystemOnEndsEverything",
     {on(3, 51), {0xF0, 0x7E, 0x7F, 0x09, 0x03, 0xF7}}, {}},
    {"SystemOnInTwoPartsEndsEverything", {on(3, 51), {0xF0, 0x7E, 0x7F}, {0x09, 0x01, 0xF7}}, {}},
    {"GeneralMidiOffChangesNothing", {on(3, 51), {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7}},
     {{51, HELD | 3}}},
    {"SystemOnForAnotherDeviceChangesNothing", {on(3, 51), {0xF0, 0x7E, 0x05, 0x09, 0x01, 0xF7}},
     {{51, HELD | 3}}},
    {"RolandResetChangesNothing",
     {on(3, 51), {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
     {{51, HELD | 3}}},
    {"SystemOnWithMoreBytesEndsEverything", {on(3, 51), {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0x00, 0xF7}},
     {}},
    {"SystemOnToTheSynthsDeviceEndsEverything", {on(3, 51), {0xF0, 0x7E, 0x00, 0x09, 0x01, 0xF7}},
     {}},
    {"RunningStatusCarriesOn", {on(1, 60), {61, 90}, {60, 0}}, {{61, HELD | 1}}},
    {"SysexPartsAreNotRunningStatus", {on(1, 60), {0xF0, 0x43}, {61, 90, 0xF7}},
     {{60, HELD | 1}}},
    {"ShortMessagesChangeNothing", {{0x90, 60}, {0x90}, {0xB0, 123}}, {}},
};

// The same keys from FluidSynth's own voices, with the messages played through the synth
// sink's parser: a voice on (held), sustained or held by sostenuto sounds its key, and the
// newest voice of a key names its channel.
sounding_keys fluid_keys(fluid_synth_t* synth) {
    // Cleared to null first: FluidSynth fills in only the voices in use, and the loop below stops
    // at the first null. The -1 asks for voices of any id.
    std::array<fluid_voice_t*, MAX_VOICES> voices{};
    fluid_synth_get_voicelist(synth, voices.data(), MAX_VOICES, -1);
    sounding_keys keys{};
    std::array<unsigned, mpu401::KEY_COUNT> newest{};
    std::array<bool, mpu401::KEY_COUNT> held{};
    for (fluid_voice_t* voice : voices) {
        if (voice == nullptr) break;
        const bool on = fluid_voice_is_on(voice);
        // A voice that is neither on nor kept by a pedal is only ringing out its release, which
        // the driver's state counts as silent.
        if (!on && !fluid_voice_is_sustained(voice) && !fluid_voice_is_sostenuto(voice)) continue;
        const int key = fluid_voice_get_key(voice);
        // A byte of 0 means no voice of this key has been counted yet. That works for channel 0
        // too, because each pass ends by setting a flag in the byte. Ids grow with each note
        // struck, so with key 60 sounding on channels 4 and 9, the higher id decides which channel
        // is named, whatever order the list has.
        if (keys[key] == 0 || fluid_voice_get_id(voice) > newest[key]) {
            newest[key] = fluid_voice_get_id(voice);
            keys[key] = uint8_t(fluid_voice_get_channel(voice));
        }
        // Gathered over all the key's voices, not just the newest, since an older voice on another
        // channel may be the one still held.
        held[key] |= on;
        // Every sounding key is marked as pedal-held for now. The mask keeps the channel and drops
        // the old flag, so the flags never mix.
        keys[key] = uint8_t((keys[key] & mpu401::SOUNDING_CHANNEL_MASK) | SOUNDING_PEDAL);
    }
    // Whether a key is held is known only once all voices have been seen, so the flag is corrected
    // in a second pass. The channel chosen above stays as it is.
    for (int key = 0; key < mpu401::KEY_COUNT; ++key)
        if (held[key]) keys[key] = uint8_t((keys[key] & mpu401::SOUNDING_CHANNEL_MASK) | HELD);
    return keys;
}

class FluidSynthHearing : public testing::TestWithParam<hearing_case> {};

TEST_P(FluidSynthHearing, SoundsWhatTheKeysShow) {
    if (!std::filesystem::exists(TEST_SOUNDFONT)) GTEST_SKIP() << TEST_SOUNDFONT << " missing (timgm6mb-soundfont)";
    // Declared before the synth so that it is destroyed after it: a FluidSynth synth needs its
    // settings for as long as it lives.
    mpu401::fluid_settings_ptr settings(mpu401::make_synth_settings(44100, {}));
    std::string error;
    mpu401::fluid_synth_ptr synth = mpu401::make_synth(settings.get(), TEST_SOUNDFONT, error);
    ASSERT_TRUE(synth) << error;
    // An organ on every channel, the drum channel too: its notes sound while they are held.
    for (int channel = 0; channel < mpu401::CHANNEL_COUNT; ++channel) {
        // Channel 9 is a drum channel by default, where a note would pick a percussion sound that
        // dies away even while its key is held, and its voice would be gone before the keys are
        // read.
        fluid_synth_set_channel_type(synth.get(), channel, CHANNEL_TYPE_MELODIC);
        fluid_synth_program_select(synth.get(), channel, fluid_sfont_get_id(fluid_synth_get_sfont(synth.get(), 0)), 0, ORGAN);
    }
    // One parser state serves the whole case, because some rows depend on what came before:
    // RunningStatusCarriesOn sends data bytes without a status, and
    // SystemOnInTwoPartsEndsEverything splits one system exclusive message in two.
    mpu401::midi_input_state input;
    for (const midi_bytes& message : GetParam().messages)
        mpu401::play_midi_message(synth.get(), message, input);
    // A voice let go keeps its state until its release has rung out.
    std::vector<float> left(RELEASE_FRAMES), right(RELEASE_FRAMES);
    // The test renders nothing until every message is in, so the full three seconds count from the
    // last of them. Held and pedal-kept organ notes outlast this; released ones do not.
    mpu401::render_frames(synth.get(), RELEASE_FRAMES, left.data(), right.data());
    const sounding_keys heard = fluid_keys(synth.get());
    const sounding_keys want = expected_keys(GetParam().expected);
    EXPECT_EQ(heard, want) << "FluidSynth" << keys_text(heard) << "\nwant" << keys_text(want);
}

// Googletest appends this to the test's name, as in
// Messages/Hearing.KeysShowWhatSounds/NoteOffEndsIt. Row names must therefore be unique and made
// of letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<hearing_case>& info) { return info.param.name; }

// Drops the rows whose expected keys FluidSynth does not share; those are checked against the
// driver's state alone.
std::vector<hearing_case> as_fluidsynth_cases() {
    std::vector<hearing_case> cases;
    for (const hearing_case& row : HEARING_CASES)
        if (row.as_fluidsynth) cases.push_back(row);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Messages, Hearing, testing::ValuesIn(HEARING_CASES), case_name);
INSTANTIATE_TEST_SUITE_P(Messages, FluidSynthHearing, testing::ValuesIn(as_fluidsynth_cases()),
                         case_name);

// The return value says whether a message changed any key's byte, while the count rises by one for
// each key changed. A restrike on the same channel leaves HELD | 0 as it was, and a pedal going
// down alters nothing until a note is let go. All Notes Off under the pedal then turns keys 60 and
// 62 pale in one message, taking the count from 2 to 4, and the pedal's release takes it to 6.
TEST(Hearing, ChangesCountChangedKeysOnly) {
    sounding_state state;
    EXPECT_TRUE(mpu401::sounding_hear(state, on(0, 60)));
    EXPECT_TRUE(mpu401::sounding_hear(state, on(0, 62)));
    EXPECT_EQ(state.changes, 2u);
    EXPECT_FALSE(mpu401::sounding_hear(state, on(0, 60))) << "restruck on the same channel";
    EXPECT_FALSE(mpu401::sounding_hear(state, cc(0, 7, 90)));
    EXPECT_FALSE(mpu401::sounding_hear(state, pedal_down(0)));
    EXPECT_FALSE(mpu401::sounding_hear(state, off(0, 64)));
    EXPECT_EQ(state.changes, 2u);
    EXPECT_TRUE(mpu401::sounding_hear(state, cc(0, 123, 0)));  // both go pale
    EXPECT_EQ(state.changes, 4u);
    EXPECT_TRUE(mpu401::sounding_hear(state, pedal_up(0)));
    EXPECT_EQ(state.changes, 6u);
}

// The device's reset, stop and close end what sounds with note-offs and pedals up: the
// state follows them to silence like any other message.
TEST(Hearing, TheDevicesOwnSilencingEndsEverything) {
    for (uint8_t command : {mpu401::CMD_RESET, mpu401::CMD_STOP_PLAY, mpu401::CMD_CLEAR_PLAY_MAP}) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(command));
        mpu401::core_state core;
        mpu401::core_command(core, mpu401::CMD_START_PLAY, nullptr, 0, 0);
        // Leaves one note kept by a pedal alone and two held on other channels, so that silencing
        // has to lift the pedal as well as end the notes.
        for (const midi_bytes& message : {pedal_down(0), on(0, 60), off(0, 60), on(9, 36), on(15, 108)}) {
            // Each message needs its own command before it: the data written next is taken as the
            // one message to send.
            mpu401::core_command(core, mpu401::CMD_WANT_TO_SEND, nullptr, 0, 0);
            mpu401::core_write(core, message.data(), message.size(), 0);
        }
        sounding_state state;
        for (const auto& message : core.midi_out) mpu401::sounding_hear(state, message.bytes);
        // Checked before the command is given, since silence afterwards would prove nothing if no
        // note had sounded.
        ASSERT_EQ(state.keys, expected_keys({{60, PEDAL | 0}, {36, HELD | 9}, {108, HELD | 15}}))
            << keys_text(state.keys);
        // The state is kept but the output is emptied, so what it hears next is only what the
        // command itself sent.
        core.midi_out.clear();
        mpu401::core_command(core, command, nullptr, 0, 1'000'000);
        for (const auto& message : core.midi_out) mpu401::sounding_hear(state, message.bytes);
        EXPECT_EQ(state.keys, sounding_keys{}) << keys_text(state.keys);
    }
}

// The key is not checked and must lie below KEY_COUNT, which also limits the loops below that use
// their counter as the key.
sounding_keys one_key(int key, uint8_t value) {
    sounding_keys keys{};
    keys[key] = value;
    return keys;
}

TEST(Board, AStateShowsFromWhenItIsHeard) {
    mpu401::sounding_board board;
    EXPECT_EQ(board.read(0).keys, sounding_keys{});
    // Sent at 1 ms, heard 10 ms later; then released at 5 ms, heard at 15 ms.
    board.post(one_key(60, HELD), 1, 11'000'000, 1'000'000);
    // The arguments are the keys, their change count, the instant they are heard and the instant
    // of posting. This state is posted before the first one is heard, so the board has to hold
    // both along with the silence before them.
    board.post(sounding_keys{}, 2, 15'000'000, 5'000'000);
    // The instant of hearing belongs to the new state: one nanosecond earlier the board still
    // shows silence with a count of 0.
    EXPECT_EQ(board.read(10'999'999).keys, sounding_keys{});
    EXPECT_EQ(board.read(10'999'999).changes, 0u);
    EXPECT_EQ(board.read(11'000'000).keys, one_key(60, HELD));
    EXPECT_EQ(board.read(11'000'000).changes, 1u);
    EXPECT_EQ(board.read(11'000'000).heard_ns, 11'000'000);
    EXPECT_EQ(board.read(14'999'999).keys, one_key(60, HELD));
    EXPECT_EQ(board.read(15'000'000).keys, sounding_keys{});
    EXPECT_EQ(board.read(15'000'000).changes, 2u);
}

TEST(Board, PostsHeardAtOneInstantAreOneState) {
    mpu401::sounding_board board;
    sounding_keys chord{};
    // The key doubles as the change count, so the counts rise 60, 64, 67 while the instant heard
    // stays 2'000. Each post must replace the last, leaving the whole chord.
    for (int key : {60, 64, 67}) {
        chord[key] = HELD;
        board.post(chord, key, 2'000, 1'000);
    }
    EXPECT_EQ(board.read(1'999).keys, sounding_keys{});
    EXPECT_EQ(board.read(2'000).keys, chord);
    // The ring holds the silence before, the chord and as many later instants as are left:
    // had the chord taken three places, the silence would have been pushed out.
    const int later = mpu401::SOUNDING_BOARD_STATES - 2;
    // Counts start at 101 to stay above the chord's 67. The posting time stays at 1'000, before
    // anything is heard, so no state is dropped for being past and only the room in the ring
    // matters.
    for (int i = 1; i <= later; ++i) board.post(one_key(i, HELD), 100 + i, 2'000 + i, 1'000);
    EXPECT_EQ(board.read(1'999).keys, sounding_keys{});
    EXPECT_EQ(board.read(2'000).keys, chord);
    EXPECT_EQ(board.read(2'000 + later).keys, one_key(later, HELD));
}

TEST(Board, OnlyStatesStillToBeHeardAreKept) {
    mpu401::sounding_board board;
    board.post(one_key(1, HELD), 1, 100, 0);
    board.post(one_key(2, HELD), 2, 200, 100);
    board.post(one_key(3, HELD), 3, 300, 250);  // by 250 the state heard at 100 is past
    // The third post, made at 250, still needs the state heard at 200, which is the one sounding
    // then, but not the one heard at 100. A read at 150 would have shown key 1 before that post;
    // now it gets key 2.
    EXPECT_EQ(board.read(150).keys, one_key(2, HELD)) << "before the oldest kept: the oldest";
    EXPECT_EQ(board.read(250).keys, one_key(2, HELD));
    EXPECT_EQ(board.read(300).keys, one_key(3, HELD));
}

// A flood of instants within the latency: the newest state is exact, older ones show early
// but never one that came before a state already shown.
TEST(Board, MoreInstantsThanItKeepsShowEarlyNeverOutOfOrder) {
    mpu401::sounding_board board;
    const int posts = 3 * mpu401::SOUNDING_BOARD_STATES;
    // All are posted at time 0, ahead of every instant heard, so states are lost only for lack of
    // room. The counter is also the key, so three times the board's size must stay below
    // KEY_COUNT.
    for (int i = 1; i <= posts; ++i) board.post(one_key(i, HELD), i, 1'000 + i, 0);
    EXPECT_EQ(board.read(1'000 + posts).keys, one_key(posts, HELD));
    EXPECT_EQ(board.read(1'000 + posts - 1).keys, one_key(posts - 1, HELD));
    uint32_t last = 0;
    for (int at = 0; at <= posts; ++at) {
        const uint32_t changes = board.read(1'000 + at).changes;
        EXPECT_GE(changes, last) << "as of " << at;
        // State number at is heard at 1'000 + at, so an exact board would return just that count.
        // A higher count is a state shown early, which is allowed once older ones are pushed out;
        // a lower one would be a state shown late.
        EXPECT_GE(changes, uint32_t(at)) << "a state shown after it is heard";
        last = changes;
    }
}

// Every state posted has all keys equal to its change count: a reader that ever saw a torn
// copy (keys of two states, or keys of one with the count of another) fails, whatever the
// threads' timing.
TEST(Board, ReadsOverlappingPostsAreNeverTorn) {
    mpu401::sounding_board board;
    constexpr uint32_t POSTS = 200'000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 1; i <= POSTS; ++i) {
            sounding_keys keys;
            // The count is cut to a byte, so 300 fills the keys with 44; the reader cuts its count
            // the same way before comparing.
            keys.fill(uint8_t(i));
            // States are heard 10 ns apart and posted 25 ns ahead, so several are always waiting.
            // Number 10 is posted at 75 and heard at 100: 8, 9 and 10 are still to come while 7,
            // heard at 70, is current.
            board.post(keys, i, int64_t(i) * 10, int64_t(i) * 10 - 25);
        }
        done = true;
    });
    uint64_t reads = 0, torn = 0, backwards = 0;
    uint32_t last = 0;
    // The second condition forces at least one read even if the writer finishes before this loop
    // begins.
    while (!done.load() || reads == 0) {
        // Halfway between the next state and the one after it: with last at 4 this asks for 55,
        // when state 5, heard at 50, is due. The reader thus keeps moving forward behind the
        // writer, and since last never falls, neither does the time asked for.
        const int64_t as_of = int64_t(last) * 10 + 15;
        const mpu401::sounding_view view = board.read(as_of);
        ++reads;
        // Counts bytes, not reads, so one torn copy can add many. The sum is checked once at the
        // end to keep the loop fast and the overlap with the writer frequent.
        for (uint8_t byte : view.keys) torn += byte != uint8_t(view.changes);
        backwards += view.changes < last;
        last = std::max(last, view.changes);
    }
    // The writer uses the board and the flag by reference, so it must end before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(torn, 0u) << "in " << reads << " reads";
    EXPECT_EQ(backwards, 0u);
    // With the writer done, the last state must be there with its full count, not cut to a byte.
    EXPECT_EQ(board.read(int64_t(POSTS) * 10).changes, POSTS);
}

}  // namespace
