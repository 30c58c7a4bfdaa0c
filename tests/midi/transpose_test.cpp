// Transposition of the file's notes: the table of offsets each key was struck with, and the
// path a note takes from the decoder through the held notes to Stop's silencing and
// Continue's sounding again, with the entries the queue receives recorded (no device).

#include "midi/decoder.h"
#include "midi/held_notes.h"
#include "midi/transpose.h"
#include "mpu/output_queue.h"
#include "output_session.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using midi::transpose_table;
using miditest::load_track;

struct message {
    int status, key, velocity;
};

struct table_row {
    const char* name;
    std::vector<std::pair<message, int>> steps;  // a message and the setting when it comes
    std::vector<int> keys;                       // the keys that go out; -1: left out
};

class TransposeTable : public testing::TestWithParam<table_row> {};

TEST_P(TransposeTable, MovesWhatSoundsAndKeepsNoteOffsWithTheirNotes) {
    const table_row& row = GetParam();
    transpose_table table;
    std::vector<int> keys;
    for (const auto& [m, semitones] : row.steps) {
        int key = m.key;
        keys.push_back(midi::transpose_message(table, m.status, key, m.velocity, semitones) ? key
                                                                                            : -1);
    }
    EXPECT_EQ(keys, row.keys);
    for (const auto& channel : table.struck)
        for (uint8_t struck : channel) EXPECT_EQ(struck, 0) << "every note has ended";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransposeTable,
    testing::Values(
        table_row{"UpOnAMelodyChannel", {{{0x90, 60, 100}, 2}, {{0x80, 60, 0}, 2}}, {62, 62}},
        table_row{"DownWithNoteOnVelocityZero", {{{0x93, 60, 90}, -12}, {{0x93, 60, 0}, -12}}, {48, 48}},
        table_row{"DrumChannelUntouched",
                  {{{0x99, 36, 100}, 5}, {{0xA9, 36, 40}, 5}, {{0x89, 36, 0}, 5}},
                  {36, 36, 36}},
        table_row{"AboveTheTopIsLeftOutNotWrapped",
                  {{{0x90, 120, 100}, 12}, {{0xA0, 120, 30}, 12}, {{0x80, 120, 0}, 12}},
                  {-1, -1, -1}},
        table_row{"BelowTheBottomIsLeftOutNotWrapped",
                  {{{0x91, 5, 100}, -12}, {{0x81, 5, 0}, -12}},
                  {-1, -1}},
        table_row{"NoteOffKeepsTheOffsetAcrossAChange",
                  {{{0x90, 60, 100}, 2}, {{0xA0, 60, 50}, 7}, {{0x80, 60, 0}, 7}, {{0x90, 60, 100}, 7},
                   {{0x80, 60, 0}, -3}},
                  {62, 62, 62, 67, 67}},
        table_row{"LeftOutNoteStaysLeftOutWhenTheSettingComesBack",
                  {{{0x90, 127, 100}, 1}, {{0x80, 127, 0}, 0}},
                  {-1, -1}},
        table_row{"KeyStruckAgainBeforeItsNoteOffKeepsItsOffset",
                  {{{0x90, 64, 100}, 1}, {{0x90, 64, 100}, 4}, {{0x80, 64, 0}, 4}},
                  {65, 65, 65}},
        table_row{"ChannelsKeepTheirOwnOffsets",
                  {{{0x90, 60, 100}, 1}, {{0x91, 60, 100}, 3}, {{0x81, 60, 0}, 0}, {{0x80, 60, 0}, 0}},
                  {61, 63, 63, 61}},
        table_row{"OtherMessagesPass",
                  {{{0xB0, 64, 127}, 5}, {{0xC0, 10, 0}, 5}, {{0xE0, 0, 64}, 5}},
                  {64, 10, 0}}),
    [](const testing::TestParamInfo<table_row>& info) { return std::string(info.param.name); });

// The keys and velocities of the note entries queued, in order.
std::vector<std::pair<int, int>> notes_of(const std::vector<QueueEntry>& entries) {
    std::vector<std::pair<int, int>> notes;
    for (const QueueEntry& e : entries)
        if (e.kind == 4 && (e.bytes[1] & 0xF0) == 0x90) notes.push_back({e.bytes[2], e.bytes[3]});
    return notes;
}

class TransposeThroughThePlayer : public testing::Test {
protected:
    std::vector<QueueEntry> entries;
    void SetUp() override {
        midi::heldNotes = midi::held_notes{};
        mpu::record_queue(&entries);
    }
    void TearDown() override {
        mpu::record_queue(nullptr);
        midi::transposeSemitones.store(0);
        midi::heldNotes = midi::held_notes{};
    }
};

