// tarnelio-play from outside: small files rendered with --render and read back with the
// tests' own reader, each message's time checked against times worked out by hand; the
// filters; the exit status and texts of refusals, warnings and usage errors; the signals.

#include "player_process.h"
#include "tests/mpu401/wav_reader.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;
using testsupport::timed_message;
using bytes = std::vector<uint8_t>;

namespace {

constexpr int CHANNELS = 16;
constexpr uint8_t CC_RESET_ALL_CONTROLLERS = 121;
constexpr uint8_t CC_ALL_NOTES_OFF = 123;
constexpr uint8_t CC_SUSTAIN = 64;

smf_event tempo(uint32_t tick, uint32_t microseconds) {
    return {tick, {0xFF, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                   uint8_t(microseconds)}};
}

using playtest::text_of;

std::string write_song(const std::string& dir, const std::string& name, const bytes& file) {
    std::string path = dir + "/" + name;
    testsupport::write_file(path, file);
    return path;
}

// What the capture holds after the reset that every Play sends first (controllers 121 and
// 123 on all 16 channels at one instant), with times from that instant. Fails when the
// reset is not there.
std::vector<timed_message> after_song_start(const std::vector<timed_message>& captured) {
    const size_t start_count = 2 * CHANNELS;
    EXPECT_GE(captured.size(), start_count);
    if (captured.size() < start_count) return {};
    for (size_t i = 0; i < start_count; ++i) {
        const uint8_t channel = uint8_t(i / 2);
        const uint8_t controller = i % 2 == 0 ? CC_RESET_ALL_CONTROLLERS : CC_ALL_NOTES_OFF;
        EXPECT_EQ(text_of(captured[i].bytes), text_of({uint8_t(0xB0 | channel), controller, 0}))
            << "song start message " << i;
        EXPECT_EQ(captured[i].time_us, captured[0].time_us);
    }
    std::vector<timed_message> rest(captured.begin() + long(start_count), captured.end());
    for (timed_message& m : rest) m.time_us -= captured[0].time_us;
    return rest;
}

std::vector<timed_message> read_capture(const std::string& path) {
    std::string error;
    std::vector<timed_message> messages = testsupport::smf_read_timed(path, &error);
    EXPECT_TRUE(error.empty()) << path << ": " << error;
    return messages;
}

struct expected_message {
    bytes message;
    double time_us;
    double tolerance_us;
};

void expect_messages(const std::vector<timed_message>& played,
                     const std::vector<expected_message>& expected, const std::string& name) {
    ASSERT_EQ(played.size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(text_of(played[i].bytes), text_of(expected[i].message))
            << name << ", message " << i;
        EXPECT_NEAR(played[i].time_us, expected[i].time_us, expected[i].tolerance_us)
            << name << ", message " << i << " (" << text_of(expected[i].message) << ")";
    }
}

// The allowed error is half a device tick, plus the capture's truncation to whole
// microseconds. A device tick lasts 60 s / (tempo in quarter notes per minute x timebase),
// the tempo being the file's, truncated and kept within 8..250.
constexpr double CAPTURE_US = 1.0;
constexpr double exact_us = 2.0;  // device ticks and file ticks are the same length
constexpr double half_tick_119_at_192 = 60e6 / (119 * 192) / 2 + CAPTURE_US;  // 1314.0
constexpr double half_tick_200_at_192 = 60e6 / (200 * 192) / 2 + CAPTURE_US;  // 782.25
constexpr double half_tick_120_at_192 = 60e6 / (120 * 192) / 2 + CAPTURE_US;  // 1303.1

struct render_case {
    const char* name;
    uint16_t division;
    std::vector<smf_event> events;
    std::vector<expected_message> expected;
};

std::vector<render_case> render_cases() {
    return {
        // 480 ticks per quarter is no timebase of the device (192 plays it), and 500001 us
        // is no whole tempo (119 plays it). One file tick: 500001 / 480 us, then after the
        // change at tick 720 (750001.5 us) 300000 / 480 us.
        {"division 480, tempo 500001 us, tempo change between two notes",
         480,
         {tempo(0, 500001),
          {0, {0x90, 60, 100}},
          {480, {0x80, 60, 64}},
          tempo(720, 300000),
          {960, {0x90, 64, 90}},
          {1440, {0x80, 64, 64}}},
         {{{0x90, 60, 100}, 0, half_tick_119_at_192},
          {{0x90, 60, 0}, 500001, half_tick_119_at_192},
          {{0x90, 64, 90}, 750001.5 + 240 * 300000.0 / 480, half_tick_200_at_192},
          {{0x90, 64, 0}, 750001.5 + 720 * 300000.0 / 480, half_tick_200_at_192}}},
        // 25 frames per second x 40 ticks per frame: 1 ms per tick whatever the tempo
        // events say. The device plays it at timebase 192 and 120 quarter notes a minute.
        {"SMPTE -25 fps x 40 ticks per frame, a rest of 1000 ticks",
         0xE728,
         {tempo(0, 1000000),
          {0, {0x90, 60, 100}},
          {250, {0x80, 60, 0}},
          tempo(600, 250000),
          {1250, {0x90, 62, 100}},
          {1253, {0x80, 62, 0}}},
         {{{0x90, 60, 100}, 0, half_tick_120_at_192},
          {{0x90, 60, 0}, 250000, half_tick_120_at_192},
          {{0x90, 62, 100}, 1250000, half_tick_120_at_192},
          {{0x90, 62, 0}, 1253000, half_tick_120_at_192}}},
        // 100 quarter notes a minute at 96 per quarter: 6250 us per tick; the rest of 1000
        // ticks is four timing overflows and 40 ticks on the device.
        {"division 96 at 100 bpm, a rest of 1000 ticks",
         96,
         {tempo(0, 600000),
          {0, {0x90, 60, 100}},
          {96, {0x80, 60, 0}},
          {1096, {0x90, 62, 100}},
          {1097, {0x80, 62, 0}}},
         {{{0x90, 60, 100}, 0, exact_us},
          {{0x90, 60, 0}, 600000, exact_us},
          {{0x90, 62, 100}, 6850000, exact_us},
          {{0x90, 62, 0}, 6856250, exact_us}}},
        // No tempo event: 120 quarter notes a minute, 500000 / 96 us per tick.
        {"no tempo event plays at 120 bpm",
         96,
         {{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}, {480, {0x90, 62, 100}}, {576, {0x80, 62, 0}}},
         {{{0x90, 60, 100}, 0, exact_us},
          {{0x90, 60, 0}, 500000, exact_us},
          {{0x90, 62, 100}, 2500000, exact_us},
          {{0x90, 62, 0}, 3000000, exact_us}}},
        // System exclusive leaves at its own tick, between the notes.
        {"system exclusive at its time",
         96,
         {{0, {0x90, 60, 100}},
          {48, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
          {96, {0x80, 60, 0}}},
         {{{0x90, 60, 100}, 0, exact_us},
          {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 250000, exact_us},
          {{0x90, 60, 0}, 500000, exact_us}}},
    };
}

TEST(RenderedFile, MessagesAtTheTimesWorkedOutByHand) {
    std::string dir = playtest::scratch_dir("render");
    int index = 0;
    for (const render_case& row : render_cases()) {
        std::string song = write_song(dir, "song" + std::to_string(index) + ".mid",
                                      smf_build(0, row.division, {{row.events}}));
        std::string capture = dir + "/out" + std::to_string(index++) + ".mid";
        playtest::player_result result = playtest::run_player({"--render", capture, song}, dir);
        ASSERT_FALSE(result.timed_out) << row.name;
        EXPECT_EQ(result.exit_code, 0) << row.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        expect_messages(after_song_start(read_capture(capture)), row.expected, row.name);
    }
}

// The second file of a run has no tempo event: it plays at 120, not at the 60 that the
// first file left the device at.
TEST(RenderedFile, EveryPlayStartsAtTheDefaultTempo) {
    std::string dir = playtest::scratch_dir("default_tempo");
    std::string slow = write_song(
        dir, "slow.mid",
        smf_build(0, 96, {{{tempo(0, 1000000), {0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}}}));
    std::string plain =
        write_song(dir, "plain.mid", smf_build(0, 96, {{{{0, {0x90, 62, 100}}, {96, {0x80, 62, 0}}}}}));
    std::string capture = dir + "/out.mid";
    playtest::player_result result = playtest::run_player({"-r", capture, slow, plain}, dir);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::vector<timed_message> first = after_song_start(read_capture(capture));
    ASSERT_GE(first.size(), 2u);
    expect_messages({first.begin(), first.begin() + 2},
                    {{{0x90, 60, 100}, 0, exact_us}, {{0x90, 60, 0}, 1000000, exact_us}}, "slow");
    expect_messages(after_song_start({first.begin() + 2, first.end()}),
                    {{{0x90, 62, 100}, 0, exact_us}, {{0x90, 62, 0}, 500000, exact_us}}, "plain");
}

// Files shaped like the ones users have: format 0 and 1, divisions from 96 to 960, a tempo
// map of tempos that are no whole number of quarter notes a minute, running status (also
// right after meta events), system exclusive, chords across tracks. Each message must leave
// within half a device tick of the time the tests' own reader gives it, all through the song.
TEST(RenderedFile, RealWorldShapesFollowTheirTempoMap) {
    std::string dir = playtest::scratch_dir("shapes");
    const uint32_t tempos_us[] = {652173, 500000, 428571, 333333, 697674, 545454};
    for (uint16_t division : {96, 120, 192, 240, 384, 480, 960}) {
        for (uint16_t format : {0, 1}) {
            const std::string name = "division " + std::to_string(division) + ", format " +
                                     std::to_string(format);
            smf_track conductor, melody, chords;
            conductor.events.push_back({0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});
            for (uint32_t bar = 0; bar < 24; ++bar) {
                const uint32_t at = bar * 4 * division;
                conductor.events.push_back(tempo(at, tempos_us[bar % 6]));
                // Melody under running status, a text event in between keeping it.
                melody.events.push_back({at, {0x90, uint8_t(60 + bar % 12), 100}});
                melody.events.push_back({at + division / 3, {0xFF, 0x01, 0x01, 'x'}});
                melody.events.push_back({at + division / 2, {uint8_t(60 + bar % 12), 0}});
                melody.events.push_back({at + division, {uint8_t(64 + bar % 7), 90}});
                melody.events.push_back({at + 3 * division - 1, {0x80, uint8_t(64 + bar % 7), 0}});
                chords.events.push_back({at + division * 2, {0x91, 48, 80}});
                chords.events.push_back({at + division * 2, {0x91, 52, 80}});
                chords.events.push_back({at + division * 2 + 7, {0xE1, 0, 0x50}});
                chords.events.push_back({at + division * 4 - 1, {0x81, 48, 0}});
                chords.events.push_back({at + division * 4 - 1, {0x81, 52, 0}});
            }
            bytes file;
            if (format == 1) {
                file = smf_build(1, division, {conductor, melody, chords});
            } else {
                smf_track all;
                for (const smf_track* t : {&conductor, &melody, &chords})
                    all.events.insert(all.events.end(), t->events.begin(), t->events.end());
                std::stable_sort(all.events.begin(), all.events.end(),
                                 [](const smf_event& a, const smf_event& b) { return a.tick < b.tick; });
                file = smf_build(0, division, {all});
            }
            std::string song = write_song(dir, "shape.mid", file);
            std::string capture = dir + "/shape.out.mid";
            playtest::player_result result = playtest::run_player({"-r", capture, song}, dir);
            ASSERT_FALSE(result.timed_out) << name;
            EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
            EXPECT_EQ(result.out, "") << name;

            std::string error;
            std::vector<timed_message> wanted = testsupport::smf_parse_timed(file, &error);
            ASSERT_TRUE(error.empty()) << name << ": " << error;
            // The slowest tempo, 697674 us, plays at 86 quarter notes a minute; the timebase
            // is the division where the device has it (96, 120, 192), else its finest, 192.
            const double timebase = division <= 192 ? division : 192;
            const double tolerance_us = 60e6 / (86 * timebase) / 2 + CAPTURE_US;
            std::vector<timed_message> played = after_song_start(read_capture(capture));
            ASSERT_EQ(played.size(), wanted.size()) << name;
            for (size_t i = 0; i < wanted.size(); ++i) {
                bytes expected = wanted[i].bytes;
                if ((expected[0] & 0xF0) == 0x80) expected = {uint8_t(0x90 | (expected[0] & 0x0F)), expected[1], 0};
                ASSERT_EQ(text_of(played[i].bytes), text_of(expected)) << name << ", message " << i;
                EXPECT_NEAR(played[i].time_us, wanted[i].time_us, tolerance_us) << name << ", message " << i;
            }
        }
    }
}

// Tempo jumps between 40 and 240 quarter notes a minute at division 480 (timebase 192, so
// the jumps fall between device ticks), with messages just before, at and just after each
// jump: every message is within half a device tick, at the tempo in force when it plays, of
// its file time. A command rounded up past its file time would make the messages at the
// jump late by up to half a tick of the old tempo, 2.4 times the new half tick.
TEST(RenderedFile, MessagesAroundTempoJumpsKeepToTheNewTempo) {
    std::string dir = playtest::scratch_dir("tempo-jumps");
    constexpr uint32_t SLOW_US = 1500000, FAST_US = 250000;  // 40 and 240 per minute
    // The jumps' offsets from one another: each lands at another fraction of a device tick.
    const uint32_t gaps[] = {481, 483, 485, 487, 489, 962, 2, 3, 1201, 7, 4, 482, 1};
    smf_track track;
    track.events.push_back(tempo(0, SLOW_US));
    uint8_t value = 0;
    const auto volume = [&](uint32_t tick) {
        track.events.push_back({tick, {0xB0, 7, uint8_t(value++ & 0x7F)}});
    };
    volume(0);
    uint32_t jump = 0;
    bool fast = false;
    for (uint32_t gap : gaps) {
        jump += gap;
        fast = !fast;
        if (gap > 1) volume(jump - 1);
        track.events.push_back(tempo(jump, fast ? FAST_US : SLOW_US));
        volume(jump);
        volume(jump + 1);
    }
    volume(jump + 480);
    const bytes file = smf_build(0, 480, {track});
    std::string song = write_song(dir, "jumps.mid", file);
    std::string capture = dir + "/jumps.out.mid";
    playtest::player_result result = playtest::run_player({"-r", capture, song}, dir);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::string error;
    std::vector<timed_message> wanted = testsupport::smf_parse_timed(file, &error, true);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<timed_message> played = after_song_start(read_capture(capture));
    uint32_t tempo_us = SLOW_US;
    size_t index = 0;
    for (const timed_message& event : wanted) {
        if (event.bytes.size() == 5 && event.bytes[0] == 0xFF && event.bytes[1] == 0x51) {
            tempo_us = uint32_t(event.bytes[2]) << 16 | uint32_t(event.bytes[3]) << 8 | event.bytes[4];
            continue;
        }
        if (event.bytes[0] == 0xFF) continue;
        ASSERT_LT(index, played.size());
        const timed_message& out = played[index++];
        ASSERT_EQ(text_of(out.bytes), text_of(event.bytes)) << "message " << index - 1;
        const double half_tick_us = 60e6 / (60e6 / tempo_us * 192) / 2 + CAPTURE_US;
        EXPECT_NEAR(out.time_us, event.time_us, half_tick_us)
            << "message " << index - 1 << " at tick " << event.tick << ", "
            << 60e6 / tempo_us << " per minute";
    }
    EXPECT_EQ(index, played.size());
}

struct filter_case {
    const char* kinds;
    std::set<uint8_t> dropped;  // status kinds (high nibble) or 0xF0 for system exclusive
};

TEST(RenderedFile, FiltersLeaveOutTheirKinds) {
    std::string dir = playtest::scratch_dir("filters");
    const std::vector<smf_event> every_kind = {
        {0, {0xC0, 5}},        {0, {0xB0, 7, 100}},   {0, {0xD0, 48}},
        {0, {0xE0, 0, 0x40}},  {0, {0xA0, 60, 32}},   {0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {0, {0x90, 60, 100}},  {96, {0x80, 60, 0}}};
    std::string song = write_song(dir, "kinds.mid", smf_build(0, 96, {{every_kind}}));
    const std::vector<filter_case> cases = {
        {"", {}},
        {"program", {0xC0}},
        {"sysex", {0xF0}},
        {"channel-pressure", {0xD0}},
        {"pitch-bend", {0xE0}},
        {"key-pressure", {0xA0}},
        {"controller", {0xB0}},
        {"keyboard-program", {}},  // concerns the on-screen keyboard only
        {"program,pitch-bend", {0xC0, 0xE0}},
    };
    int index = 0;
    for (const filter_case& row : cases) {
        std::string capture = dir + "/out" + std::to_string(index++) + ".mid";
        std::vector<std::string> args = {"-r", capture, song};
        if (*row.kinds) args = {"-f", row.kinds, "-r", capture, song};
        playtest::player_result result = playtest::run_player(args, dir);
        ASSERT_FALSE(result.timed_out) << row.kinds;
        EXPECT_EQ(result.exit_code, 0) << row.kinds << ": " << result.err;
        std::vector<std::string> expected;
        for (const smf_event& event : every_kind) {
            bytes message = event.bytes;
            if ((message[0] & 0xF0) == 0x80) message = {uint8_t(0x90 | (message[0] & 0x0F)), message[1], 0};
            if (!row.dropped.count(uint8_t(message[0] & 0xF0))) expected.push_back(text_of(message));
        }
        std::vector<std::string> played;
        for (const timed_message& m : after_song_start(read_capture(capture))) played.push_back(text_of(m.bytes));
        EXPECT_EQ(played, expected) << "-f " << row.kinds;
    }
}

struct exit_case {
    const char* name;
    std::vector<std::string> args;  // "@NAME" stands for the path of the file NAME below
    int exit_code;
    std::string err_contains;
    std::string out_contains;
    std::string err_lacks = "\x01";
};

const std::string PREFIX = "tarnelio-play: ";

// Every line the program writes on standard error is its own: "tarnelio-play: ...".
void expect_own_lines(const std::string& text, const std::string& name) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_EQ(text.compare(start, PREFIX.size(), PREFIX), 0)
            << name << ": " << text.substr(start, end - start);
        start = end + 1;
    }
}

TEST(PlayerExitStatus, RefusalsWarningsAndUsageErrors) {
    std::string dir = playtest::scratch_dir("exit");
    const smf_track one_note = {{{0, {0x90, 60, 100}}, {10, {0x80, 60, 0}}}};
    bytes bad_second_track = smf_build(1, 96, {one_note, one_note});
    const size_t chunk_bytes = smf_build(0, 96, {one_note}).size() - 14;
    bad_second_track[bad_second_track.size() - chunk_bytes] = 'X';  // the second "MTrk"
    bytes two_tracks_format_0 = smf_build(0, 96, {one_note, one_note});
    bytes seventeen = smf_build(1, 96, std::vector<smf_track>(17, one_note));
    bytes no_tracks = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 0, 0, 96};
    bytes stray_byte = smf_build(0, 96, {{{{0, {0x90, 60, 100}}, {5, {0xF4}}, {10, {0x80, 60, 0}}}}});
    smf_track strays_track;
    for (uint32_t tick = 1; tick <= 5; ++tick) strays_track.events.push_back({tick, {0xF4}});
    strays_track.events.push_back({6, {0xF5}});
    std::map<std::string, bytes> files = {
        {"good", smf_build(0, 96, {one_note})},
        {"text", {'n', 'o', 't', ' ', 'M', 'I', 'D', 'I'}},
        {"no_tracks", no_tracks},
        {"bad_track", bad_second_track},
        {"format0_two", two_tracks_format_0},
        {"seventeen", seventeen},
        {"stray", stray_byte},
        {"strays", smf_build(0, 96, {strays_track})},
    };
    std::map<std::string, std::string> paths;
    for (const auto& [name, file] : files) paths["@" + name] = write_song(dir, name + ".mid", file);
    const std::string out = dir + "/out.mid";

    const std::vector<exit_case> cases = {
        {"plays", {"-r", out, "@good"}, 0, "", ""},
        {"render beside another sink", {"-o", "null", "-r", out, "@good"}, 0, "", ""},
        {"-F renders too", {"-F", out, "@good"}, 0, "", ""},
        {"-g sets the gain", {"-g", "0.3", "-r", out, "@good"}, 0, "", ""},
        {"unknown sink", {"-o", "nowhere", "@good"}, 2, "unknown MIDI OUT sink \"nowhere\"", ""},
        {"unknown option beside a sink", {"-o", "null,foo=bar", "@good"}, 2,
         "unknown option foo=bar", ""},
        {"bad value of an option of a sink not in use", {"-o", "null,gain=abc", "@good"}, 2,
         "gain=abc is not a gain", ""},
        {"bad latency", {"-o", "null,latency=-5", "@good"}, 2, "latency=-5 is not a latency", ""},
        {"bad gain of -g", {"-g", "loud", "-r", out, "@good"}, 2, "gain=loud is not a gain", ""},
        {"a file missing is said before any device opens",
         {"-o", "synth", dir + "/missing.mid"}, 1, "missing.mid: No such file or directory", "",
         "MIDI OUT"},
        {"a directory", {"-o", "synth", dir}, 1, ": Is a directory", "", "MIDI OUT"},
        {"not a MIDI file", {"-r", out, "@text"}, 1,
         "Error: Bad File format - missing or invalid header", ""},
        {"no tracks", {"-r", out, "@no_tracks"}, 1, "Error: Strange File format - no tracks!", ""},
        {"file missing", {"-r", out, dir + "/missing.mid"}, 1, "missing.mid: No such file", ""},
        {"bad track header", {"-r", out, "@bad_track"}, 1, "Error: Invalid track header", ""},
        {"format 0 with two tracks", {"-r", out, "@format0_two"}, 0,
         "Warning: Invalid number of tracks for this file format.  Only first track will play", ""},
        {"seventeen tracks", {"-r", out, "@seventeen"}, 0,
         "Sorry - Program Limitation: Too many tracks - only 16 will play", ""},
        {"diagnostics do not count", {"-r", out, "@stray"}, 0, "", "stray.mid: unexpected byte: 0xf4\n"},
        {"a run of one diagnostic is one line", {"-r", out, "@strays"}, 0, "",
         "strays.mid: unexpected byte: 0xf4 (5 times)\n"},
        {"one refused among good ones", {"-r", out, "@good", "@text", "@good"}, 1,
         "Bad File format", ""},
        {"no file", {}, 2, "no MIDI file given", ""},
        {"unknown option", {"--loud", "@good"}, 2, "unknown option --loud", ""},
        {"option without its value", {"@good", "-o"}, 2, "needs a value", ""},
        {"unknown filter kind", {"-f", "program,drums", "@good"}, 2, "unknown filter kind 'drums'", ""},
        {"render path without a known suffix", {"-r", dir + "/out.txt", "@good"}, 2,
         "must end in .mid, .wav, .flac or .ogg", ""},
        {"help", {"--help"}, 0, "", "Usage: tarnelio-play [options] FILE..."},
        {"version", {"--version"}, 0, "", "tarnelio-play "},
        {"sink list", {"-o", "help"}, 0, "", "smf"},
        {"the list names the MIDI IN sources", {"-o", "help"}, 0, "",
         "MIDI IN sources (in=SOURCE):\n  alsa[:SENDER]"},
    };
    for (const exit_case& row : cases) {
        std::vector<std::string> args;
        for (const std::string& arg : row.args) args.push_back(paths.count(arg) ? paths[arg] : arg);
        playtest::player_result result = playtest::run_player(args, dir);
        ASSERT_FALSE(result.timed_out) << row.name;
        EXPECT_EQ(result.exit_code, row.exit_code) << row.name << "\nstderr: " << result.err;
        EXPECT_NE(result.err.find(row.err_contains), std::string::npos)
            << row.name << "\nstderr: " << result.err;
        EXPECT_NE(result.out.find(row.out_contains), std::string::npos)
            << row.name << "\nstdout: " << result.out;
        EXPECT_EQ(result.err.find(row.err_lacks), std::string::npos)
            << row.name << "\nstderr: " << result.err;
        expect_own_lines(result.err, row.name);
        if (row.out_contains.find("unexpected byte") != std::string::npos)
            expect_own_lines(result.out, row.name);
    }

    // The variable's options apply to a render too: a bad one is refused.
    const char* environment = getenv("TARNELIO_MIDI_OUT");
    const std::string saved = environment ? environment : "";
    setenv("TARNELIO_MIDI_OUT", "null,gain=abc", 1);
    playtest::player_result bad_environment = playtest::run_player({"-r", out, paths["@good"]}, dir);
    setenv("TARNELIO_MIDI_OUT", saved.c_str(), 1);
    EXPECT_EQ(bad_environment.exit_code, 2) << bad_environment.err;
    EXPECT_NE(bad_environment.err.find("gain=abc"), std::string::npos) << bad_environment.err;

    // A SoundFont that is none is said in one line of the program's own, without the
    // complaints of FluidSynth's loaders, and no WAV file is left.
    const std::string wav = dir + "/refused.wav";
    const char* soundfont = getenv("TARNELIO_SOUNDFONT");
    const std::string saved_soundfont = soundfont ? soundfont : "";
    setenv("TARNELIO_SOUNDFONT", paths["@good"].c_str(), 1);
    playtest::player_result not_a_soundfont = playtest::run_player({"-r", wav, paths["@good"]}, dir);
    if (saved_soundfont.empty())
        unsetenv("TARNELIO_SOUNDFONT");
    else
        setenv("TARNELIO_SOUNDFONT", saved_soundfont.c_str(), 1);
    EXPECT_EQ(not_a_soundfont.exit_code, 1) << not_a_soundfont.err;
    EXPECT_NE(not_a_soundfont.err.find("good.mid (TARNELIO_SOUNDFONT): not a SoundFont"), std::string::npos)
        << not_a_soundfont.err;
    expect_own_lines(not_a_soundfont.err, "not a SoundFont");
    EXPECT_NE(access(wav.c_str(), F_OK), 0) << wav << " was written";

    // A render of nothing that plays leaves no file behind, whether the file is refused
    // before the device opens or when its tracks are read.
    for (const char* name : {"@text", "@bad_track"}) {
        const std::string nothing = dir + "/nothing.mid";
        playtest::player_result refused = playtest::run_player({"-r", nothing, paths[name]}, dir);
        EXPECT_EQ(refused.exit_code, 1) << name;
        EXPECT_NE(access(nothing.c_str(), F_OK), 0) << name << ": " << nothing << " was written";
        // An earlier file at that path stays as it was.
        const bytes earlier = {'k', 'e', 'e', 'p'};
        testsupport::write_file(nothing, earlier);
        playtest::player_result again = playtest::run_player({"-r", nothing, paths[name]}, dir);
        EXPECT_EQ(again.exit_code, 1) << name;
        EXPECT_EQ(testsupport::read_file(nothing), earlier) << name << ": the earlier " << nothing;
        std::remove(nothing.c_str());
    }

    // The refused file in the middle loses nothing of the two around it.
    playtest::player_result result =
        playtest::run_player({"-r", out, paths["@good"], paths["@text"], paths["@good"]}, dir);
    std::vector<timed_message> first = after_song_start(read_capture(out));
    ASSERT_EQ(first.size(), 2u + 2 * CHANNELS + 2);
    EXPECT_EQ(text_of(first[1].bytes), "90 3c 00");
    std::vector<timed_message> second = after_song_start({first.begin() + 2, first.end()});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(text_of(second[0].bytes), "90 3c 64");
}

// Frames of a 16-bit stereo WAV file, from its data chunk's size; -1 when there is none.
int64_t wav_frames(const bytes& file) {
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const uint32_t size = uint32_t(file[at + 4]) | uint32_t(file[at + 5]) << 8 |
                              uint32_t(file[at + 6]) << 16 | uint32_t(file[at + 7]) << 24;
        if (std::equal(file.begin() + long(at), file.begin() + long(at) + 4, "data")) return size / 4;
        at += 8 + size + (size & 1);
    }
    return -1;
}

