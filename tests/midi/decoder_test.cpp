// The decoder and the merger at the level of queue entries: what each event queues, with
// which ticks, taken back from the real queue before it plays.

#include "midi/decoder.h"

#include "entry_text.h"
#include "midi/held_notes.h"
#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/song_clock.h"
#include "midi_fixture.h"
#include "output_session.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

using namespace miditest;

namespace {

using texts = std::vector<std::string>;

// One track played alone: its bytes from the first delta on, the filterFlags in force, and what
// must come of it, the queue entries as text and the diagnostic lines printed.
struct decode_case {
    const char* name;
    bytes track;
    uint16_t filters;
    texts entries;
    texts output;
};

// One output session serves the whole suite, while player state and filters are put back around
// each test. The tests go through merge, which leaves the printed lines in output for the test to
// check after it.
class DecoderTest : public testing::Test {
protected:
    static void SetUpTestSuite() { session = std::make_unique<output_session>("null"); }
    static void TearDownTestSuite() { session.reset(); }
    void SetUp() override {
        // A failed assertion here skips the test's body, but TearDown still runs.
        ASSERT_TRUE(session->opened);
        PlayerResetForTest();
        filterFlags = 0;
    }
    void TearDown() override {
        PlayerResetForTest();
        filterFlags = 0;
        playerActive = 0;
    }

    // Merges the tracks (each starting with its first delta) at this division and returns
    // the entries queued; diagnostics go to output.
    texts merge(const std::vector<bytes>& tracks, int32_t division = 96) {
        // MergeTracks is run directly, with clock, tracks and header set by hand. That is why the
        // entries lack the timebase, default tempo and controller resets that PlayThread queues
        // ahead of a song.
        midi::songClock = midi::start_clock(midi::plan_division(division));
        for (size_t i = 0; i < tracks.size(); ++i) load_track(int(i), tracks[i]);
        midiHeader = MidiHeader{1, int32_t(tracks.size()), division};
        playerActive = 1;
        std::vector<QueueEntry> entries;
        // Sets output as a side effect, so a caller must look at it after merge returns and before
        // the next merge replaces it.
        output = stdout_lines([&] { entries = queued_by([] { MergeTracks(); }); });
        return entry_texts(entries);
    }

    void run_cases(const std::vector<decode_case>& cases) {
        for (const decode_case& row : cases) {
            // Without the reset a row would inherit the running status of the row before, and the
            // row with no status at all would find one.
            PlayerResetForTest();
            filterFlags = row.filters;
            EXPECT_EQ(merge({row.track}), row.entries) << row.name;
            EXPECT_EQ(output, row.output) << row.name;
        }
    }

