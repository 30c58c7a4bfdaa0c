// Whole plays through PlayThread and ContinueThread, the real queue and the virtual-clock
// device: the reports and their order, what leaves MIDI OUT and when, Stop and Continue.

#include "midi/player.h"

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "midi_fixture.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <chrono>
#include <thread>

using namespace miditest;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;

namespace {

using texts = std::vector<std::string>;

smf_event note(uint32_t tick, uint8_t channel, uint8_t key, uint8_t velocity) {
    return {tick, {uint8_t(0x90 | channel), key, velocity}};
}

smf_event tempo(uint32_t tick, uint32_t microseconds) {
    return {tick, {0xFF, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                   uint8_t(microseconds)}};
}

smf_track one_note_track(uint8_t key) {
    return {{note(0, 0, key, 0x40), note(10, 0, key, 0)}};
}

// The capture less what every Play sends first; fails when that is not there.
std::vector<timed_message> after_song_start(const std::vector<timed_message>& captured) {
    texts start = song_start_texts();
    std::vector<timed_message> channel = testsupport::channel_messages(captured);
    EXPECT_GE(channel.size(), start.size());
    if (channel.size() < start.size()) return {};
    std::vector<timed_message> head(channel.begin(), channel.begin() + long(start.size()));
    EXPECT_EQ(message_texts(head), start);
    for (const timed_message& m : head) EXPECT_EQ(m.time_us, head[0].time_us);
    double t0 = head[0].time_us;
    std::vector<timed_message> rest(channel.begin() + long(start.size()), channel.end());
    for (timed_message& m : rest) m.time_us -= t0;
    return rest;
}

struct report_case {
    const char* name;
    bytes file;
    std::vector<ULONG> reports;
    texts played;  // channel messages after the song start
};

TEST(PlayThread, ReportsTrackLimitsAndBadHeaders) {
    std::vector<smf_track> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(one_note_track(uint8_t(i)));
    std::vector<smf_track> seventeen(twenty.begin(), twenty.begin() + 17);
    texts sixteen_notes;
    for (int i = 0; i < 16; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "90 %02x 40", i);
        sixteen_notes.push_back(text);
    }
    for (int i = 0; i < 16; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "90 %02x 00", i);
        sixteen_notes.push_back(text);
    }
    const bytes note_data = {0x00, 0x90, 0x3C, 0x40, 0x10, 0x90, 0x3C, 0x00};
    const report_case cases[] = {
        {"format 1, two tracks", smf_build(1, 96, {one_note_track(1), one_note_track(2)}),
         {UM_PLAYER_LOADING, UM_PLAYER_PLAYING, UM_PLAYER_DONE},
         {"90 01 40", "90 02 40", "90 01 00", "90 02 00"}},
        {"format 0 declaring three tracks plays the first",
         smf_build(0, 96, {one_note_track(1), one_note_track(2), one_note_track(3)}),
         {UM_PLAYER_LOADING, UM_SINGLE_TRACK, UM_PLAYER_PLAYING, UM_PLAYER_DONE},
         {"90 01 40", "90 01 00"}},
        {"format 1 with 20 tracks plays 16", smf_build(1, 96, twenty),
         {UM_PLAYER_LOADING, UM_TRACK_LIMIT, UM_PLAYER_PLAYING, UM_PLAYER_DONE}, sixteen_notes},
        {"format 2 with 17 tracks plays 16", smf_build(2, 96, seventeen),
         {UM_PLAYER_LOADING, UM_TRACK_LIMIT, UM_PLAYER_PLAYING, UM_PLAYER_DONE}, sixteen_notes},
        {"bad second track header",
         concat({header_chunk(1, 2, 96), track_chunk(note_data),
                 {'M', 'T', 'r', 'x', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00}}),
         {UM_PLAYER_LOADING, UM_BAD_TRACK, UM_PLAYER_DONE}, {}},
    };
    for (const report_case& row : cases) {
        play_session session("reports");
        ASSERT_TRUE(session.open(row.file)) << row.name;
        ASSERT_TRUE(session.run(PlayThread)) << row.name;
        EXPECT_EQ(report_window::reports(), row.reports) << row.name;
        EXPECT_EQ(songFinished.load(), 1u) << row.name;
        EXPECT_EQ(playerActive.load(), 0u) << row.name;
        EXPECT_EQ(message_texts(after_song_start(session.finish())), row.played) << row.name;
    }
}

