// A whole song through PlayThread, the real queue and the virtual-clock device with the
// device's relative tempo set before it: every message leaves at its file time divided by
// the factor, within half a device tick and with no drift, and the clock-to-host marks the
// output thread counts follow the device's ticks.

#include "midi/player.h"
#include "mpu/output_queue.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace miditest;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;

namespace {

constexpr int MPU_RELATIVE_TEMPO = 0xE1;
constexpr int MPU_CLOCK_TO_HOST_RATE = 0xE7;
constexpr int MPU_CLOCK_TO_HOST_ON = 0x95;
constexpr int CLOCK_QUARTERS = 240;  // a mark every 60 ticks
constexpr uint16_t DIVISION = 96;    // the device plays at timebase 96: its ticks are the file's
constexpr uint32_t FASTEST_BPM = 200;

smf_event note(uint32_t tick, uint8_t channel, uint8_t key, uint8_t velocity) {
    return {tick, {uint8_t(0x90 | channel), key, velocity}};
}

smf_event tempo(uint32_t tick, uint32_t microseconds) {
    return {tick, {0xFF, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                   uint8_t(microseconds)}};
}

// A tempo change every 7 ticks through whole-number tempos from 60 to 200 a minute, notes on
// two channels every 3 and 5 ticks, some on the ticks of the changes.
bytes tempo_dense_song(uint32_t& last_tick) {
    static const uint32_t tempos_us[] = {500000, 400000, 600000, 750000, 480000, 1000000, 300000};
    smf_track track;
    last_tick = 2100;
    for (uint32_t tick = 0, i = 0; tick < last_tick; tick += 7, ++i)
        track.events.push_back(tempo(tick, tempos_us[i % std::size(tempos_us)]));
    for (uint32_t tick = 0; tick < last_tick; tick += 3) {
        track.events.push_back(note(tick, 0, uint8_t(60 + tick % 12), 90));
        track.events.push_back(note(tick + 2, 0, uint8_t(60 + tick % 12), 0));
    }
    for (uint32_t tick = 0; tick < last_tick; tick += 5) {
        track.events.push_back(note(tick, 1, uint8_t(48 + tick % 7), 70));
        track.events.push_back(note(tick + 4, 1, uint8_t(48 + tick % 7), 0));
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const smf_event& a, const smf_event& b) { return a.tick < b.tick; });
    last_tick = track.events.back().tick;
    return smf_build(0, DIVISION, {track});
}

// The channel messages after what every Play sends first, timed from the song's start.
std::vector<timed_message> after_song_start(const std::vector<timed_message>& captured) {
    std::vector<std::string> start = song_start_texts();
    std::vector<timed_message> channel = testsupport::channel_messages(captured);
    EXPECT_GE(channel.size(), start.size());
    if (channel.size() < start.size()) return {};
    std::vector<timed_message> head(channel.begin(), channel.begin() + long(start.size()));
    EXPECT_EQ(message_texts(head), start);
    std::vector<timed_message> rest(channel.begin() + long(start.size()), channel.end());
    for (timed_message& m : rest) m.time_us -= head[0].time_us;
    return rest;
}

// Device commands queued before a Play, as a control of the window would; they have left
// when this returns. Not on the opening thread, whose entries are the keyboard's.
void queue_before_play(const std::vector<std::pair<int, int>>& commands) {
    std::thread([&] {
        for (auto [command, data] : commands) {
            if (data < 0)
                QueueCommand(command);
            else
                QueueCommandData(command, data);
        }
        QueueDrain();
    }).join();
}

struct factor_row {
    const char* name;
    int value;  // 0xE1's byte: the factor is value / 64
};