// The song ends at its last End of Track, here the tempo track's, five seconds after the
// only note: the render lasts that long, and then only the release tail.
TEST(RenderedFile, WavLastsAsLongAsTheSong) {
    bool soundfont = false;
    for (const char* path : {"/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/sounds/sf3/default-GM.sf3",
                             "/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"})
        soundfont |= access(path, R_OK) == 0;
    if (!soundfont && !getenv("TARNELIO_SOUNDFONT")) GTEST_SKIP() << "no General MIDI SoundFont installed";
    std::string dir = playtest::scratch_dir("song_length");
    // 96 per quarter at 120: tick 960 is 5 s.
    smf_track tempo_track = {{tempo(0, 500000), {960, {0xFF, 0x2F, 0x00}}}};
    smf_track notes = {{{0, {0x90, 60, 100}}, {24, {0x80, 60, 0}}}};
    const std::string song = write_song(dir, "song.mid", smf_build(1, 96, {tempo_track, notes}));
    const std::string wav = dir + "/song.wav";
    playtest::player_result result = playtest::run_player({"-q", "-o", "reverb=off,chorus=off", "-r", wav, song}, dir);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const int64_t frames = wav_frames(testsupport::read_file(wav));
    constexpr int64_t RATE = 44100;
    EXPECT_GE(frames, 5 * RATE);
    EXPECT_LE(frames, 5 * RATE + 3 * RATE + 4096);
}