// Every message of the file leaves at its own time, within half a device tick, with no
// drift: times from the independent reader against the capture's.
void expect_times(const bytes& file, const std::vector<timed_message>& played,
                  double half_tick_us, const char* name) {
    std::string error;
    auto wanted = testsupport::channel_messages(testsupport::smf_parse_timed(file, &error));
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(message_texts(played), message_texts(wanted)) << name;
    double worst_us = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        double error_us = played[i].time_us - wanted[i].time_us;
        worst_us = std::max(worst_us, std::fabs(error_us));
        EXPECT_LE(std::fabs(error_us), half_tick_us + 1.0)
            << name << ": message " << i << " at " << wanted[i].time_us << " us";
    }
    std::printf("%s: %zu messages, worst error %.1f us\n", name, wanted.size(), worst_us);
}

TEST(PlayThread, MessagesLeaveAtTheFilesTimes) {
    // Division 480 at 500001 us (119 per minute to the device, ticks of 2.626 ms), a tempo
    // change between two notes, a rest of 1000 ticks.
    smf_track t480 = {{tempo(0, 500001), note(0, 0, 60, 100), note(1, 0, 60, 0),
                       note(481, 0, 62, 100), tempo(700, 400000), note(961, 0, 62, 0),
                       note(1961, 0, 64, 100), note(1962, 1, 64, 100), note(2441, 0, 64, 0),
                       note(2441, 1, 64, 0)}};
    // Division 96 at whole-number tempos: device ticks are the file's, times exact.
    smf_track t96 = {{note(0, 0, 60, 100), note(96, 0, 60, 0), tempo(96, 750000),
                      note(192, 0, 62, 100), note(1192, 0, 62, 0)}};
    // 25 frames of 40 ticks (1 ms per tick); the tempo event is no part of its time.
    smf_track smpte = {{note(0, 0, 60, 100), tempo(10, 250000), note(1000, 0, 60, 0),
                        note(1037, 0, 61, 100), note(2500, 0, 61, 0)}};
    // 4000 single ticks at 480: any rounding carried from one to the next would show.
    smf_track dense;
    for (uint32_t i = 0; i < 4000; ++i) dense.events.push_back(note(i, 0, uint8_t(i % 2 ? 60 : 62), uint8_t(i % 2 ? 0 : 90)));
    dense.events.push_back(note(4000, 0, 60, 0));
    dense.events.push_back(note(4000, 0, 62, 0));

    struct timing_case {
        const char* name;
        bytes file;
        double half_tick_us;
    } cases[] = {
        {"division 480, 500001 us, tempo change, rest", smf_build(1, 480, {t480}),
         60e6 / (119 * 192) / 2},
        {"division 96 at 120 and 80", smf_build(0, 96, {t96}), 0.5},
        {"SMPTE 25 x 40", smf_build(0, 0xE728, {smpte}), 60e6 / (120 * 192) / 2},
        {"4000 single ticks at 480", smf_build(0, 480, {dense}), 60e6 / (120 * 192) / 2},
    };
    for (const timing_case& row : cases) {
        play_session session("timing");
        ASSERT_TRUE(session.open(row.file)) << row.name;
        ASSERT_TRUE(session.run(PlayThread)) << row.name;
        // The song's length is the time of its last event, the end of track included.
        auto all = testsupport::smf_parse_timed(row.file, nullptr, true);
        ASSERT_FALSE(all.empty());
        EXPECT_NEAR(double(songLengthUs.load()), all.back().time_us, 1.0) << row.name;
        expect_times(row.file, after_song_start(session.finish()), row.half_tick_us, row.name);
    }
}

TEST(PlayThread, UnusableDivisionPlaysAt96) {
    play_session session("unusable_division");
    bytes file = smf_build(0, 0, {{{note(0, 0, 60, 100), note(96, 0, 60, 0)}}});
    // Open refuses such a file; this is one rewritten after it passed the check.
    ASSERT_FALSE(session.open(file));
    std::fclose(midiFile);
    midiFile = open_bytes(file);
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_EQ(session.stdout_text, texts{"unusable division 0x0000"});
    auto played = after_song_start(session.finish());
    ASSERT_EQ(message_texts(played), (texts{"90 3c 64", "90 3c 00"}));
    EXPECT_NEAR(played[1].time_us - played[0].time_us, 500000, 1);
}