    std::vector<std::string> output;
    static std::unique_ptr<output_session> session;
};
std::unique_ptr<output_session> DecoderTest::session;

TEST_F(DecoderTest, ChannelMessagesFiltersAndRunningStatus) {
    // An entry reads as its bytes in hex, then the ticks since the entry before. At division 96
    // and the default tempo a file tick is a device tick, so delta 0x60 gives +96. Ticks of events
    // that queue nothing add up: 0x10 before a filtered controller and 0x10 after it make +32.
    // Three rows differ in their diagnostics: no status yet prints two lines, a byte after a meta
    // event prints one, and a stray 0xF8 makes the data byte after it unexpected as well. Data cut
    // off in the middle prints nothing.
    const std::vector<decode_case> cases = {
        {"note on, then a note under running status",
         {0x00, 0x92, 0x3C, 0x64, 0x60, 0x3C, 0x00}, 0, {"92 3c 64 +0", "92 3c 00 +96"}, {}},
        {"note off goes out as a note-on of velocity 0",
         {0x00, 0x83, 0x3C, 0x40}, 0, {"93 3c 00 +0"}, {}},
        {"filtered controller consumes its three bytes",
         {0x00, 0xB0, 0x07, 0x64, 0x00, 0xC1, 0x05}, FILTER_CONTROLLER, {"c1 05 +0"}, {}},
        {"every kind unfiltered",
         {0x00, 0xA1, 0x3C, 0x22, 0x01, 0xB2, 0x07, 0x64, 0x01, 0xC3, 0x05, 0x01, 0xD4, 0x40,
          0x01, 0xE5, 0x00, 0x40},
         0, {"a1 3c 22 +0", "b2 07 64 +1", "c3 05 +1", "d4 40 +1", "e5 00 40 +1"}, {}},
        {"key pressure filtered", {0x00, 0xA1, 0x3C, 0x22}, FILTER_KEY_PRESSURE, {}, {}},
        {"program change filtered", {0x00, 0xC3, 0x05}, FILTER_PROGRAM_CHANGE, {}, {}},
        {"channel pressure filtered", {0x00, 0xD4, 0x40}, FILTER_CHANNEL_PRESSURE, {}, {}},
        {"pitch bend filtered", {0x00, 0xE5, 0x00, 0x40}, FILTER_PITCH_BEND, {}, {}},
        {"notes are never filtered", {0x00, 0x90, 0x3C, 0x64, 0x10, 0x80, 0x3C, 0x00}, 0x7F,
         {"90 3c 64 +0", "90 3c 00 +16"}, {}},
        {"other bits leave the kinds alone", {0x00, 0xC3, 0x05},
         uint16_t(0x7F & ~FILTER_PROGRAM_CHANGE), {"c3 05 +0"}, {}},
        {"a filtered message's ticks go to the next entry",
         {0x00, 0x90, 0x3C, 0x64, 0x10, 0xB0, 0x07, 0x64, 0x10, 0x80, 0x3C, 0x00},
         FILTER_CONTROLLER, {"90 3c 64 +0", "90 3c 00 +32"}, {}},
        {"a meta event's ticks go to the next entry",
         {0x00, 0x90, 0x3C, 0x64, 0x10, 0xFF, 0x01, 0x02, 'h', 'i', 0x10, 0x80, 0x3C, 0x00}, 0,
         {"90 3c 64 +0", "90 3c 00 +32"}, {}},
        {"running status goes on after a meta event",
         {0x00, 0x91, 0x3C, 0x64, 0x00, 0xFF, 0x01, 0x00, 0x10, 0x3C, 0x00}, 0,
         {"91 3c 64 +0", "91 3c 00 +16"}, {}},
        {"running status goes on after system exclusive",
         {0x00, 0x91, 0x3C, 0x64, 0x00, 0xF0, 0x01, 0xF7, 0x10, 0x3C, 0x00}, FILTER_SYSEX,
         {"91 3c 64 +0", "91 3c 00 +16"}, {}},
        {"data byte with no status at all",
         {0x00, 0x40, 0x00, 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x00}, 0,
         {"90 3c 64 +0", "90 3c 00 +0"},
         {"unexpected running status", "unexpected byte: 0x40"}},
        {"data byte after a meta event with no channel status before it",
         {0x00, 0xFF, 0x01, 0x00, 0x00, 0x40}, 0, {}, {"unexpected byte: 0x40"}},
        {"a system byte becomes the running status",
         {0x00, 0xF8, 0x00, 0x3C, 0x00, 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x00}, 0,
         {"90 3c 64 +0", "90 3c 00 +0"}, {"unexpected byte: 0xf8", "unexpected byte: 0x3c"}},
        {"end of track queues nothing and consumes three bytes",
         {0x00, 0xFF, 0x2F, 0x00, 0x05, 0x90, 0x3C, 0x64, 0x00, 0x3C, 0x00}, 0,
         {"90 3c 64 +5", "90 3c 00 +0"}, {}},
        {"note cut off by the end of the data", {0x00, 0x90, 0x3C}, 0, {}, {}},
        {"meta event longer than the data", {0x00, 0xFF, 0x01, 0x10, 'a', 'b'}, 0, {}, {}},
        {"meta length cut off", {0x00, 0xFF, 0x01, 0x81}, 0, {}, {}},
        {"trailing delta cut off after a note", {0x00, 0x90, 0x3C, 0x64, 0x81}, 0,
         {"90 3c 64 +0"}, {}},
    };
    run_cases(cases);
}

TEST_F(DecoderTest, SystemExclusiveGoesOutWithItsStatus) {
    // The length after F0 counts the closing F7 but not the F0, which is put back in front of what
    // goes out. An F7 event is an escape: F3 01 leaves without the F7. A filtered sysex is still
    // stepped over whole, F0, length and five bytes, or the note after it would be misread.
    const std::vector<decode_case> cases = {
        {"sysex with F7", {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x00},
         0, {"sysex f0 7e 7f 09 01 f7 +0", "90 3c 00 +0"}, {}},
        {"sysex filtered still consumes its seven bytes",
         {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x90, 0x3C, 0x00}, FILTER_SYSEX,
         {"90 3c 00 +0"}, {}},
        {"sysex with a two-byte length",
         [] {
             // 0x81 0x00 is a variable-length 128 (1 * 128 + 0): 127 data bytes and the F7.
             bytes track = {0x00, 0xF0, 0x81, 0x00};
             track.insert(track.end(), 127, 0x11);
             track.push_back(0xF7);
             return track;
         }(),
         0,
         [] {
             // Neither length byte may show up among the bytes sent.
             std::string text = "sysex f0";
             for (int i = 0; i < 127; ++i) text += " 11";
             return texts{text + " f7 +0"};
         }(),
         {}},
        {"escape sends its bytes raw", {0x10, 0xF7, 0x02, 0xF3, 0x01}, 0, {"sysex f3 01 +16"}, {}},
        {"empty sysex sends nothing", {0x00, 0xF0, 0x00, 0x00, 0x90, 0x3C, 0x00}, 0,
         {"90 3c 00 +0"}, {}},
        {"sysex longer than the data is dropped", {0x00, 0xF0, 0x09, 0x7E, 0x7F}, 0, {}, {}},
    };
    run_cases(cases);
}

TEST_F(DecoderTest, TempoAndTimeSignatureCommands) {
    // A tempo event at tick 0, its microseconds per quarter with the high byte first, then a note
    // 96 ticks later. The note's ticks show which tempo the clock went on with.
    auto tempo = [](uint8_t a, uint8_t b, uint8_t c) {
        return bytes{0x00, 0xFF, 0x51, 0x03, a, b, c, 0x60, 0x90, 0x3C, 0x00};
    };
    // The tempo command carries whole quarters per minute, 60000000 divided by the event's value,
    // kept between 8 and 250. The note must still fall at its time in the file, so its ticks
    // change wherever the command is not exact. A time signature gives two commands, e4 from its
    // third byte (0x18 is 24) and e6 from its first; the first command takes the ticks and the
    // second gets +0. Skipped events leave the clock at 120.
    const std::vector<decode_case> cases = {
        {"500000 us is 120", tempo(0x07, 0xA1, 0x20), 0, {"cmd e0 120 +0", "90 3c 00 +96"}, {}},
        {"750000 us is 80", tempo(0x0B, 0x71, 0xB0), 0, {"cmd e0 80 +0", "90 3c 00 +96"}, {}},
        // 85.7 quarter notes per minute truncate to 85; 96 file ticks of 700 ms make 95.2
        // device ticks at 85.
        {"700000 us is 85", tempo(0x0A, 0xAE, 0x60), 0, {"cmd e0 85 +0", "90 3c 00 +95"}, {}},
        // 234375 us is 256 per minute, which would wrap to 0: the device's 250 is sent and
        // the 96 ticks become 234.375 ms at 250, 93.75 device ticks.
        {"256 per minute is held at 250", tempo(0x03, 0x93, 0x87), 0,
         {"cmd e0 250 +0", "90 3c 00 +94"}, {}},
        // A quarter of 16.777215 s against device ticks of 78.125 ms: 214.7.
        {"16.7 s per quarter is held at 8", tempo(0xFF, 0xFF, 0xFF), 0,
         {"cmd e0 8 +0", "90 3c 00 +215"}, {}},
        {"tempo 0 is skipped", tempo(0x00, 0x00, 0x00), 0, {"90 3c 00 +96"}, {}},
        {"short tempo is skipped", {0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1, 0x60, 0x90, 0x3C, 0x00},
         0, {"90 3c 00 +96"}, {}},
        {"time signature 4/4", {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08}, 0,
         {"cmd e4 24 +0", "cmd e6 4 +0"}, {}},
        {"time signature of three bytes", {0x30, 0xFF, 0x58, 0x03, 0x03, 0x02, 0x0C}, 0,
         {"cmd e4 12 +48", "cmd e6 3 +0"}, {}},
        {"short time signature is skipped", {0x00, 0xFF, 0x58, 0x02, 0x04, 0x02}, 0, {}, {}},
        {"a command carries the ticks to its event",
         {0x00, 0x90, 0x3C, 0x64, 0x60, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0, 0x60, 0x80, 0x3C,
          0x00},
         0, {"90 3c 64 +0", "cmd e0 80 +96", "90 3c 00 +96"}, {}},
    };
    run_cases(cases);
}

TEST_F(DecoderTest, MetaDataGrowsInSteps) {
    // The length 0x82 0x2C is 2 * 128 + 44 = 300.
    bytes track = {0x00, 0xFF, 0x01, 0x82, 0x2C};  // 300 bytes of text
    track.insert(track.end(), 300, 'x');
    merge({track});
    // The buffer has room beyond the 300 bytes used; size and use are counted apart.
    EXPECT_EQ(eventDataSize, 384);
    EXPECT_EQ(eventDataUsed, 300);
    // No reset between the two merges: the second, of 2 bytes, must find the buffer the first one
    // left.
    merge({{0x00, 0xFF, 0x01, 0x02, 'a', 'b'}});
    EXPECT_EQ(eventDataSize, 384) << "never shrinks";
    EXPECT_EQ(eventDataUsed, 2);
}

TEST_F(DecoderTest, RunningStatusOutlivesAPlay) {
    // The status has to survive into the next merge, so PlayerResetForTest, which clears it, is
    // not called between them.
    merge({{0x00, 0x95, 0x3C, 0x64}});
    EXPECT_EQ(runningStatus[0], 0x95);
    // This track opens with a data byte. It takes the 0x95 kept from before and becomes a note on
    // channel 5, with none of the diagnostics a track without any status prints.
    EXPECT_EQ(merge({{0x00, 0x3C, 0x00}}), texts{"95 3c 00 +0"});
    EXPECT_TRUE(output.empty());
}

// The place of a track in the list is its index, which settles the order at a shared tick.
struct merge_case {
    const char* name;
    std::vector<bytes> tracks;
    texts entries;
};

TEST_F(DecoderTest, MergeOrderAndTiming) {
    // In the first row the events fall at ticks 0, 48, 96 and 96: the last two share a tick, so
    // track 0 goes first and track 1 follows with +0. In the third row track 1 leads at tick 0,
    // then tracks 0 and 2 at 5, then track 0 again at 10. The rest of 1000 ticks is 0x87 0x68, 7 *
    // 128 + 104, and must not be split over several entries.
    const std::vector<merge_case> cases = {
        {"events at 0 and 96 against 48 and 96",
         {{0x00, 0x90, 0x01, 0x40, 0x60, 0x90, 0x03, 0x40},
          {0x30, 0x90, 0x02, 0x40, 0x30, 0x90, 0x04, 0x40}},
         {"90 01 40 +0", "90 02 40 +48", "90 03 40 +48", "90 04 40 +0"}},
        {"both tracks first at tick 10",
         {{0x0A, 0x90, 0x01, 0x40}, {0x0A, 0x90, 0x02, 0x40}},
         {"90 01 40 +10", "90 02 40 +0"}},
        {"lowest index first at a shared tick, later events by time",
         {{0x05, 0x90, 0x01, 0x40, 0x05, 0x90, 0x04, 0x40},
          {0x00, 0x90, 0x02, 0x40},
          {0x05, 0x90, 0x03, 0x40}},
         {"90 02 40 +0", "90 01 40 +5", "90 03 40 +0", "90 04 40 +5"}},
        {"a rest of 1000 ticks goes whole",
         {{0x00, 0x90, 0x01, 0x40, 0x87, 0x68, 0x90, 0x01, 0x00}},
         {"90 01 40 +0", "90 01 00 +1000"}},
        {"an empty track among others", {{}, {0x02, 0x90, 0x01, 0x40}}, {"90 01 40 +2"}},
    };
    for (const merge_case& row : cases) {
        PlayerResetForTest();
        texts entries = merge(row.tracks);
        // What the file left on is silenced after the merge, not by it.
        EXPECT_EQ(entries, row.entries) << row.name;
        // merge set playerActive to 1, so the 0 below is the merger's own doing at the end of the
        // song.
        EXPECT_EQ(songFinished.load(), 1u) << row.name;
        EXPECT_EQ(playerActive.load(), 0u) << row.name;
        // A track that has run out stands at -1, and so does one that had no data.
        for (size_t i = 0; i < row.tracks.size(); ++i)
            EXPECT_EQ(trackTable[i].ticksToNext, -1) << row.name << " track " << i;
    }
}

// Like decode_case, but with the division varied and no filters or diagnostics.
struct ticks_case {
    const char* name;
    int32_t division;
    bytes track;
    texts entries;
};

TEST_F(DecoderTest, DeviceTicksFollowTheFileTimes) {
    // Each event's absolute time is rounded to a device tick and the entry holds the difference,
    // so rounding errors do not pile up. At 480 the first five ticks lie at 0.4, 0.8, 1.2, 1.6 and
    // 2.0, which round to 0, 1, 1, 2, 2 and give gaps of 0, 1, 0, 1, 0; the sixth event, at file
    // tick 480, is at 192, hence +190. Under SMPTE the tempo event changes nothing: the ticks are
    // fixed fractions of a second and no command is queued.
    const std::vector<ticks_case> cases = {
        {"division 96 is the device's own", 96,
         {0x60, 0x90, 0x01, 0x40, 0x60, 0x90, 0x01, 0x00}, {"90 01 40 +96", "90 01 00 +96"}},
        // 100 keeps the timebase command 0xC4: 100 file ticks are 500 ms, 96 device ticks.
        {"division 100 at timebase 96", 100, {0x64, 0x90, 0x01, 0x40, 0x32, 0x90, 0x01, 0x00},
         {"90 01 40 +96", "90 01 00 +48"}},
        // 480 plays at timebase 192: 0.4 device ticks per file tick, rounded on absolute
        // times, so the ticks spread over the gaps and add up exactly.
        {"division 480, single ticks", 480,
         {0x01, 0x90, 0x01, 0x40, 0x01, 0x90, 0x02, 0x40, 0x01, 0x90, 0x03, 0x40, 0x01, 0x90,
          0x04, 0x40, 0x01, 0x90, 0x05, 0x40, 0x83, 0x5B, 0x90, 0x06, 0x40},
         {"90 01 40 +0", "90 02 40 +1", "90 03 40 +0", "90 04 40 +1", "90 05 40 +0",
          "90 06 40 +190"}},
        // 500001 us truncates to 119 per minute; 480 ticks are 500.001 ms, 190.4 device ticks
        // of 2.626 ms.
        {"division 480 at 500001 us", 480,
         {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x21, 0x83, 0x60, 0x90, 0x01, 0x40, 0x83, 0x60,
          0x90, 0x01, 0x00},
         {"cmd e0 119 +0", "90 01 40 +190", "90 01 00 +191"}},
        // 25 frames of 40 ticks: 1000 ticks are one second, 384 ticks at 192 and 120.
        {"SMPTE 25 x 40", int32_t(0xE728),
         {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x87, 0x68, 0x90, 0x01, 0x40},
         {"90 01 40 +384"}},
        // 30000/1001 frames of 4 ticks: 120 ticks are 1.001 s, 384.384 device ticks.
        {"SMPTE 29.97 x 4", int32_t(0xE304), {0x78, 0x90, 0x01, 0x40, 0x78, 0x90, 0x01, 0x00},
         {"90 01 40 +384", "90 01 00 +385"}},
        {"division 0 plays at 96", 0, {0x60, 0x90, 0x01, 0x40}, {"90 01 40 +96"}},
    };
    for (const ticks_case& row : cases) {
        // The reset keeps a row's tempo event from reaching the next row.
        PlayerResetForTest();
        EXPECT_EQ(merge({row.track}, row.division), row.entries) << row.name;
    }
}

// An unusable division is expected with smpte false, even where its high bit marks it as SMPTE.
struct plan_case {
    int32_t division;
    int command;
    bool smpte, unusable;
};

TEST(DivisionPlan, TimebaseCommands) {
    // From 48 to 215 the command is 0xC0 plus the division over 24, rounded down: 100 gives 4 and
    // 0xC4, 215 gives 8 and 0xC8. From 216 up, and from 47 down to 1, it is 0xC8. An SMPTE high
    // byte is the negative frame rate: 0xE8, 0xE7, 0xE3 and 0xE2 are 24, 25, 29 and 30. 0xE650
    // asks for 26 frames, and 0xE700 and 0x8000 have no ticks in a frame, so they fall back to
    // 0xC4 as 0 does.
    const plan_case cases[] = {
        {48, 0xC2, false, false},  {72, 0xC3, false, false},  {96, 0xC4, false, false},
        {120, 0xC5, false, false}, {144, 0xC6, false, false}, {168, 0xC7, false, false},
        {192, 0xC8, false, false}, {100, 0xC4, false, false}, {200, 0xC8, false, false},
        {215, 0xC8, false, false}, {216, 0xC8, false, false}, {47, 0xC8, false, false},
        {480, 0xC8, false, false}, {960, 0xC8, false, false}, {1, 0xC8, false, false},
        {0, 0xC4, false, true},    {0xE728, 0xC8, true, false}, {0xE850, 0xC8, true, false},
        {0xE350, 0xC8, true, false}, {0xE250, 0xC8, true, false}, {0xE700, 0xC4, false, true},
        {0x8000, 0xC4, false, true}, {0xE650, 0xC4, false, true},
    };
    for (const plan_case& row : cases) {
        midi::division_plan plan = midi::plan_division(row.division);
        EXPECT_EQ(plan.timebase_command, row.command) << std::hex << row.division;
        EXPECT_EQ(plan.smpte, row.smpte) << std::hex << row.division;
        EXPECT_EQ(plan.unusable, row.unusable) << std::hex << row.division;
    }
}

}  // namespace

