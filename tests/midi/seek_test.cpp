// Seeking through PlayThread, SeekPlayer and ContinueThread with the real queue, output
// thread and device, MIDI OUT captured and read back with the tests' own reader. The channel
// state is worked out from the capture by a model of a General MIDI device kept here, and
// compared at the first note after the target with the state the file gives from its start;
// a seek leaves no note of before it sounding; the tempo in force shows in the note times.

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/seek.h"
#include "midi/song_map.h"
#include "mpu/output_queue.h"
#include "device_model.h"
#include "play_session.h"
#include "player_process.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

using namespace miditest;
using namespace chasetest;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;

namespace {

struct seek_check {
    std::string name;
    bytes file;
    std::vector<uint32_t> targets;
    uint16_t filters = 0;
    // No two note messages of a key at one tick: the file's order of its note messages is
    // the same read by any reader, so a note-off without its note is the player's.
    bool distinct_notes = false;
};

// Plays the whole song, then for each target seeks there while stopped and continues; each
// continued run is checked against the file from its start. Counts in compared the targets
// with a note after them, whose state was compared.
void check_seeks(const seek_check& check, int& compared) {
    SCOPED_TRACE(check.name);
    std::string error;
    const std::vector<timed_message> file_all = testsupport::smf_parse_timed(check.file, &error);
    EXPECT_TRUE(error.empty()) << error;
    std::vector<timed_message> file_messages;
    for (const timed_message& m : file_all)
        if (!m.bytes.empty() && (m.bytes[0] < 0xF0 || m.bytes[0] == 0xF0)) file_messages.push_back(m);

    for (uint32_t target : check.targets) {
        SCOPED_TRACE("target tick " + std::to_string(target));
        play_session session("seek");
        ASSERT_TRUE(session.output->opened);
        filterFlags.store(check.filters);
        ASSERT_TRUE(session.open(check.file));
        ASSERT_TRUE(session.run(PlayThread));
        ASSERT_TRUE(SongMap() != nullptr);
        EXPECT_FALSE(SeekPlayer(target)) << "nothing was playing";
        EXPECT_EQ(PositionTick(), std::min(target, SongMap()->length_ticks));
        EXPECT_EQ(songFinished.load(), 0u) << "Continue goes on from the place";
        ASSERT_TRUE(session.run(ContinueThread));
        const std::vector<timed_message> captured = session.finish();
        filterFlags.store(0);

        // The file from its start: the state at its first note at or after the target.
        std::vector<timed_message> played_file;
        for (const timed_message& m : file_messages)
            if (!filtered(m.bytes, check.filters)) played_file.push_back(m);
        size_t first = 0;
        while (first < played_file.size() &&
               !(is_note_on(played_file[first].bytes) && played_file[first].tick >= target))
            ++first;
        if (first == played_file.size()) continue;  // no note after the target
        device_model want;
        std::vector<std::string> want_sysex;
        for (size_t i = 0; i < first; ++i) {
            want.apply(played_file[i].bytes);
            if (played_file[i].bytes[0] == 0xF0)
                want_sysex.push_back(playtest::text_of(played_file[i].bytes));
        }

        // The capture: the chased run's start, then its first note.
        const size_t start = last_song_start(captured);
        ASSERT_NE(start, SIZE_MAX) << "no chased run in the capture";
        sounding_notes sounding;
        device_model got;
        for (size_t i = 0; i < start; ++i) {
            got.apply(captured[i].bytes);
            sounding.apply(captured[i].bytes);
        }
        EXPECT_EQ(sounding.text(), "") << "left sounding across the seek";
        size_t note = start;
        std::vector<std::string> got_sysex;
        for (; note < captured.size() && !is_note_on(captured[note].bytes); ++note) {
            got.apply(captured[note].bytes);
            if (captured[note].bytes[0] == 0xF0) got_sysex.push_back(playtest::text_of(captured[note].bytes));
        }
        ASSERT_LT(note, captured.size()) << "no note after the seek";
        // Notes that began before the target end unheard: none of their note-offs goes out.
        if (check.distinct_notes) {
            sounding_notes capture_notes;
            for (const timed_message& m : captured) capture_notes.apply(m.bytes);
            EXPECT_EQ(capture_notes.orphans, 0) << "note-offs of notes that never sounded";
        }
        EXPECT_EQ(playtest::text_of(captured[note].bytes), playtest::text_of(as_played(played_file[first].bytes)))
            << "the first note after the target";
        EXPECT_EQ(got_sysex, want_sysex);
        for (const std::string& line : differences(want, got)) ADD_FAILURE() << line;
        ++compared;

        // The tempo in force: the next note at a later tick comes after the file's interval.
        size_t later = first + 1;
        while (later < played_file.size() &&
               !(is_note_on(played_file[later].bytes) && played_file[later].tick > played_file[first].tick))
            ++later;
        if (later == played_file.size()) continue;
        size_t got_later = note + 1;
        while (got_later < captured.size() &&
               !(is_note_on(captured[got_later].bytes) && captured[got_later].time_us > captured[note].time_us + 1))
            ++got_later;
        ASSERT_LT(got_later, captured.size());
        ASSERT_EQ(playtest::text_of(captured[got_later].bytes), playtest::text_of(as_played(played_file[later].bytes)));
        const double want_us = played_file[later].time_us - played_file[first].time_us;
        const double got_us = captured[got_later].time_us - captured[note].time_us;
        EXPECT_NEAR(got_us, want_us, want_us * 0.02 + 6000) << "the tempo at the target";
    }
}

TEST(Seek, GeneratedSongHasTheStateOfAPlayFromTheStartAtEveryTarget) {
    const bytes song = rich_song();
    // On a note, inside notes and pedals, between an RPN set and its null, after the mid-song
    // reset, in each metre and tempo, at the start, past the end.
    const std::vector<uint32_t> targets = {0, 48, 250, 700, 960, 1000, 1001, 1250, 1350, 1730, 2100, 2500, 99999};
    int compared = 0;
    check_seeks({"all messages", song, targets, 0, true}, compared);
    EXPECT_EQ(compared, int(targets.size()) - 1) << "every target but the one past the end";
    compared = 0;
    check_seeks({"controllers, programs and sysex filtered", song, {250, 1350},
                 FILTER_CONTROLLER | FILTER_PROGRAM_CHANGE | FILTER_SYSEX, true},
                compared);
    check_seeks({"bend and pressure filtered", song, {700}, FILTER_PITCH_BEND | FILTER_CHANNEL_PRESSURE, true},
                compared);
    EXPECT_EQ(compared, 3);
}

TEST(Seek, PublicFilesHaveTheStateOfAPlayFromTheStart) {
    const std::filesystem::path folder = TARNELIO_TESTDATA;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "the public test files are not there: " << folder;
    const char* names[] = {"test-all-gm-sounds.mid", "test-all-gs-sounds.mid", "test-all-xg-sounds.mid",
                           "test-control-00-20-bank-select.mid", "test-control-40-damper.mid",
                           "test-gs-doggy-01-00-7b.mid", "test-xg-doggy-40-00-30.mid",
                           "test-rpn-00-00-pitch-bend-range.mid", "test-rpn-00-01-fine-tuning.mid",
                           "test-rpn-00-02-coarse-tuning.mid", "test-sysex-gs-40-1x-15-drum-part-change.mid",
                           "test-multichannel-chords-1.mid", "test-karaoke-kar.mid", "test-2-tracks-type-1.mid"};
    int compared = 0;
    for (const char* name : names) {
        const std::filesystem::path path = folder / name;
        if (!std::filesystem::exists(path)) continue;
        const bytes file = testsupport::read_file(path.string());
        std::string error;
        const auto messages = testsupport::smf_parse_timed(file, &error);
        if (!error.empty() || messages.empty()) continue;
        const uint32_t last = messages.back().tick;
        const int before = compared;
        check_seeks({name, file, {last / 4, last / 2, last * 3 / 4}, 0}, compared);
        EXPECT_GT(compared, before) << name << ": no target had a note after it";
    }
    EXPECT_GT(compared, 0) << "none of the files was there";
}

// A seek while the song plays, on the real-time clock: the run that played is stopped, none
// of its notes is left on, and the new run chases and plays on from the target; the position
// follows the device's clock.
TEST(Seek, WhilePlayingStopsTheRunAndPlaysOnFromTheTarget) {
    const bytes song = rich_song();
    play_session session("seek_playing", false);
    ASSERT_TRUE(session.output->opened);
    SetPositionClock(true);
    ASSERT_TRUE(session.open(song));
    session.start(PlayThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PositionTick() < 1100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint32_t reached = PositionTick();
    ASSERT_GE(reached, 1100u) << "the position did not follow the song";
    ASSERT_TRUE(SeekPlayer(300)) << "the run was playing";
    EXPECT_EQ(PositionTick(), 300u) << "the position shows the target at once";
    session.start(ContinueThread);
    while (PositionTick() < 400 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(PositionTick(), 400u) << "the position did not go on from the target";
    EXPECT_LT(PositionTick(), reached) << "the position did not move back";
    StopPlayer();
    DosWaitThread(&session.thread, DCWW_WAIT);
    const uint32_t stopped_at = PositionTick();
    EXPECT_GE(stopped_at, 400u);
    const std::vector<timed_message> captured = session.finish();
    SetPositionClock(false);

    const size_t start = last_song_start(captured);
    ASSERT_NE(start, SIZE_MAX);
    ASSERT_GT(start, 32u) << "the chased run is the second";
    sounding_notes sounding;
    for (size_t i = 0; i < captured.size(); ++i) {
        sounding.apply(captured[i].bytes);
        if (i + 1 == start) {
            EXPECT_EQ(sounding.text(), "") << "left sounding across the seek";
        }
    }
    EXPECT_EQ(sounding.text(), "") << "at the end";
    EXPECT_EQ(sounding.orphans, 0) << "note-offs of notes that never sounded";
    // The chased run's first note is the file's first at or after the target.
    size_t note = start;
    while (note < captured.size() && !is_note_on(captured[note].bytes)) ++note;
    ASSERT_LT(note, captured.size());
    std::string error;
    const auto file = testsupport::channel_messages(testsupport::smf_parse_timed(song, &error));
    auto first = std::find_if(file.begin(), file.end(),
                              [](const timed_message& m) { return is_note_on(m.bytes) && m.tick >= 300; });
    ASSERT_NE(first, file.end());
    EXPECT_EQ(playtest::text_of(captured[note].bytes), playtest::text_of(first->bytes));
}

// After a seek, Play still starts the song at its beginning, and a plain Stop and Continue
// plays on from the stop as before.
TEST(Seek, PlayAfterASeekStartsAtTheBeginning) {
    const bytes song = rich_song();
    play_session session("seek_then_play");
    ASSERT_TRUE(session.output->opened);
    ASSERT_TRUE(session.open(song));
    ASSERT_TRUE(session.run(PlayThread));
    SeekPlayer(1500);
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_EQ(PositionTick(), SongMap()->length_ticks) << "played out";
    const std::vector<timed_message> captured = testsupport::channel_messages(session.finish());
    std::string error;
    const auto file = testsupport::channel_messages(testsupport::smf_parse_timed(song, &error));
    const size_t start = last_song_start(captured);
    ASSERT_NE(start, SIZE_MAX);
    const std::vector<std::string> texts = message_texts(captured);
    const std::vector<std::string> second(texts.begin() + long(start + 32), texts.end());
    std::vector<std::string> wanted;
    for (const timed_message& m : file) {
        bytes played = m.bytes;
        if ((played[0] & 0xF0) == 0x80) played = {uint8_t(0x90 | (played[0] & 0x0F)), played[1], 0};
        wanted.push_back(playtest::text_of(played));
    }
    EXPECT_EQ(second, wanted);
}

struct bar_row {
    const char* name;
    uint32_t tick;
    uint32_t bar, beat;
};

// Bars and beats across metre changes: 4/4, 3/4 from bar 4, 7/8 from bar 7, and a 2/4 that
// comes in mid-bar and so cuts that bar short; a bar back and on as Left and Right take them.
TEST(SongMap, BarsAndBeatsAcrossMetreChanges) {
    midi::song_map map = midi::start_song_map(DIVISION, DIVISION);
    midi::add_metre(map, 1152, 3, 2, 24);
    midi::add_metre(map, 2016, 7, 3, 12);
    midi::add_metre(map, 2352 + 100, 2, 2, 24);
    map.length_ticks = 4000;
    const bar_row rows[] = {
        {"start", 0, 1, 1},
        {"second beat", 96, 1, 2},
        {"bar 2", 384, 2, 1},
        {"last beat of 4/4", 1151, 3, 4},
        {"first 3/4 bar", 1152, 4, 1},
        {"third beat of 3/4", 1152 + 192, 4, 3},
        {"second 3/4 bar", 1440, 5, 1},
        {"first 7/8 bar", 2016, 7, 1},
        {"seventh eighth", 2016 + 6 * 48, 7, 7},
        {"second 7/8 bar", 2352, 8, 1},
        {"the cut bar's third eighth", 2352 + 99, 8, 3},
        {"2/4 from mid-bar", 2452, 9, 1},
        {"second 2/4 bar", 2452 + 192, 10, 1},
    };
    for (const bar_row& row : rows) {
        const midi::bar_beat at = midi::tick_to_bar_beat(map, row.tick);
        EXPECT_EQ(at.bar, row.bar) << row.name;
        EXPECT_EQ(at.beat, row.beat) << row.name;
    }
    const uint32_t bar_starts[] = {0, 384, 768, 1152, 1440, 1728, 2016, 2352, 2452, 2644};
    for (size_t i = 0; i < std::size(bar_starts); ++i)
        EXPECT_EQ(midi::bar_start_tick(map, int64_t(i + 1)), bar_starts[i]) << "bar " << i + 1;
    EXPECT_EQ(midi::bar_start_tick(map, 0), 0u) << "before the first bar";
    EXPECT_EQ(midi::bar_start_tick(map, 100000), midi::bar_start_tick(map, midi::tick_to_bar_beat(map, 4000).bar))
        << "past the last bar";
}

// Time from the tempo map, and the ticks the device counts at its whole-number tempos.
TEST(SongMap, TimeAndDeviceTicksFromTheTempoMap) {
    midi::song_map map = midi::start_song_map(DIVISION, DIVISION);
    midi::add_tempo(map, 768, 750000);   // 80 a minute
    midi::add_tempo(map, 960, 461539);   // 129.99...: the device plays it at 129
    map.length_ticks = 2000;
    EXPECT_DOUBLE_EQ(midi::tick_to_us(map, 768), 4e6);
    EXPECT_DOUBLE_EQ(midi::tick_to_us(map, 768 + 96), 4.75e6);
    EXPECT_EQ(midi::us_to_tick(map, 4.75e6), 768u + 96);
    EXPECT_EQ(midi::tick_after_device_ticks(map, 0, 768), 768u) << "120 a minute: one for one";
    EXPECT_EQ(midi::tick_after_device_ticks(map, 768, 96 * 80 / 80.0), 768u + 96);
    // 96 file ticks at 129.99 take 96 * 129 / 129.99 device ticks.
    EXPECT_EQ(midi::tick_after_device_ticks(map, 960, 96.0 * 129 / (60e6 / 461539)), 960u + 96);
    EXPECT_EQ(midi::tick_after_device_ticks(map, 1000, 1e9), 2000u) << "within the song";
}

}  // namespace