TEST(PlayThread, SystemExclusiveReachesTheDevice) {
    smf_track track = {{{0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, note(0, 0, 60, 100),
                        {48, {0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}}, note(96, 0, 60, 0)}};
    bytes file = smf_build(0, 96, {track});
    for (uint16_t filters : {uint16_t(0), FILTER_SYSEX}) {
        play_session session("sysex");
        filterFlags = filters;
        ASSERT_TRUE(session.open(file));
        ASSERT_TRUE(session.run(PlayThread));
        filterFlags = 0;
        std::vector<timed_message> sysex;
        double start_us = -1;
        for (const timed_message& m : session.finish()) {
            if (start_us < 0 && m.bytes[0] == 0xB0) start_us = m.time_us;
            if (m.bytes[0] == 0xF0) sysex.push_back(m);
        }
        if (filters) {
            EXPECT_TRUE(sysex.empty());
            continue;
        }
        ASSERT_EQ(message_texts(sysex), (texts{"f0 7e 7f 09 01 f7", "f0 41 10 42 12 f7"}));
        EXPECT_NEAR(sysex[0].time_us - start_us, 0, 1);
        EXPECT_NEAR(sysex[1].time_us - start_us, 250000, 1);
    }
}

TEST(PlayThread, NothingHangsAtTheEnd) {
    play_session session("hanging");
    bytes file = smf_build(1, 96, {{{note(0, 0, 60, 100), {0, {0xB1, 0x40, 0x7F}},
                                    note(0, 1, 62, 100), note(10, 2, 50, 90), note(12, 2, 50, 0),
                                    {20, {0xB2, 0x40, 0x7F}}, {30, {0xB2, 0x40, 0x00}}}}});
    ASSERT_TRUE(session.open(file));
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_EQ(message_texts(after_song_start(session.finish())),
              (texts{"90 3c 64", "b1 40 7f", "91 3e 64", "92 32 5a", "92 32 00", "b2 40 7f",
                     "b2 40 00", "90 3c 00", "91 3e 00", "b1 40 00"}));
}

TEST(PlayThread, APlayWaitsForTheRunBeforeIt) {
    play_session session("two_runs");
    smf_track track;
    for (uint32_t i = 0; i < 400; ++i) track.events.push_back(note(i, 0, 60, uint8_t(i % 2 ? 0 : 64)));
    ASSERT_TRUE(session.open(smf_build(0, 96, {track})));
    int done = 0;
    report_window::on_report() = [&](ULONG report) {
        // The second Play starts while the first is still merging or draining.
        if (report == UM_PLAYER_PLAYING && done == 0) session.start(PlayThread);
        if (report == UM_PLAYER_DONE) ++done;
    };
    ASSERT_TRUE(session.run(PlayThread));
    if (done < 2) {
        ASSERT_TRUE(reports_window().wait_done());
    }
    TID last = session.thread;
    DosWaitThread(&last, DCWW_WAIT);
    EXPECT_EQ(report_window::reports(),
              (std::vector<ULONG>{UM_PLAYER_LOADING, UM_PLAYER_PLAYING, UM_PLAYER_DONE,
                                  UM_PLAYER_LOADING, UM_PLAYER_PLAYING, UM_PLAYER_DONE}));
}

// Stop in mid-song, then Continue: every message of the file leaves once and in order, the
// note sounding at the stop is silenced and the pedal lifted, then put down again, and the
// rest keeps the file's timing from where it stopped.
TEST(PlayThread, StopAndContinueResumeExactly) {
    play_session session("stop_continue");
    smf_track track = {{{0, {0xB0, 0x40, 0x7F}}}};
    for (uint32_t i = 0; i < 100000; ++i) {
        uint8_t key = uint8_t(40 + i % 40);
        track.events.push_back(note(2 * i, 0, key, 100));
        track.events.push_back(note(2 * i + 1, 0, key, 0));
    }
    bytes file = smf_build(0, 96, {track});
    ASSERT_TRUE(session.open(file));
    report_window::on_report() = [](ULONG report) {
        // Any moment will do; a little after the start it falls in mid-song.
        if (report != UM_PLAYER_PLAYING) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        StopPlayer();
    };
    ASSERT_TRUE(session.run(PlayThread));
    EXPECT_EQ(report_window::reports(),
              (std::vector<ULONG>{UM_PLAYER_LOADING, UM_PLAYER_PLAYING, UM_PLAYER_DONE}));
    ASSERT_EQ(songFinished.load(), 0u) << "the song ended before the stop";
    report_window::on_report() = nullptr;
    report_window::reports().clear();
    ASSERT_TRUE(session.run(ContinueThread));
    EXPECT_EQ(report_window::reports(), (std::vector<ULONG>{UM_PLAYER_PLAYING, UM_PLAYER_DONE}));
    EXPECT_EQ(songFinished.load(), 1u);
    auto played = after_song_start(session.finish());

    std::string error;
    auto wanted = testsupport::channel_messages(testsupport::smf_parse_timed(file, &error));
    texts file_texts = message_texts(wanted), played_texts = message_texts(played);
    size_t common = 0;
    while (common < file_texts.size() && common < played_texts.size() &&
           file_texts[common] == played_texts[common])
        ++common;
    // The stop came after k messages of the file: the sweep silences the note they left on
    // (its note-off may read like the file's next message) and lifts the pedal, Continue
    // puts the pedal down again and sounds the note again, so that the file's own note-off
    // for it ends a note that sounds, and the file goes on from message k.
    auto expected_after = [&](size_t k, bool& pedal_lifted) {
        texts expected(file_texts.begin(), file_texts.begin() + long(k));
        std::set<std::string> sounding;
        bool pedal = false;
        for (size_t i = 0; i < k; ++i) {
            const std::string& text = file_texts[i];
            if (text == "b0 40 7f") {
                pedal = true;
                continue;
            }
            std::string key = text.substr(3, 2);
            if (text.substr(6) == "00") sounding.erase(key);
            else sounding.insert(key);
        }
        for (const std::string& key : sounding) expected.push_back("90 " + key + " 00");
        pedal_lifted = pedal;
        if (pedal) {
            expected.push_back("b0 40 00");
            expected.push_back("b0 40 7f");
        }
        for (const std::string& key : sounding) expected.push_back("90 " + key + " 64");
        expected.insert(expected.end(), file_texts.begin() + long(k), file_texts.end());
        expected.push_back("b0 40 00");
        return expected;
    };
    bool matched = false, pedal_lifted = false;
    size_t stop_at = 0;
    for (size_t k : {common, common - 1, size_t(0)}) {
        if (k > file_texts.size() || expected_after(k, pedal_lifted) != played_texts) continue;
        matched = true;
        stop_at = k;
        break;
    }
    ASSERT_TRUE(matched) << "stopped after about " << common << " of " << file_texts.size()
                         << " messages";
    std::printf("stopped after %zu of %zu messages\n", stop_at, file_texts.size());
    if (stop_at == 0) return;
    for (size_t i = 0; i < stop_at; ++i)
        EXPECT_NEAR(played[i].time_us, wanted[i].time_us, 1.0) << "message " << i;
    size_t resumed = played.size() - (file_texts.size() - stop_at) - 1;
    ASSERT_TRUE(pedal_lifted);
    double restore_us = played[resumed - 1].time_us;
    double gap_us = wanted[stop_at].time_us - wanted[stop_at - 1].time_us;
    EXPECT_GE(played[resumed].time_us - restore_us, -1.0);
    EXPECT_LE(played[resumed].time_us - restore_us, gap_us + 1.0)
        << "the first message after the stop waits at most its interval";
    double offset_us = played[resumed].time_us - wanted[stop_at].time_us;
    for (size_t i = stop_at; i < wanted.size(); ++i)
        ASSERT_NEAR(played[resumed + (i - stop_at)].time_us - offset_us, wanted[i].time_us, 1.0)
            << "message " << i;
}

// A Stop while the run drains the song's end (the merge is over) does not wait for a rest of
// ten minutes: what had not played is dropped and the run ends at once. Real-time clock.
TEST(PlayThread, StopCutsTheFinalDrainShort) {
    play_session session("stop_drain", false);
    bytes file = smf_build(0, 96, {{{note(0, 0, 60, 100), note(1, 0, 60, 0),
                                     note(115200, 0, 61, 100), note(115201, 0, 61, 0)}}});
    ASSERT_TRUE(session.open(file));
    report_window::on_report() = [](ULONG report) {
        if (report != UM_PLAYER_PLAYING) return;
        // The merge clears playerActive when it returns: from then on the run drains.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (playerActive.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(playerActive.load(), 0u);
        // Any moment in the rest will do; a little later the first note has played.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        StopPlayer();
    };
    ASSERT_TRUE(session.run(PlayThread)) << "Stop waited for the rest";
    EXPECT_EQ(songFinished.load(), 1u);
    auto played = message_texts(after_song_start(session.finish()));
    // Either the first note had played (then its note-off too, from the file or the sweep),
    // or the stop took it back before it sounded; the note after the rest never plays.
    if (!played.empty()) {
        EXPECT_EQ(played, (texts{"90 3c 64", "90 3c 00"}));
    }
    std::printf("played before the stop: %zu messages\n", played.size());
}

}  // namespace