namespace {

// What a stop took back never played: a note-on taken back never sounded, a note-off taken
// back has not happened yet. The silencing after it follows what did play.
TEST_F(DecoderTest, SilencingFollowsWhatPlayed) {
    // Entries are taken back from the newest: the pedal, then note 62 on, then 60 off, then 60 on.
    // With none taken back, 62 (0x3e) sounds and the pedal is down. With three, only 60 on has
    // played, so 60 (0x3c) needs its note-off. With two, 60 has come and gone and nothing sounds.
    struct undo_case {
        uint32_t taken_back;
        texts silencing;
    } cases[] = {
        {0, {"90 3e 00 +0", "b0 40 00 +0"}},
        {1, {"90 3e 00 +0"}},
        {2, {}},
        {3, {"90 3c 00 +0"}},
        {4, {}},
    };
    for (const undo_case& row : cases) {
        midi::held_notes held;
        midi::note_queued(held, 0, 60, true);
        midi::note_queued(held, 0, 60, false);
        midi::note_queued(held, 0, 62, true);
        midi::controller_queued(held, 0, 64, 127);
        midi::undo_taken_back(held, row.taken_back);
        // The silencing queues its messages itself, so it has to run inside queued_by to be seen.
        EXPECT_EQ(entry_texts(queued_by([&] { midi::silence_held_notes(held); })),
                  row.silencing)
            << row.taken_back << " taken back";
        EXPECT_EQ(held.pedal_released, row.taken_back == 0 ? 1 : 0) << row.taken_back;
        // Must follow the silencing, which notes the pedal it lifted. The pedal comes back with
        // its earlier value, 127 (0x7f), and a pedal that was never lifted gets no message.
        EXPECT_EQ(entry_texts(queued_by([&] { midi::restore_pedals(held); })),
                  row.taken_back == 0 ? texts{"b0 40 7f +0"} : texts{})
            << row.taken_back;
    }
}

TEST_F(DecoderTest, ReplayedEntriesCountAsQueued) {
    midi::held_notes held;
    // Here the held state is built from queue entries instead of calls to note_queued. Note 70
    // (0x46) on channel 2 and the pedal on channel 5 must be released; the program change leaves
    // nothing to silence.
    std::vector<QueueEntry> entries = queued_by([] {
        QueueNote(3, 2, 70, 90, 1);
        QueueMessage2(0, 5, 0xB0, 64, 100);
        QueueProgram(0, 2, 5);
    });
    for (const QueueEntry& entry : entries) midi::entry_queued(held, entry);
    EXPECT_EQ(entry_texts(queued_by([&] { midi::silence_held_notes(held); })),
              (texts{"92 46 00 +0", "b5 40 00 +0"}));
}

}  // namespace