// A loud song (every channel playing full-velocity chords) comes out just under full scale,
// and the render says so in one line at its end, with the peak the file really has.
TEST(RenderedFile, WavRenderSaysItsPeakAndThatNothingClipped) {
    if (access("/usr/share/sounds/sf2/TimGM6mb.sf2", R_OK) != 0) GTEST_SKIP() << "TimGM6mb.sf2 missing (timgm6mb-soundfont)";
    std::string dir = playtest::scratch_dir("levels");
    smf_track loud;
    for (uint8_t channel = 0; channel < CHANNELS; ++channel) {
        loud.events.push_back({0, {uint8_t(0xB0 | channel), 7, 127}});
        for (uint8_t key = 48; key < 72; key += 4) {
            loud.events.push_back({0, {uint8_t(0x90 | channel), key, 127}});
            loud.events.push_back({192, {uint8_t(0x80 | channel), key, 0}});
        }
    }
    const std::string song = write_song(dir, "loud.mid", smf_build(0, 96, {loud}));
    const std::string wav = dir + "/loud.wav";
    const std::vector<std::string> args = {"-o", "soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2", "-r", wav, song};
    playtest::player_result result = playtest::run_player(args, dir);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string prefix = "tarnelio-play: peak level ";
    const size_t at = result.err.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << result.err;
    double said_db = 0.0;
    unsigned long long clipped = 1;
    ASSERT_EQ(std::sscanf(result.err.c_str() + at + prefix.size(), "%lf dBFS, %llu samples clipped", &said_db, &clipped), 2)
        << result.err;
    EXPECT_EQ(clipped, 0u);
    wavreader::wav_audio audio;
    std::string error;
    ASSERT_TRUE(wavreader::read_wav(wav, audio, error)) << error;
    const double file_db = 20 * std::log10(wavreader::peak_between(audio, 0, audio.left.size()));
    EXPECT_NEAR(said_db, file_db, 0.1);
    EXPECT_LT(file_db, -0.1);
    EXPECT_GT(file_db, -3.0) << "a loud song stays loud";

    result = playtest::run_player({"-q", "-o", "soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2", "-r", wav, song}, dir);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err.find(prefix), std::string::npos) << "quiet says nothing: " << result.err;
}

