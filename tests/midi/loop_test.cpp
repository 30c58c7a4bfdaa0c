// The A-B loop through PlayThread with the real queue, output thread and virtual-clock device,
// MIDI OUT captured and read back with the tests' own reader. Each return from B shows in the
// capture as a run's start (controllers 121 and 123 on every channel): the passes' notes are
// placed from B's time as the file places them from A's, the device's state at each pass's
// first note is a play from the start's at A, and no note sounds across B.

#include "device_model.h"
#include "midi/loop.h"
#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/seek.h"
#include "midi/song_map.h"
#include "midi/transpose.h"
#include "mpu/mpu.h"
#include "mpu/output_queue.h"
#include "play_session.h"
#include "player_process.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace miditest;
using namespace chasetest;

namespace {

constexpr int PASSES = 3;
constexpr double US_PER_MINUTE = 60e6;

// Every run start in a capture, in order.
std::vector<size_t> run_starts(const std::vector<timed_message>& captured) {
    const std::vector<std::string> start = song_start_texts();
    const std::vector<std::string> texts = message_texts(captured);
    std::vector<size_t> found;
    for (size_t i = 0; i + start.size() <= texts.size(); ++i)
        if (std::equal(start.begin(), start.end(), texts.begin() + long(i))) found.push_back(i);
    return found;
}

// The device's tick at the tempo in force at tick, in microseconds of its clock.
double device_tick_us(const midi::song_map& map, uint32_t tick, double relative) {
    return US_PER_MINUTE / (midi::tempo_at(map, tick).device_tempo_bpm * relative * map.device_timebase);
}

bytes transposed(bytes m, int semitones) {
    if (m.size() == 3 && ((m[0] & 0xF0) == 0x80 || (m[0] & 0xF0) == 0x90)) m[1] = uint8_t(m[1] + semitones);
    return m;
}

struct loop_row {
    const char* name;
    uint32_t a, b;
    int transpose = 0;
    BYTE relative_tempo = MPU_RELATIVE_TEMPO_UNITY;
};

// Plays the song with the loop set, PASSES returns from B, then on to the song's end.
void check_loop(const loop_row& row) {
    SCOPED_TRACE(row.name);
    const bytes song = rich_song();
    play_session session("loop");
    ASSERT_TRUE(session.output->opened);
    midi::set_loop_pass_limit_for_test(PASSES);
    SetLoop({row.a, row.b, true});
    midi::transposeSemitones.store(row.transpose);
    OutputSetRelativeTempo(row.relative_tempo);
    ASSERT_TRUE(session.open(song));
    ASSERT_TRUE(session.run(PlayThread));
    const std::shared_ptr<const midi::song_map> map = SongMap();
    ASSERT_TRUE(map != nullptr);
    const std::vector<timed_message> captured = session.finish();
    midi::transposeSemitones.store(0);
    SetLoop({});
    midi::set_loop_pass_limit_for_test(0);

    std::string error;
    const std::vector<timed_message> file = testsupport::smf_parse_timed(song, &error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<timed_message> played_file;
    for (const timed_message& m : file)
        if (!m.bytes.empty() && m.bytes[0] <= 0xF0) played_file.push_back(m);
    size_t first = 0;
    while (first < played_file.size() && !(is_note_on(played_file[first].bytes) && played_file[first].tick >= row.a))
        ++first;
    ASSERT_LT(first, played_file.size());
    device_model want;
    for (size_t i = 0; i < first; ++i) want.apply(played_file[i].bytes);

    const std::vector<size_t> starts = run_starts(captured);
    ASSERT_EQ(starts.size(), size_t(1 + PASSES)) << "the Play's start and one per return from B; song length " << map->length_ticks;
    const double relative = double(row.relative_tempo) / MPU_RELATIVE_TEMPO_UNITY;
    const double a_us = midi::tick_to_us(*map, row.a) / relative;
    const double b_us = midi::tick_to_us(*map, row.b) / relative;
    const double note_after_a_us = played_file[first].time_us / relative - a_us;
    const double play_start_us = captured[starts[0]].time_us;
    // The returns' zero-tick messages take no device time: one device tick is all rounding gives.
    const double tolerance_us =
        std::max(device_tick_us(*map, row.a, relative), device_tick_us(*map, row.b, relative)) + 1;

    device_model got;
    sounding_notes sounding;
    size_t at = 0;
    for (int pass = 1; pass <= PASSES; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const size_t start = starts[size_t(pass)];
        for (; at < start; ++at) {
            got.apply(captured[at].bytes);
            sounding.apply(captured[at].bytes);
        }
        EXPECT_EQ(sounding.text(), "") << "sounding across B";
        // B's time: the first pass from the song's start, each later one from A.
        const double b_time = captured[start].time_us;
        const double want_b = play_start_us + b_us + (pass - 1) * (b_us - a_us);
        EXPECT_NEAR(b_time, want_b, pass * tolerance_us) << "the return from B";
        for (size_t i = starts[size_t(pass - 1)]; i < start; ++i) {
            if (is_note_off(captured[i].bytes) || is_note_on(captured[i].bytes)) {
                EXPECT_LE(captured[i].time_us, b_time) << playtest::text_of(captured[i].bytes);
            }
        }

        size_t note = start;
        for (; note < captured.size() && !is_note_on(captured[note].bytes); ++note) {
            got.apply(captured[note].bytes);
            sounding.apply(captured[note].bytes);
        }
        ASSERT_LT(note, captured.size()) << "no note after A";
        EXPECT_EQ(playtest::text_of(captured[note].bytes),
                  playtest::text_of(transposed(as_played(played_file[first].bytes), row.transpose)))
            << "the first note after A";
        EXPECT_NEAR(captured[note].time_us - b_time, note_after_a_us, tolerance_us)
            << "the first note after A, from B";
        for (const std::string& line : differences(want, got)) ADD_FAILURE() << line;
        at = note;
    }
    for (; at < captured.size(); ++at) sounding.apply(captured[at].bytes);
    EXPECT_EQ(sounding.text(), "") << "at the end";
}

// A inside a held chord and a pedal, B after a mid-song reset and across tempo changes; a loop
// that spans metre changes; one at another relative tempo and transposed; B at the song's end.
TEST(Loop, EachPassStartsAtBsTimeWithTheStateAtAAndNoNoteAcrossB) {
    const loop_row rows[] = {
        {"across tempo and metre changes", 700, 1730},
        {"inside notes and a pedal, past the reset", 250, 1350},
        {"across tempo and metre changes", 700, 1730},
        {"faster and transposed", 960, 2016, 2, 0x50},
        {"to the song's end", 2100, 2632},
    };
    for (const loop_row& row : rows) check_loop(row);
}

// A note that is the first event at A's tick plays at the start of every pass, and one at
// a seek's target at the start of its run.
TEST(Loop, ANoteAtAPlaysOnEveryPass) {
    // Notes on a second track end with the first's: the merge has two events at each of
    // those ticks, the tick before A's among them.
    smf_track track, other;
    for (uint32_t i = 0; i < 16; ++i) {
        track.events.push_back({i * 96, {0x90, uint8_t(60 + i), 100}});
        track.events.push_back({i * 96 + 48, {0x80, uint8_t(60 + i), 0}});
        other.events.push_back({i * 96 + 24, {0x91, uint8_t(40 + i), 100}});
        other.events.push_back({i * 96 + 48, {0x81, uint8_t(40 + i), 0}});
    }
    const bytes song = smf_build(1, 96, {track, other});
    play_session session("loop_note_at_a");
    ASSERT_TRUE(session.output->opened);
    midi::set_loop_pass_limit_for_test(PASSES);
    SetLoop({384, 768, true});
    ASSERT_TRUE(session.open(song));
    ASSERT_TRUE(session.run(PlayThread));
    SetLoop({});
    midi::set_loop_pass_limit_for_test(0);
    EXPECT_FALSE(SeekPlayer(576));
    ASSERT_TRUE(session.run(ContinueThread));
    const std::vector<timed_message> captured = session.finish();
    const std::vector<size_t> starts = run_starts(captured);
    ASSERT_EQ(starts.size(), size_t(2 + PASSES));
    for (size_t k = 1; k < starts.size(); ++k) {
        SCOPED_TRACE("run start " + std::to_string(k));
        size_t note = starts[k];
        while (note < captured.size() && !is_note_on(captured[note].bytes)) ++note;
        ASSERT_LT(note, captured.size());
        EXPECT_EQ(playtest::text_of(captured[note].bytes), k + 1 < starts.size() ? "90 40 64" : "90 42 64");
    }
}

// A seek and a Stop and Continue while the loop is on: the run goes on looping, and a run that
// starts past B plays on to the song's end.
TEST(Loop, StopContinueAndSeekKeepTheLoop) {
    const bytes song = rich_song();
    play_session session("loop_continue");
    ASSERT_TRUE(session.output->opened);
    midi::set_loop_pass_limit_for_test(2);
    SetLoop({700, 1350, true});
    ASSERT_TRUE(session.open(song));
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_FALSE(SeekPlayer(1000));
    ASSERT_TRUE(session.run(ContinueThread));
    EXPECT_FALSE(SeekPlayer(2000)) << "past B";
    ASSERT_TRUE(session.run(ContinueThread));
    const std::vector<timed_message> captured = session.finish();
    SetLoop({});
    midi::set_loop_pass_limit_for_test(0);
    // The Play (start, two returns), the seek to 1000 (start, two returns), the seek past B.
    EXPECT_EQ(run_starts(captured).size(), 7u);
    sounding_notes sounding;
    for (const timed_message& m : captured) sounding.apply(m.bytes);
    EXPECT_EQ(sounding.text(), "");
}

smf_event marker(uint32_t tick, const std::string& text) {
    bytes event = {0xFF, 0x06, uint8_t(text.size())};
    event.insert(event.end(), text.begin(), text.end());
    return {tick, event};
}

struct marker_row {
    const char* name;
    std::vector<smf_event> events;
    bool found;
    uint32_t a, b;  // the song ends at 1536
};

TEST(Loop, MarkersFromControllerOneElevenAndMarkerTexts) {
    const marker_row rows[] = {
        {"controller 111", {cc(384, 0, 111, 0), cc(900, 0, 111, 0)}, true, 384, 1536},
        {"loopStart and loopEnd", {marker(192, "loopStart"), marker(768, "loopEnd")}, true, 192, 768},
        {"any case, and before controller 111", {cc(96, 0, 111, 0), marker(480, "LOOPSTART"), marker(960, "LoopEnd")},
         true, 480, 960},
        {"loopStart alone", {marker(192, "loopStart")}, true, 192, 1536},
        {"other markers", {marker(192, "Verse"), marker(384, "loop")}, false, 0, 0},
        {"none", {}, false, 0, 0},
    };
    for (const marker_row& row : rows) {
        SCOPED_TRACE(row.name);
        smf_track track;
        track.events = row.events;
        track.events.push_back({0, {0x90, 60, 100}});
        track.events.push_back({1536, {0x80, 60, 0}});
        sort_events(track);
        play_session session("loop_markers");
        ASSERT_TRUE(session.open(smf_build(0, 96, {track})));
        ASSERT_TRUE(session.run(PlayThread));
        const loop_markers markers = LoopMarkers();
        EXPECT_EQ(markers.found, row.found);
        if (!row.found) continue;
        EXPECT_EQ(markers.a_tick, row.a);
        EXPECT_EQ(markers.b_tick, row.b);
    }
}

// A remembered range that does not fit the song it is played with becomes no loop at Play.
TEST(Loop, RangeOutsideTheSongIsDroppedAtPlay) {
    const bytes song = rich_song();
    play_session session("loop_range");
    ASSERT_TRUE(session.open(song));
    SetLoop({100, 99999, true});
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_FALSE(LoopRange().usable());
    EXPECT_FALSE(LoopRange().on);
    midi::set_loop_pass_limit_for_test(1);
    SetLoop({100, 200, true});
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_TRUE(LoopRange().active()) << "within the song";
    SetLoop({});
    midi::set_loop_pass_limit_for_test(0);
}

}  // namespace