namespace {

// Every Play begins with the timebase, the default tempo and clean controllers, whatever the
// file and whatever the file played before left.
TEST_F(DecoderTest, PlayStartsWithTimebaseDefaultTempoAndResets) {
    // The timebase command and diagnostics expected for a division; the rest of the opening is the
    // same for every row.
    struct start_case {
        int32_t division;
        const char* timebase;
        texts output;
    } cases[] = {
        {96, "cmd c4 +0", {}},
        {120, "cmd c5 +0", {}},
        {192, "cmd c8 +0", {}},
        {100, "cmd c4 +0", {}},
        {480, "cmd c8 +0", {}},
        {0xE728, "cmd c8 +0", {}},
        {0, "cmd c4 +0", {"unusable division 0x0000"}},
        {0xE600, "cmd c4 +0", {"unusable division 0xe600"}},
    };
    for (const start_case& row : cases) {
        PlayerResetForTest();
        // A whole file with header and track, since PlayThread reads it from midiFile itself. Its
        // tempo event, 0x0B71B0 or 750000 us, is 80 per minute.
        bytes file = concat({header_chunk(0, 1, uint16_t(row.division)),
                             track_chunk({0x00, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0, 0x00, 0x90,
                                          0x3C, 0x00})});
        midiFile = open_bytes(file);
        playerActive = 1;
        std::vector<QueueEntry> entries;
        // PlayThread runs here as a plain call on the test's thread, so the song has ended before
        // the file is closed.
        output = stdout_lines([&] { entries = queued_by([] { PlayThread(0); }); });
        std::fclose(midiFile);
        // Keeps the closed file from being used by whatever runs next.
        midiFile = nullptr;
        // The order counts: timebase, tempo 120, then for each of the 16 channels controller 0x79
        // (reset all controllers) and 0x7b (all notes off), and only then the file's own events.
        texts expected = {row.timebase, "cmd e0 120 +0"};
        for (int channel = 0; channel < 16; ++channel) {
            char text[2][24];
            std::snprintf(text[0], sizeof text[0], "b%x 79 00 +0", channel);
            std::snprintf(text[1], sizeof text[1], "b%x 7b 00 +0", channel);
            expected.push_back(text[0]);
            expected.push_back(text[1]);
        }
        // A SMPTE division queues no tempo command for the file's tempo event.
        if (row.division != 0xE728) expected.push_back("cmd e0 80 +0");
        expected.push_back("90 3c 00 +0");
        EXPECT_EQ(entry_texts(entries), expected) << std::hex << row.division;
        EXPECT_EQ(output, row.output) << std::hex << row.division;
    }
}

}  // namespace