// The headless player needs no display, whatever Qt would choose for a window.
TEST(PlayerInput, PlaysWithoutADisplay) {
    std::string dir = playtest::scratch_dir("no_display");
    const std::string song = write_song(dir, "song.mid", smf_build(0, 96, {{{{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}}}));
    const std::string platform = getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "";
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    playtest::player_result result = playtest::run_player({"-r", dir + "/out.mid", song}, dir);
    if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(after_song_start(read_capture(dir + "/out.mid")).size(), 2u);
}

// A song read from a pipe plays whole: by "-" (standard input) or by a name of the pipe.
TEST(PlayerInput, PipesPlayAsFiles) {
    std::string dir = playtest::scratch_dir("pipes");
    const bytes song = smf_build(1, 96, {{{{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}}},
                                         {{{48, {0x91, 64, 90}}, {96, {0x81, 64, 0}}}}});
    int index = 0;
    for (const char* name : {"-", "/dev/stdin"}) {
        const std::string capture = dir + "/out" + std::to_string(index++) + ".mid";
        int ends[2];
        ASSERT_EQ(pipe(ends), 0) << std::strerror(errno);
        fcntl(ends[1], F_SETFD, FD_CLOEXEC);
        playtest::player_child child = playtest::start_player({"-r", capture, name}, dir, ends[0]);
        ASSERT_EQ(write(ends[1], song.data(), song.size()), ssize_t(song.size()));
        close(ends[1]);
        playtest::player_result result = playtest::wait_player(child, std::chrono::seconds(30));
        ASSERT_FALSE(result.timed_out) << name;
        EXPECT_EQ(result.exit_code, 0) << name << ": " << result.err;
        EXPECT_EQ(result.out, "") << name;
        std::vector<std::string> played;
        for (const timed_message& m : after_song_start(read_capture(capture)))
            played.push_back(text_of(m.bytes) + " @" + std::to_string(int(m.time_us / 1000)));
        EXPECT_EQ(played, (std::vector<std::string>{"90 3c 64 @0", "91 40 5a @250", "90 3c 00 @500",
                                                    "91 40 00 @500"}))
            << name;
    }

    // Standard input that is not a MIDI file is named so in the refusal.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0) << std::strerror(errno);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    playtest::player_child child = playtest::start_player({"-r", dir + "/none.mid", "-"}, dir, ends[0]);
    ASSERT_EQ(write(ends[1], "RIFF", 4), 4);
    close(ends[1]);
    playtest::player_result refused = playtest::wait_player(child, std::chrono::seconds(30));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "tarnelio-play: standard input: Error: Bad File format - missing or invalid header\n");
}