// Stop silences what sounds, at the pitch it sounds; Continue strikes the same keys again
// whatever the setting has become, and the file's note-off, decoded after, ends that note.
TEST_F(TransposeThroughThePlayer, ContinueSoundsTheTransposedPitchAgain) {
    midi::transposeSemitones.store(2);
    EmitChannelMessage(0x90, 60, 100, 0);
    EmitChannelMessage(0x99, 38, 90, 0);
    EmitChannelMessage(0x90, 127, 80, 0);  // beyond the top: never sounds
    midi::silence_held_notes(midi::heldNotes);
    midi::transposeSemitones.store(5);
    midi::restore_notes(midi::heldNotes);
    EmitChannelMessage(0x80, 60, 0, 0);
    EmitChannelMessage(0x89, 38, 0, 0);
    EmitChannelMessage(0x80, 127, 0, 0);
    EmitChannelMessage(0x90, 60, 100, 0);
    const std::vector<std::pair<int, int>> want = {
        {62, 100}, {38, 90},  // the song
        {62, 0}, {38, 0},     // Stop's silencing, by channel
        {62, 100}, {38, 90},  // Continue
        {62, 0}, {38, 0},     // the file's note-offs
        {65, 100},            // the new setting, from the next note on
    };
    EXPECT_EQ(notes_of(entries), want);
    for (int channel = 0; channel < 16; ++channel)
        for (int key = 0; key < 128; ++key)
            EXPECT_EQ(midi::heldNotes.sounding[channel][key] != 0, channel == 0 && key == 65)
                << "channel " << channel << " key " << key;
}

// A note left out is a message the device never gets, as a filtered one: its ticks go to the
// next message, which keeps its place in the song.
TEST_F(TransposeThroughThePlayer, ANoteLeftOutGivesItsTicksToTheNext) {
    midi::reset_decoder();
    midi::songClock = midi::start_clock(midi::plan_division(96));  // the device's timebase: ticks are the file's
    midi::transposeSemitones.store(12);
    load_track(0, {0x00, 0x90, 40, 100, 0x00, 0x90, 125, 100, 0x00, 0x90, 41, 100});
    TrackSlot& slot = trackTable[0];
    const int32_t timings[] = {10, 30, 40};
    for (int32_t timing : timings) {
        DecodeEvent(slot, timing, 0);
        int32_t delta = 0;
        slot.bytesLeft -= ReadVarLen(slot, delta);
    }
    midi::release_held_messages();
    ASSERT_EQ(notes_of(entries), (std::vector<std::pair<int, int>>{{52, 100}, {53, 100}}));
    EXPECT_EQ(entries[0].ticks, 10u);
    EXPECT_EQ(entries[1].ticks, 70u) << "the left-out note's 30 ticks and its own 40";
    midi::release_tracks();
    midi::reset_decoder();
}

}  // namespace

namespace {

using namespace miditest;

// A whole Play through the queue and the virtual-clock device: the melody moves, the drums
// stay, the note beyond the top is left out with its note-off, and what left MIDI OUT ends
// every note it began.
TEST(TransposePlay, TheSongLeavesMIDIOutTransposed) {
    testsupport::smf_track track;
    const uint8_t melody[] = {60, 64, 67, 120};
    for (uint32_t i = 0; i < 4; ++i) {
        track.events.push_back({i * 48, {0x90, melody[i], 100}});
        track.events.push_back({i * 48 + 24, {0x99, 36, 90}});
        track.events.push_back({i * 48 + 40, {0x80, melody[i], 0}});
        track.events.push_back({i * 48 + 44, {0x89, 36, 0}});
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const auto& a, const auto& b) { return a.tick < b.tick; });
    play_session session("transpose_play");
    ASSERT_TRUE(session.output->opened);
    midi::transposeSemitones.store(8);
    ASSERT_TRUE(session.open(testsupport::smf_build(0, 96, {track})));
    ASSERT_TRUE(session.run(PlayThread));
    midi::transposeSemitones.store(0);
    std::vector<std::string> notes;
    for (const std::string& text : message_texts(testsupport::channel_messages(session.finish())))
        if (text[0] == '9' || text[0] == '8') notes.push_back(text);
    const std::vector<std::string> want = {
        "90 44 64", "99 24 5a", "90 44 00", "99 24 00",  // 60 + 8 = 68; the drum as it is
        "90 48 64", "99 24 5a", "90 48 00", "99 24 00",
        "90 4b 64", "99 24 5a", "90 4b 00", "99 24 00",
        "99 24 5a", "99 24 00",                          // 120 + 8 is beyond the top
    };
    EXPECT_EQ(notes, want);
}

}  // namespace