namespace {

using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;
using testsupport::timed_message;

// The value goes into three bytes, high byte first, so it must stay below 2^24: 500000 becomes 07
// A1 20.
smf_event tempo_event(uint32_t tick, uint32_t microseconds) {
    return {tick, {0xFF, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                   uint8_t(microseconds)}};
}

// Songs of random tempo jumps, up and down, at divisions whose ticks fall between the
// device's, with controller messages one tick before each jump, at its tick on a track
// merged before the tempo event's and on its own track ahead of it, at its tick after it, and
// one tick after it: every message leaves within half a device tick, at the tempo in force
// when it plays, of its file time. Where a message ahead of a speed-up was rounded up past
// the jump, the tempo command could only follow it, and the messages at the new tempo came
// late by up to half a tick of the old one.
TEST(TempoJumps, EveryMessageLeavesWithinHalfADeviceTickOfItsFileTime) {
    // The fixed seed gives the same songs on each run with the same standard library, so a failing
    // row can be played again.
    std::mt19937 random(20270102);
    const uint16_t divisions[] = {96, 100, 120, 192, 240, 384, 480, 960, 1000};
    // Both ends are included.
    const auto between = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    // 24 rows go twice through the nine divisions and a third time through the first six.
    constexpr int ROWS = 24, JUMPS = 16, TRACKS = 3;
    double worst_us = 0;
    for (int row = 0; row < ROWS; ++row) {
        const uint16_t division = divisions[row % std::size(divisions)];
        std::vector<smf_track> tracks(TRACKS);
        // Numbers the messages of a song. A jump adds at most five and one ends the song, 81 at
        // most, so no value repeats below 128 and two messages in the wrong order cannot pass for
        // each other.
        uint8_t value = 0;
        const auto message = [&](int track, uint32_t tick) {
            tracks[track].events.push_back({tick, {uint8_t(0xB0 | track), 7, uint8_t(value++ & 0x7F)}});
        };
        uint32_t tick = between(0, division);
        for (int jump = 0; jump < JUMPS; ++jump) {
            const int track = int(between(0, TRACKS - 1));
            message(int(between(0, TRACKS - 1)), tick - 1);
            // A lower track goes first at a shared tick, so this message still plays at the old
            // tempo. Track 0 has no track before it.
            if (track > 0) message(int(between(0, track - 1)), tick);
            message(track, tick);
            // From 30 to 250 quarter notes a minute.
            tracks[track].events.push_back(tempo_event(tick, between(240000, 2000000)));
            // Stands behind the tempo event on the same track, so it shares the jump's tick but
            // plays at the new tempo.
            message(track, tick);
            message(int(between(0, TRACKS - 1)), tick + 1);
            // With the smallest gap, 2, the next jump's earliest message falls on the tick of this
            // jump's latest one, not before it.
            tick += between(2, 3 * division);
        }
        // Lets the last tempo run for a while, so that it is measured too.
        message(0, tick);
        const bytes file = smf_build(1, division, tracks);
        const std::string name = "division " + std::to_string(division) + ", row " + std::to_string(row);

        play_session session("tempo_jumps");
        ASSERT_TRUE(session.open(file)) << name;
        ASSERT_TRUE(session.run(PlayThread)) << name;
        std::vector<timed_message> played = session.finish();
        // What PlayThread sends before the song is not in the file and is cut off below; erasing
        // more than was played would be undefined.
        ASSERT_GE(played.size(), song_start_texts().size()) << name;
        played.erase(played.begin(), played.begin() + std::ptrdiff_t(song_start_texts().size()));

        std::string error;
        // The file is read a second time by the test support's own parser, which gives the time
        // each event is due.
        const std::vector<timed_message> wanted = testsupport::smf_parse_timed(file, &error, true);
        ASSERT_TRUE(error.empty()) << error;
        const int timebase = midi::plan_division(division).device_timebase;
        // In force until the first tempo event, for the played song as for this loop.
        uint32_t tempo_us = midi::DEFAULT_TEMPO_US;
        size_t index = 0;
        for (const timed_message& event : wanted) {
            // Meta events are never sent, so they pass without moving index on.
            if (event.bytes[0] == 0xFF) {
                // A parsed event has no length byte: the tempo starts at bytes[2], where
                // tempo_event has its 0x03.
                if (event.bytes[1] == 0x51)
                    tempo_us = uint32_t(event.bytes[2]) << 16 | uint32_t(event.bytes[3]) << 8 | event.bytes[4];
                continue;
            }
            ASSERT_LT(index, played.size()) << name;
            const timed_message& out = played[index++];
            // Compares the bytes before the times; past a missing or swapped message each later
            // time would be measured against the wrong event.
            ASSERT_EQ(message_texts({out}), message_texts({event})) << name << ", message " << index - 1;
            // A device tick lasts 60e6 / (tempo * timebase) us, at the tempo the device was given,
            // not the file's exact one. At 120 and 192 it is 2604 us, half of it 1302.
            const double half_tick_us = 60e6 / (midi::device_tempo_bpm(tempo_us) * timebase) / 2;
            const double error_us = std::fabs(out.time_us - event.time_us);
            // Holds a share of half a tick, not microseconds: 1.0 is the limit.
            worst_us = std::max(worst_us, error_us / half_tick_us);
            // The extra microsecond is small beside the shortest half tick here, 625 us at 250 per
            // minute and timebase 192.
            EXPECT_LE(error_us, half_tick_us + 1.0)
                << name << ", message " << index - 1 << " at tick " << event.tick << ", track "
                << event.track << ", " << 60e6 / tempo_us << " per minute";
        }
        // Nothing may be played beyond the file's own messages.
        EXPECT_EQ(index, played.size()) << name;
    }
    // For the reader only; the limit itself is checked message by message above.
    std::printf("worst error: %.3f of half a device tick\n", worst_us);
}

}  // namespace