struct signal_case {
    const char* name;
    int signal_number;
    int sends;
    int exit_code;
};

// Real time: a note held for a minute is sounding when the signal comes. The player must
// stop at once, silence the note and exit with 128 + the signal's number. A FIFO sink shows
// when the note has left MIDI OUT.
TEST(PlayerExitStatus, SignalsStopSilenceAndExit) {
    const std::vector<signal_case> cases = {
        {"SIGINT", SIGINT, 1, 130},
        {"SIGTERM", SIGTERM, 1, 143},
        {"SIGHUP", SIGHUP, 1, 129},
        {"SIGINT twice", SIGINT, 2, 130},
    };
    std::string dir = playtest::scratch_dir("signals");
    // 96 per quarter at 120: 11520 ticks are a minute.
    std::string song = write_song(
        dir, "held.mid", smf_build(0, 96, {{{{0, {0x90, 60, 100}}, {11520, {0x80, 60, 0}}}}}));
    int index = 0;
    for (const signal_case& row : cases) {
        std::string fifo = dir + "/midi" + std::to_string(index) + ".fifo";
        std::string capture = dir + "/out" + std::to_string(index++) + ".mid";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        playtest::player_child child =
            playtest::start_player({"-o", "rawmidi:" + fifo + ",smf:" + capture, song}, dir);

        const bytes note_on = {0x90, 60, 100};
        bytes received;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::search(received.begin(), received.end(), note_on.begin(), note_on.end()) ==
                   received.end() &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{reader, POLLIN, 0};
            if (poll(&ready, 1, 100) == 1) {
                uint8_t buffer[256];
                ssize_t count = read(reader, buffer, sizeof buffer);
                if (count > 0) received.insert(received.end(), buffer, buffer + count);
            }
        }
        ASSERT_NE(std::search(received.begin(), received.end(), note_on.begin(), note_on.end()),
                  received.end())
            << row.name << ": the note never left MIDI OUT";
        for (int i = 0; i < row.sends; ++i) kill(child.pid, row.signal_number);
        playtest::player_result result = playtest::wait_player(child, std::chrono::seconds(10));
        close(reader);
        ASSERT_FALSE(result.timed_out) << row.name << ": still playing 10 s after the signal";
        EXPECT_EQ(result.exit_code, row.exit_code) << row.name << ": " << result.err;

        std::vector<timed_message> played = after_song_start(read_capture(capture));
        ASSERT_GE(played.size(), 2u) << row.name;
        EXPECT_EQ(text_of(played[0].bytes), "90 3c 64") << row.name;
        bool silenced = false;
        for (size_t i = 1; i < played.size(); ++i) {
            const bytes& m = played[i].bytes;
            if (m.size() == 3 && (m[0] == 0x90 || m[0] == 0x80) && m[1] == 60 && (m[0] == 0x80 || m[2] == 0))
                silenced = true;
        }
        EXPECT_TRUE(silenced) << row.name << ": the held note was not silenced";
        EXPECT_LT(played.back().time_us, 30e6) << row.name << ": the note played out its minute";
    }
}

}  // namespace