TEST(RelativeTempo, EveryMessageAtItsFileTimeOverTheFactor) {
    uint32_t last_tick = 0;
    const bytes file = tempo_dense_song(last_tick);
    std::string error;
    const auto wanted = testsupport::channel_messages(testsupport::smf_parse_timed(file, &error));
    ASSERT_TRUE(error.empty()) << error;
    const factor_row rows[] = {
        {"100 %", 0x40}, {"50 %", 0x20}, {"150 %", 0x60}, {"25 %", 0x10}, {"200 %", 0x80},
    };
    // The times at 1.0: at any factor the device plays the same ticks, each factor times as
    // long, so the player's own rounding to ticks scales with them and adds nothing.
    std::vector<timed_message> at_unity;
    for (const factor_row& row : rows) {
        play_session session("relative_tempo");
        ASSERT_TRUE(session.output->opened) << row.name;
        const uint32_t marks_before = OutputClockMarks();
        queue_before_play({{MPU_RELATIVE_TEMPO, row.value},
                           {MPU_CLOCK_TO_HOST_RATE, CLOCK_QUARTERS},
                           {MPU_CLOCK_TO_HOST_ON, -1}});
        ASSERT_TRUE(session.open(file)) << row.name;
        ASSERT_TRUE(session.run(PlayThread)) << row.name;
        const std::vector<timed_message> played = after_song_start(session.finish());
        ASSERT_EQ(message_texts(played), message_texts(wanted)) << row.name;

        const double factor = row.value / 64.0;
        const double half_tick_us = 60e6 / (FASTEST_BPM * factor * DIVISION) / 2;
        double worst_us = 0;
        for (size_t i = 0; i < wanted.size(); ++i) {
            const double error_us = played[i].time_us - wanted[i].time_us / factor;
            worst_us = std::max(worst_us, std::fabs(error_us));
            EXPECT_LE(std::fabs(error_us), half_tick_us + 1.0)
                << row.name << ": message " << i << " at " << wanted[i].time_us << " us";
        }
        std::printf("%s: %zu messages, worst error %.1f us (half a tick %.1f us)\n", row.name,
                    wanted.size(), worst_us, half_tick_us);
        if (row.value == 0x40) at_unity = played;
        ASSERT_EQ(at_unity.size(), played.size()) << row.name;
        for (size_t i = 0; i < played.size(); ++i)
            EXPECT_NEAR(played[i].time_us * factor, at_unity[i].time_us, 1.0 + factor)
                << row.name << ": message " << i << " is no scaled copy of its time at 1.0";
        // One mark per 60 device ticks up to the last request the thread read, whatever the
        // factor: the song's 60-tick steps, give or take the one at its end.
        const uint32_t marks = OutputClockMarks() - marks_before;
        EXPECT_GE(marks + 1, last_tick / 60) << row.name;
        EXPECT_LE(marks, last_tick / 60 + 1) << row.name;
    }
}

// By default the device plays at 1.0 and sends no marks: the song leaves exactly as with
// 0x40 set.
TEST(RelativeTempo, DefaultsChangeNothing) {
    uint32_t last_tick = 0;
    const bytes file = tempo_dense_song(last_tick);
    std::vector<timed_message> runs[2];
    for (int explicit_unity = 0; explicit_unity < 2; ++explicit_unity) {
        play_session session("relative_tempo_default");
        ASSERT_TRUE(session.output->opened);
        const uint32_t marks_before = OutputClockMarks();
        if (explicit_unity) queue_before_play({{MPU_RELATIVE_TEMPO, 0x40}});
        ASSERT_TRUE(session.open(file));
        ASSERT_TRUE(session.run(PlayThread));
        runs[explicit_unity] = after_song_start(session.finish());
        EXPECT_EQ(OutputClockMarks(), marks_before) << "clock to host is off by default";
    }
    ASSERT_EQ(message_texts(runs[0]), message_texts(runs[1]));
    ASSERT_FALSE(runs[0].empty());
    for (size_t i = 0; i < runs[0].size(); ++i)
        EXPECT_EQ(runs[0][i].time_us, runs[1][i].time_us) << "message " << i;
}

}  // namespace
