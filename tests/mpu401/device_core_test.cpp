/*
 * Drives an MPU-401 core with commands and data bytes at chosen device times and compares the
 * stamped MIDI, host bytes, acknowledgements and error counts that come back. The clock moves when
 * a command or write carries a later time, or when a test runs to the instant core_next_due gives.
 * Due events then play and the track asks for more, and the test answers as the host would. host()
 * and midi() hand over what has gathered since their last call, so draining them decides what the
 * next comparison sees. Unless a test sets tempo or timebase, a tick lasts 60 s / (100 * 120) = 5
 * ms.
 */
#include "platform/mpu401/device_core.h"
#include "tests/mpu401/core_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mpu401;
using namespace coretest;

// The exact stamp of an event `ticks` after `start_ns`, worked out as a rational.
int64_t exact_ns(int64_t start_ns, int64_t ticks, uint32_t tempo, uint32_t relative,
                 uint32_t timebase) {
    // The factor 64 cancels the relative tempo, where 0x40 means unchanged. 128 bits are needed:
    // an hour at tempo 250 and timebase 192 is 2,880,000 ticks, and times 3.84e12 that is about
    // 1.1e19, past the range of int64_t.
    __int128 num = __int128(ticks) * 60'000'000'000LL * 64;
    __int128 den = __int128(tempo) * relative * timebase;
    // Rounds to the nearest nanosecond, halves upward, by adding half the divisor before dividing.
    // The whole offset is rounded once from the start, so the expected value gathers no error from
    // tick to tick.
    return start_ns + int64_t((2 * num + den) / (2 * den));
}

// The core with a little bookkeeping: every call carries its device time.
struct device : core_device {
    void advance(int64_t at_ns) { core_advance(core, at_ns); }
    // Moves to the next due instant, as the driver's clock does.
    bool run_to_next() {
        // Returns false when nothing is due, which is what ends the loops that wait for a request.
        // A stopped core, or one whose track still waits for its reply, has no due instant.
        auto due = core_next_due(core);
        if (!due) return false;
        core_advance(core, *due);
        return true;
    }
    // The order matters: the mask command merely stores the mask, clearing the counters loads it
    // as the active set, and only then can play ask those tracks for data. With the default mask
    // only track 1 is active, so each request reads 0xF0.
    void start(int64_t at_ns, uint8_t mask = 0x01) {
        command(at_ns, CMD_ACTIVE_TRACKS, {mask});
        command(at_ns, CMD_CLEAR_PLAY_COUNTERS);
        command(at_ns, CMD_START_PLAY);
    }
    // The host's halt around a command: marker, stop, read and discard, command, restart.
    void halt_around(int64_t at_ns, const std::function<void()>& cmd) {
        // The marker must find a request outstanding, or it is counted as a protocol error. Coming
        // before the stop, it also makes that stop leave held notes sounding.
        write(at_ns, {MARK_DATA_END});
        command(at_ns, CMD_STOP_PLAY);
        // Throws away whatever the host had not read, so the next host() shows just the request
        // raised by the restart.
        host();
        cmd();
        command(at_ns, CMD_START_PLAY);
    }
};

// ---------------------------------------------------------------------------------------
// Commands: the outcome, the host bytes and the state change.

struct command_step {
    // With empty data, a command that takes a value or message waits for it on the data port.
    uint8_t command;
    bytes data;
};

// One row is a command sequence run on a fresh device. The outcome belongs to the last step, while
// the host bytes and the observed state are the result of the whole sequence.
struct command_row {
    const char* name;
    std::vector<command_step> steps;  // the last step's outcome is checked
    bool acknowledged;
    // Empty means that no answer byte may come; a present 0 means that the answer 0 must come. The
    // two are different results.
    std::optional<uint8_t> answer;
    bytes host;
    // Reduces the state to one number, so that rows checking quite different fields can share a
    // table.
    std::function<int64_t(const core_state&)> observe;
    int64_t expected;
};

TEST(DeviceCoreCommands, Table) {
    auto tempo = [](const core_state& c) { return int64_t(c.tempo_bpm); };
    auto timebase = [](const core_state& c) { return int64_t(c.timebase); };
    auto active = [](const core_state& c) { return int64_t(c.active_mask); };
    auto playing = [](const core_state& c) { return int64_t(c.playing); };
    // For rows where only the outcome and host bytes matter; it is paired with an expected value
    // of 0.
    auto nothing = [](const core_state&) { return int64_t(0); };
    // The row for restored power-on values packs three fields into one number: tempo 100 * 1000 +
    // timebase 120 + active mask 0 = 100120. The last row adds the real-time flag, 1, to the kept
    // time of 7 ms. Timebase commands carry the timebase in their low digit, in units of 24, so
    // 0xC6 gives 6 * 24 = 144.
    const std::vector<command_row> rows = {
        {"version", {{CMD_REQUEST_VERSION, {}}}, true, 0x15, {}, nothing, 0},
        {"revision", {{CMD_REQUEST_REVISION, {}}}, true, 0x01, {}, nothing, 0},
        {"tempo at power-on", {{CMD_REQUEST_TEMPO, {}}}, true, 100, {}, tempo, 100},
        {"tempo 250", {{CMD_TEMPO, {250}}, {CMD_REQUEST_TEMPO, {}}}, true, 250, {}, tempo, 250},
        {"tempo below range clamps to 8", {{CMD_TEMPO, {2}}}, true, {}, {}, tempo, 8},
        {"tempo above range clamps to 250", {{CMD_TEMPO, {0xFF}}}, true, {}, {}, tempo, 250},
        {"tempo 250 at timebase 192 is not capped",
         {{CMD_TIMEBASE_192, {}}, {CMD_TEMPO, {250}}}, true, {}, {}, tempo, 250},
        {"relative tempo", {{CMD_RELATIVE_TEMPO, {0x20}}}, true, {}, {},
         [](const core_state& c) { return int64_t(c.relative_tempo); }, 0x20},
        {"0xB1 restores relative tempo", {{CMD_RELATIVE_TEMPO, {0x20}}, {CMD_RESET_RELATIVE_TEMPO, {}}},
         true, {}, {}, [](const core_state& c) { return int64_t(c.relative_tempo); }, 0x40},
        {"timebase 48", {{CMD_TIMEBASE_48, {}}}, true, {}, {}, timebase, 48},
        {"timebase 144", {{0xC6, {}}}, true, {}, {}, timebase, 144},
        {"timebase 192", {{CMD_TIMEBASE_192, {}}}, true, {}, {}, timebase, 192},
        {"timebase at power-on", {{CMD_REQUEST_VERSION, {}}}, true, 0x15, {}, timebase, 120},
        {"metronome stored", {{CMD_METRONOME_CLOCKS, {6}}}, true, {}, {},
         [](const core_state& c) { return int64_t(c.metronome_clocks); }, 6},
        {"measure stored, timing unchanged", {{CMD_MEASURE_BEATS, {3}}}, true, {}, {}, tempo, 100},
        {"0xEC stores the mask only", {{CMD_ACTIVE_TRACKS, {0x05}}}, true, {}, {}, active, 0},
        {"0xB8 loads the active set", {{CMD_ACTIVE_TRACKS, {0x05}}, {CMD_CLEAR_PLAY_COUNTERS, {}}},
         true, {}, {}, active, 0x05},
        {"0x0A requests track 1 first",
         {{CMD_ACTIVE_TRACKS, {0x05}}, {CMD_CLEAR_PLAY_COUNTERS, {}}, {CMD_START_PLAY, {}}}, true,
         {}, {0xF0}, playing, 1},
        {"0x0A adds tracks newly set in the mask", {{CMD_ACTIVE_TRACKS, {0x02}}, {CMD_START_PLAY, {}}},
         true, {}, {0xF1}, active, 0x02},
        {"0x05 stops", {{CMD_START_PLAY, {}}, {CMD_STOP_PLAY, {}}}, true, {}, {}, playing, 0},
        {"play counter with nothing buffered", {{CMD_REQUEST_PLAY_COUNTER, {}}}, true, 0, {}, nothing, 0},
        {"an unknown request answers 0", {{0xAB, {}}}, true, 0, {}, nothing, 0},
        {"other commands are acknowledged no-ops", {{0x8E, {}}, {0x95, {}}}, true, {}, {}, tempo, 100},
        {"0x3F enters UART mode", {{CMD_UART_MODE, {}}}, true, {}, {},
         [](const core_state& c) { return int64_t(c.uart); }, 1},
        {"UART mode acknowledges nothing", {{CMD_UART_MODE, {}}, {CMD_REQUEST_VERSION, {}}}, false,
         {}, {}, nothing, 0},
        {"UART mode ignores other commands", {{CMD_UART_MODE, {}}, {CMD_TEMPO, {200}}}, false, {}, {},
         tempo, 100},
        {"0xFF leaves UART mode without acknowledgement", {{CMD_UART_MODE, {}}, {CMD_RESET, {}}},
         false, {}, {}, [](const core_state& c) { return int64_t(c.uart); }, 0},
        {"0xFF restores power-on values",
         {{CMD_TEMPO, {200}}, {CMD_TIMEBASE_48, {}}, {CMD_ACTIVE_TRACKS, {3}},
          {CMD_CLEAR_PLAY_COUNTERS, {}}, {CMD_RESET, {}}},
         true, {}, {}, [](const core_state& c) { return int64_t(c.tempo_bpm * 1000 + c.timebase + c.active_mask); },
         100120},
        {"0xFF keeps device time and the real-time option", {{CMD_RESET, {}}}, true, {}, {},
         [](const core_state& c) { return c.now_ns + c.send_realtime; }, 7 * MS + 1},
    };
    for (const command_row& row : rows) {
        device d;
        // Both the option and the clock are moved off their starting values, since the last row
        // shows that a reset keeps them.
        d.core.send_realtime = true;
        d.advance(7 * MS);
        command_outcome outcome;
        // Each pass overwrites the outcome, so an earlier step that goes unacknowledged is not
        // noticed here.
        for (const command_step& step : row.steps) outcome = d.command(7 * MS, step.command, step.data);
        EXPECT_EQ(outcome.acknowledged, row.acknowledged) << row.name;
        EXPECT_EQ(outcome.answer, row.answer) << row.name;
        EXPECT_EQ(d.host(), row.host) << row.name;
        EXPECT_EQ(row.observe(d.core), row.expected) << row.name;
    }
}

TEST(DeviceCoreCommands, ValueAndMessageMayFollowOnTheDataPort) {
    device d;
    // The same value can travel with the command or follow it; the table above covers the first
    // way.
    d.command(0, CMD_TEMPO);  // count 0: the value is the next data byte
    d.write(0, {200});
    EXPECT_EQ(d.core.tempo_bpm, 200u);
    d.command(0, CMD_WANT_TO_SEND);
    // The message is stamped with the time of the write that completes it, 1 ms, and not with the
    // time of the command, 0. With no track playing, these bytes would otherwise count as errors.
    d.write(MS, {0x92, 60, 90});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS, {0x92, 60, 90}}}));
    EXPECT_EQ(d.core.protocol_errors, 0u);
}

// ---------------------------------------------------------------------------------------
// Scenarios: the stamped MIDI and the host bytes.

TEST(DeviceCoreScenario, StartOfPlayRequestsEveryActiveTrackInTurn) {
    device d;
    // 0x0D has bits 0, 2 and 3 set, and bit n stands for track n + 1. A request byte is 0xF0 + n,
    // hence 0xF0, 0xF2 and 0xF3 below. The channels in the replies are 1, 2 and 3, since a track
    // is not tied to a channel.
    d.start(MS, 0x0D);  // tracks 1, 3 and 4
    EXPECT_EQ(d.host(), bytes{0xF0});  // one outstanding request at a time
    d.write(2 * MS, {10, 0x90, 60, 100});
    EXPECT_EQ(d.host(), bytes{0xF2});
    d.write(3 * MS, {20, 0x91, 62, 100});
    EXPECT_EQ(d.host(), bytes{0xF3});
    d.write(4 * MS, {10, 0x92, 64, 100});
    EXPECT_EQ(d.host(), bytes{});
    // Each timing counts from its own request, all raised at the 0x0A instant.
    while (d.run_to_next()) {
        // Stops at the first new request, which leaves track 3's event, due at 20 ticks, unplayed
        // and out of the comparison.
        if (!d.core.host_bytes.empty()) break;
    }
    // Replies written at 2 ms and 4 ms still land together at 1 + 50 = 51 ms, because the delay of
    // answering in turn is not added to the timings.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS + 10 * TICK_NS, {0x90, 60, 100}},
                                              {MS + 10 * TICK_NS, {0x92, 64, 100}}}));
    EXPECT_EQ(d.host(), bytes{0xF0});  // track 1 first at the shared instant; track 4 waits
}

// A row is a dialogue with track 1 alone: each reply answers one request, and the times are sums
// of the timings in it.
struct reply_row {
    const char* name;
    std::vector<bytes> replies;  // each answers the next request, written at once
    std::vector<stamped> midi;   // relative to the start instant
    // The request comes when the last timing has run out, so this also proves that refused events
    // and marks still take their ticks.
    int64_t next_request_ns;     // when the request after the last reply is raised
    // Here a refused message counts as one error, however many bytes are swallowed with it.
    uint64_t errors;
};

TEST(DeviceCoreScenario, TrackDataReplies) {
    // Times follow by adding ticks. Two events with timings 2 and 3 leave at 10 and 25 ms. A lone
    // 0xF8 and then 10 ticks give 250 ticks. A refused sysex with timing 4 and then a note with
    // timing 1 give 5 ticks, or 25 ms, so refusing the sysex does not pull the note forward.
    const std::vector<reply_row> rows = {
        {"channel message", {{10, 0x90, 60, 100}}, {{50 * MS, {0x90, 60, 100}}}, 50 * MS, 0},
        {"two data bytes and one", {{2, 0x90, 60, 100}, {3, 0xC5, 7}},
         {{10 * MS, {0x90, 60, 100}}, {25 * MS, {0xC5, 7}}}, 25 * MS, 0},
        {"timing 0 plays at once and asks again", {{0, 0x90, 60, 100}, {0, 0x90, 64, 100}, {4, 0x80, 60, 0}},
         {{0, {0x90, 60, 100}}, {0, {0x90, 64, 100}}, {20 * MS, {0x80, 60, 0}}}, 20 * MS, 0},
        {"timing 239", {{239, 0xB0, 7, 100}}, {{239 * TICK_NS, {0xB0, 7, 100}}}, 239 * TICK_NS, 0},
        {"lone 0xF8 is 240 ticks of nothing", {{0xF8}, {10, 0x90, 60, 1}},
         {{250 * TICK_NS, {0x90, 60, 1}}}, 250 * TICK_NS, 0},
        {"any lone byte from 0xF0 but 0xFC is an overflow", {{0xF0}, {0xFF}, {0, 0x90, 60, 1}},
         {{480 * TICK_NS, {0x90, 60, 1}}}, 480 * TICK_NS, 0},
        {"NOP mark", {{10, 0xF8}, {5, 0x90, 60, 1}}, {{75 * MS, {0x90, 60, 1}}}, 75 * MS, 0},
        {"measure end plays as a NOP", {{10, 0xF9}, {5, 0x90, 60, 1}}, {{75 * MS, {0x90, 60, 1}}},
         75 * MS, 0},
        {"running status", {{1, 0x90, 60, 100}, {1, 62, 100}, {1, 64, 0}},
         {{5 * MS, {0x90, 60, 100}}, {10 * MS, {0x90, 62, 100}}, {15 * MS, {0x90, 64, 0}}}, 15 * MS, 0},
        {"marks do not cancel running status", {{1, 0xE0, 0, 64}, {1, 0xF8}, {1, 0, 65}},
         {{5 * MS, {0xE0, 0, 64}}, {15 * MS, {0xE0, 0, 65}}}, 15 * MS, 0},
        {"running status with one data byte", {{1, 0xD3, 5}, {1, 6}},
         {{5 * MS, {0xD3, 5}}, {10 * MS, {0xD3, 6}}}, 10 * MS, 0},
        {"sysex refused and swallowed to its 0xF7", {{4, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {1, 0x90, 60, 1}},
         {{25 * MS, {0x90, 60, 1}}}, 25 * MS, 1},
        {"song position refused with its two bytes", {{4, 0xF2, 0x10, 0x20}, {1, 0x90, 60, 1}},
         {{25 * MS, {0x90, 60, 1}}}, 25 * MS, 1},
        {"song select refused with its byte", {{4, 0xF3, 0x05}, {1, 0x90, 60, 1}},
         {{25 * MS, {0x90, 60, 1}}}, 25 * MS, 1},
        {"tune request refused alone", {{4, 0xF6}, {1, 0x90, 60, 1}}, {{25 * MS, {0x90, 60, 1}}},
         25 * MS, 1},
        {"a data byte with no running status", {{4, 0x40}, {1, 0x90, 60, 1}},
         {{25 * MS, {0x90, 60, 1}}}, 25 * MS, 1},
        {"a status cuts a message short", {{4, 0x90, 60, 0x80, 61, 0}}, {{20 * MS, {0x80, 61, 0}}},
         20 * MS, 1},
    };
    for (const reply_row& row : rows) {
        device d;
        d.start(0);
        // The wait looks at the host bytes before it moves the clock: after a timing of 0 the next
        // request is already there when write returns.
        for (const bytes& reply : row.replies) {
            // Answer each request as soon as it is raised.
            while (d.core.host_bytes.empty() && d.run_to_next()) {
            }
            // ASSERT leaves the whole test, since writing a reply without a request would make the
            // rest of the row meaningless. The rows after it are then not run either.
            ASSERT_EQ(d.host(), bytes{0xF0}) << row.name;
            // Answering at the core's own time adds no delay, which keeps the expected times pure
            // tick sums.
            d.write(d.core.now_ns, reply);
        }
        // Runs on to the request after the last reply, so that now_ns is the instant at which that
        // reply's timing ran out.
        while (d.core.host_bytes.empty() && d.run_to_next()) {
        }
        EXPECT_EQ(d.host(), bytes{0xF0}) << row.name;
        EXPECT_EQ(d.core.now_ns, row.next_request_ns) << row.name;
        EXPECT_EQ(d.midi(), row.midi) << row.name;
        EXPECT_EQ(d.core.protocol_errors, row.errors) << row.name;
    }
}

TEST(DeviceCoreScenario, ReplyInPiecesOrManyInOneWrite) {
    // The bytes come 1 ms apart and the reply is complete at 4 ms, yet its 3 ticks count from the
    // request at 0. It is due at 15 ms, not 19 ms.
    device pieces;
    pieces.start(0);
    pieces.write(1 * MS, {3});
    pieces.write(2 * MS, {0x90});
    pieces.write(3 * MS, {60});
    EXPECT_EQ(core_next_due(pieces.core), std::nullopt);  // still the reply being read
    pieces.write(4 * MS, {100});
    EXPECT_EQ(core_next_due(pieces.core), std::optional<int64_t>(3 * TICK_NS));
    pieces.run_to_next();
    EXPECT_EQ(pieces.midi(), (std::vector<stamped>{{3 * TICK_NS, {0x90, 60, 100}}}));

    // A chord and the event after it written blind in one go: the chord shares one instant,
    // the instant of the request it answers.
    device chord;
    chord.start(0);
    // A timing of 0 plays at once and raises the next request inside the same write, so the bytes
    // that follow find a request to answer. This is why four replies can be written together
    // without an error.
    chord.write(2 * MS, {0, 0x90, 60, 100, 0, 0x90, 64, 100, 0, 0x90, 67, 100, 10, 0x80, 60, 0});
    // One step is enough: the chord left during the write, and the next due instant is the
    // note-off at 10 * 5 = 50 ms.
    chord.run_to_next();
    EXPECT_EQ(chord.midi(), (std::vector<stamped>{{0, {0x90, 60, 100}},
                                                  {0, {0x90, 64, 100}},
                                                  {0, {0x90, 67, 100}},
                                                  {50 * MS, {0x80, 60, 0}}}));
    EXPECT_EQ(chord.core.protocol_errors, 0u);
}

TEST(DeviceCoreScenario, LateReplyPlaysAtOnceAndKeepsTheTimeLine) {
    device d;
    d.start(0);
    d.write(80 * MS, {10, 0x90, 60, 100});  // due at 50 ms, 30 ms late
    d.write(81 * MS, {10, 0x80, 60, 0});    // counts from 50 ms, not from 80 ms
    // The second event is due at 50 + 50 = 100 ms. Had the late reply moved the time line to 80
    // ms, this step would have ended at 130 ms.
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x90, 60, 100}}, {100 * MS, {0x80, 60, 0}}}));
}

TEST(DeviceCoreScenario, LateMessageNeverStampsBeforeWhatAlreadyLeft) {
    // MIDI OUT must keep its stamps in order even when a slow track answers for an instant already
    // passed. The rule is one of order alone: the late message still goes out, with its stamp
    // raised.
    device d;
    d.start(0, 0x03);
    d.write(0, {10, 0x90, 60, 100});  // track 1, due at 50 ms
    d.advance(60 * MS);               // track 1 plays; track 2 has not answered
    d.write(60 * MS, {4, 0x91, 62, 100});  // track 2, due at 20 ms
    // Track 2's stamp would be 4 * 5 = 20 ms, but a message stamped 50 ms has already left, so it
    // takes 50 ms too.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x90, 60, 100}}, {50 * MS, {0x91, 62, 100}}}));
}

TEST(DeviceCoreScenario, DataBytesWithoutARequestAreCountedAndDropped) {
    device d;
    // Each unasked byte counts by itself, so three bytes make three errors, unlike a refused
    // message within a reply, which counts once.
    d.write(0, {0x90, 60, 100});  // stopped: nobody asked
    EXPECT_EQ(d.core.protocol_errors, 3u);
    d.start(MS);
    // The reply ends with its third message byte, and the next request comes 5 ticks later, so the
    // extra byte has nothing to answer. After a timing of 0 it would have been taken as the next
    // reply.
    d.write(MS, {5, 0x90, 60, 100, 7});  // the 7 comes after the reply is complete
    EXPECT_EQ(d.core.protocol_errors, 4u);
    d.write(MS, {MARK_DATA_END});  // a halt marker needs a request to answer
    EXPECT_EQ(d.core.protocol_errors, 5u);
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS + 5 * TICK_NS, {0x90, 60, 100}}}));
}

TEST(DeviceCoreScenario, MultipleTracksAtOneInstantPlayInTrackOrder) {
    device d;
    // The channels run against the track order, 8, 2 and 1 on tracks 1, 2 and 8, so sorting by
    // status byte would fail the comparison.
    d.start(0, 0x83);  // tracks 1, 2 and 8
    d.write(0, {10, 0x97, 60, 1});
    d.write(0, {10, 0x91, 60, 1});
    d.write(0, {10, 0x90, 60, 1});  // answers track 8's request
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x97, 60, 1}},
                                              {50 * MS, {0x91, 60, 1}},
                                              {50 * MS, {0x90, 60, 1}}}));
    // The first three requests were raised during the writes. The last one is track 1 asking again
    // after the shared instant; the other two tracks wait their turn.
    EXPECT_EQ(d.host(), (bytes{0xF0, 0xF1, 0xF7, 0xF0}));
}

TEST(DeviceCoreScenario, DataEndRetiresAndAllEndFollowsTheLastTrack) {
    device d;
    d.start(0, 0x03);
    EXPECT_EQ(d.host(), bytes{0xF0});
    // An end mark takes its timing like any event, so track 1 retires at 5 * 5 = 25 ms and not
    // when the mark is written.
    d.write(0, {5, MARK_DATA_END});
    EXPECT_EQ(d.host(), bytes{0xF1});
    d.write(0, {10, MARK_DATA_END});
    d.advance(25 * MS);
    EXPECT_EQ(d.host(), bytes{});  // track 1 retired; track 2 still counting
    d.advance(50 * MS);
    // The end of all tracks is told once, when the last active track retires at 50 ms. Nothing is
    // due after it although play was not stopped.
    EXPECT_EQ(d.host(), bytes{MARK_ALL_END});
    EXPECT_EQ(core_next_due(d.core), std::nullopt);
    d.command(60 * MS, CMD_STOP_PLAY);
    d.command(60 * MS, CMD_START_PLAY);  // a retired track stays retired
    EXPECT_EQ(d.host(), bytes{});
    // Clearing the counters loads the active set again from the mask, still 0x03 from the start,
    // and so brings retired tracks back.
    d.command(70 * MS, CMD_CLEAR_PLAY_COUNTERS);
    d.command(70 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});
    EXPECT_TRUE(d.midi().empty());
}

// The host's command handshake: the next event counts from the last event's instant at the
// new tempo, and the notes held across it keep sounding.
TEST(DeviceCoreScenario, HaltStopTempoRestartCostsNoMusicalTime) {
    device d;
    d.start(0);
    d.host();
    d.write(0, {10, 0x90, 60, 100});
    d.advance(50 * MS);
    EXPECT_EQ(d.host(), bytes{0xF0});
    // The marker answers the open request without a timing. The track thus has nothing buffered
    // and asks afresh when play restarts.
    d.write(50 * MS + 500'000, {MARK_DATA_END});
    EXPECT_EQ(d.host(), bytes{});  // no request races the coming 0x05
    d.command(50 * MS + 600'000, CMD_STOP_PLAY);
    // 60 s / (200 * 120) = 2.5 ms. The next event counts 10 of these ticks from 50 ms and lands at
    // 75 ms; the 1 ms spent on the handshake is not added.
    d.command(50 * MS + 700'000, CMD_TEMPO, {200});  // 2.5 ms per tick
    d.command(51 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});
    d.write(51 * MS + 200'000, {10, 0x80, 60, 0});
    d.run_to_next();
    // No note-off stands between the two messages, which shows that the stop after the marker left
    // note 60 sounding.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x90, 60, 100}},
                                              {50 * MS + 10 * 2'500'000, {0x80, 60, 0}}}));
}

TEST(DeviceCoreScenario, HandshakeLongerThanTheTimingPlaysAtOnceOnItsLine) {
    device d;
    d.start(0);
    d.write(0, {10, 0x90, 60, 100});
    d.advance(50 * MS);
    d.write(51 * MS, {MARK_DATA_END});
    d.command(51 * MS, CMD_STOP_PLAY);
    d.command(52 * MS, CMD_TEMPO, {200});
    d.command(58 * MS, CMD_START_PLAY);
    // The line still runs from 50 ms at 2.5 ms a tick, so 2 ticks end at 55 ms, 3 ms before the
    // restart. The event leaves at once with its proper stamp, and the following one counts on
    // from 55 ms.
    d.write(58 * MS, {2, 0x80, 60, 0});  // due at 55 ms
    d.write(58 * MS, {4, 0x90, 62, 0});  // due at 65 ms
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x90, 60, 100}},
                                              {55 * MS, {0x80, 60, 0}},
                                              {65 * MS, {0x90, 62, 0}}}));
}

// Each row varies two things, how late the marker comes and whether a command follows the stop, to
// show that the second alone decides where the line goes.
struct halt_row {
    const char* name;
    int64_t late_ns;       // from the request to the halt marker
    bool with_command;     // a command between the 0x05 and the 0x0A
    int64_t expected_ns;   // stamp of the next event (timing 0)
};

// Only a bare halt (nothing between its 0x05 and 0x0A) starts the line anew, at the marker's
// arrival, however soon it comes; a halt carrying a command keeps the line however late.
TEST(DeviceCoreScenario, OnlyABareHaltRebasesTheLine) {
    constexpr int64_t R = 50 * MS;  // the request instant
    const std::vector<halt_row> rows = {
        {"prompt command keeps the line", 300'000, true, R},
        {"command 11 ms late keeps the line", 11 * MS, true, R},
        {"command two seconds late keeps the line", 2000 * MS, true, R},
        {"prompt bare halt re-bases at the marker", 300'000, false, R + 300'000},
        {"late bare halt re-bases at the marker", 2000 * MS, false, R + 2000 * MS},
    };
    for (const halt_row& row : rows) {
        device d;
        d.start(0);
        d.write(0, {10, 0x90, 60, 100});
        d.advance(R);
        // Takes the first note out of the way, so the last comparison sees a single message.
        d.midi();
        const int64_t marker_ns = R + row.late_ns;
        d.halt_around(marker_ns, [&] {
            // A relative tempo of 0x40 changes no tick length. What keeps the line is that a
            // command came at all, not what it did.
            if (row.with_command) d.command(marker_ns + 100'000, CMD_RELATIVE_TEMPO, {0x40});
        });
        // With timing 0 the stamp is the start of the line itself. The write comes 1 ms after the
        // marker, so taking the arrival time instead would show.
        d.write(marker_ns + MS, {0, 0x91, 60, 100});
        EXPECT_EQ(d.midi(), (std::vector<stamped>{{row.expected_ns, {0x91, 60, 100}}})) << row.name;
    }
}

TEST(DeviceCoreScenario, BareHaltRebasesAtItsMarkerNotAtItsSlowRestart) {
    // A bare halt whose 0x0A comes 19 ms after its marker: the line starts at the marker, and
    // the command's halt that follows keeps it.
    device d;
    d.start(0);
    d.write(0, {10, 0x90, 60, 100});
    d.advance(50 * MS);
    // Marker at 51 ms, restart at 70 ms, nothing between stop and start: the line begins anew at
    // 51 ms. The second halt carries a command and must leave it there, so the event with timing 0
    // is stamped 51 ms.
    d.write(51 * MS, {MARK_DATA_END});
    d.command(51 * MS, CMD_STOP_PLAY);
    d.command(70 * MS, CMD_START_PLAY);
    d.host();
    d.halt_around(70 * MS + 200'000, [&] { d.command(70 * MS + 300'000, CMD_TIMEBASE_48); });
    d.write(71 * MS, {0, 0x80, 60, 0});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{50 * MS, {0x90, 60, 100}}, {51 * MS, {0x80, 60, 0}}}));
}

// Notes on channels 1 and 4, sustain down on 1, sostenuto and soft down on 4.
void play_held_notes(device& d) {
    // Everything has timing 0 and leaves within one write. Note 62 is released again, and
    // sostenuto on channel 1 is set to 0 without having been down, so silencing must send nothing
    // for either. What is left is two notes and three pedals.
    d.start(0);
    d.write(0, {0, 0x90, 60, 100, 0, 0x93, 64, 100, 0, 0xB0, 64, 127, 0, 0xB3, 66, 127,
                0, 0xB3, 67, 100, 0, 0x90, 62, 100, 0, 0x80, 62, 0, 0, 0xB0, 66, 0});
    // Drops the setup traffic, so that callers see only what silencing sends.
    d.midi();
    d.host();
}

TEST(DeviceCoreScenario, StopWithoutHaltSilencesNotesThenPedals) {
    device d;
    play_held_notes(d);
    d.command(30 * MS, CMD_STOP_PLAY);
    // Notes come first, by channel, then the pedals. The note-offs carry velocity 0x40, which
    // tells them from the 0 that the host writes in its own.
    const std::vector<stamped> silenced = {{30 * MS, {0x80, 60, 0x40}},
                                           {30 * MS, {0x83, 64, 0x40}},
                                           {30 * MS, {0xB0, 64, 0}},
                                           {30 * MS, {0xB3, 66, 0}},
                                           {30 * MS, {0xB3, 67, 0}}};
    EXPECT_EQ(d.midi(), silenced);
    // Silencing also forgets what it released; without that, this second stop would send the five
    // messages again.
    d.command(31 * MS, CMD_STOP_PLAY);  // nothing sounds any more
    EXPECT_TRUE(d.midi().empty());

    device halted;
    play_held_notes(halted);
    halted.write(30 * MS, {MARK_DATA_END});
    halted.command(30 * MS, CMD_STOP_PLAY);
    EXPECT_TRUE(halted.midi().empty()) << "a stop after a halt marker sends nothing";
    // The restart raises the request that the second marker needs, so the second stop is silent as
    // well and the messages below come from 0xB9 alone.
    halted.command(31 * MS, CMD_START_PLAY);
    halted.write(31 * MS, {MARK_DATA_END});
    halted.command(32 * MS, CMD_STOP_PLAY);
    halted.command(32 * MS, CMD_CLEAR_PLAY_MAP);  // how the host stops: 0xB9 silences
    // Same messages in the same order with new stamps: the notes had been held through two halts
    // without being lost from the record.
    auto later = silenced;
    for (stamped& s : later) s.ns = 32 * MS;
    EXPECT_EQ(halted.midi(), later);
}

TEST(DeviceCoreScenario, CloseAndResetSilence) {
    device d;
    play_held_notes(d);
    d.advance(40 * MS);
    // Two note-offs and three pedal releases make the five messages. Reset below must send the
    // same number before it forgets its state.
    core_silence(d.core);
    EXPECT_EQ(d.midi().size(), 5u);
    play_held_notes(d);
    d.command(45 * MS, CMD_RESET);
    EXPECT_EQ(d.midi().size(), 5u);
    EXPECT_FALSE(d.core.playing);
    // A reset ends play but does not turn the clock back, since later stamps must not fall below
    // those already sent.
    EXPECT_EQ(d.core.now_ns, 45 * MS);
    EXPECT_EQ(core_next_due(d.core), std::nullopt);
}

TEST(DeviceCoreScenario, BufferedEventSurvivesStopAndRestart) {
    device d;
    d.start(0);
    d.write(0, {10, 0x90, 60, 100});  // due at 50 ms
    // The fraction of a tick is kept: 22 / 5 = 4.4 ticks have passed. The counter query rounds the
    // remaining 5.6 up to 6, but the restart goes on with 5.6.
    d.command(22 * MS, CMD_STOP_PLAY);  // 4.4 ticks in: 5.6 ticks left
    EXPECT_EQ(d.command(23 * MS, CMD_REQUEST_PLAY_COUNTER).answer, std::optional<uint8_t>(6));
    EXPECT_EQ(core_next_due(d.core), std::nullopt);
    d.command(500 * MS, CMD_TEMPO, {200});  // the rest counts at 2.5 ms per tick
    d.command(1000 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});  // only the request of 0x0A after 0xB8
    // 5.6 ticks at 2.5 ms are 14 ms. Rounding to the reported 6 ticks would give 15 ms.
    EXPECT_EQ(core_next_due(d.core), std::optional<int64_t>(1000 * MS + 14 * MS));
    d.command(1005 * MS, CMD_START_PLAY);  // a track still counting is not idle
    EXPECT_EQ(d.host(), bytes{});
    d.run_to_next();
    // The second start at 1005 ms left the count alone; beginning it again there would have moved
    // the note.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{1014 * MS, {0x90, 60, 100}}}));
    EXPECT_EQ(d.host(), bytes{0xF0});
}

TEST(DeviceCoreScenario, UnansweredRequestAtStopAsksAgainWithItsTicksFrozen) {
    device d;
    d.start(0);
    // 20 ms are 4 ticks of a request that has no reply yet. They count against the timing that
    // comes later: 10 - 4 = 6 ticks, or 30 ms, after the restart at 1000 ms.
    d.command(20 * MS, CMD_STOP_PLAY);
    d.host();
    d.write(30 * MS, {10, 0x90, 60, 100});  // nobody asked: dropped
    // All four bytes of the reply count, the timing byte included.
    EXPECT_EQ(d.core.protocol_errors, 4u);
    d.command(1000 * MS, CMD_START_PLAY);
    EXPECT_EQ(d.host(), bytes{0xF0});
    d.write(1000 * MS, {10, 0x90, 60, 100});  // 4 of its ticks passed before the stop
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{1030 * MS, {0x90, 60, 100}}}));
}

TEST(DeviceCoreScenario, StopWithdrawsAnUnreadRequestSoTheHostSeesOnlyOne) {
    device d;
    d.start(0);
    d.command(20 * MS, CMD_STOP_PLAY);  // the host never read the 0xF0
    d.command(30 * MS, CMD_START_PLAY);
    // Were the old request left in the queue, the host would read two, and the second reply would
    // find nobody asking.
    EXPECT_EQ(d.host(), bytes{0xF0});
}

struct counter_row {
    const char* name;
    bytes reply;
    int64_t at_ns;
    // Ticks left, rounded up, so 0 is kept for a track with nothing left to count.
    uint8_t remaining;
};

TEST(DeviceCoreScenario, PlayCounterAnswersTheTicksLeft) {
    // At 24.5 ms, 4.9 ticks have passed and 5.1 are left, which gives 6; rounding to the nearest
    // would give 5. Overflows and NOP marks count too: 100 ms are 20 ticks, so 240 leaves 220 and
    // 30 leaves 10.
    const std::vector<counter_row> rows = {
        {"at once", {10, 0x90, 60, 1}, 0, 10},
        {"within the first tick", {10, 0x90, 60, 1}, 4 * MS, 10},
        {"4.9 ticks in", {10, 0x90, 60, 1}, 24'500'000, 6},
        {"last tick", {10, 0x90, 60, 1}, 49 * MS, 1},
        {"played: nothing buffered", {10, 0x90, 60, 1}, 50 * MS, 0},
        {"overflow counting", {0xF8}, 100 * MS, 220},
        {"NOP counting", {30, 0xF8}, 100 * MS, 10},
    };
    for (const counter_row& row : rows) {
        device d;
        d.start(0);
        d.write(0, row.reply);
        // The query itself carries the time, so the clock moves to at_ns and due events play
        // before the counter is read.
        auto outcome = d.command(row.at_ns, CMD_REQUEST_PLAY_COUNTER);
        EXPECT_TRUE(outcome.acknowledged) << row.name;
        EXPECT_EQ(outcome.answer, std::optional<uint8_t>(row.remaining)) << row.name;
        EXPECT_EQ(d.command(row.at_ns, CMD_REQUEST_PLAY_COUNTER + 1).answer,
                  std::optional<uint8_t>(0))
            << row.name << ": track 2 holds nothing";
    }
}

TEST(DeviceCoreScenario, TempoChangeWhilePlayingActsFromTheNextTick) {
    device d;
    d.start(0);
    d.write(0, {10, 0x90, 60, 100});
    // The tick under way, from 10 to 15 ms, keeps its old length. The note falls at 15 + 17.5 =
    // 32.5 ms.
    d.command(12 * MS, CMD_TEMPO, {200});  // ticks 1..3 at 5 ms, then 7 at 2.5 ms
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{15 * MS + 7 * 2'500'000, {0x90, 60, 100}}}));
}

TEST(DeviceCoreScenario, TempoChangeAtARequestInstantActsFromThatTick) {
    // Timebase 96 at 120: ticks of 5208333.3 ns. Tick 2 lies at 10416666.7 ns and its
    // request is raised at the rounded 10416667 ns, a hair after the exact instant.
    device d;
    // Two steps of 24 above 48 give timebase 96, whose ticks are not whole nanoseconds at tempo
    // 120.
    d.command(0, CMD_TIMEBASE_48 + 2);
    d.command(0, CMD_TEMPO, {120});
    d.start(0);
    d.write(0, {2, 0x90, 60, 100});
    d.run_to_next();
    ASSERT_EQ(d.midi(), (std::vector<stamped>{{10'416'667, {0x90, 60, 100}}}));
    // The rounded instant lies a third of a nanosecond inside tick 3. Read strictly, that tick
    // would keep its old length and the event would come about 10.4 ms later. It must count as the
    // start of the tick, giving 3 new ticks of 2604166.7 ns, or 7812500 ns.
    d.command(10'416'667, CMD_TEMPO, {240});
    d.write(10'416'667, {3, 0x80, 60, 0});
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{10'416'667 + 7'812'500, {0x80, 60, 0}}}));
}

TEST(DeviceCoreScenario, ClearPlayCountersWhilePlayingStartsAfresh) {
    device d;
    d.start(0);
    d.write(0, {0, 0x90, 60, 100, 10, 0x80, 60, 0});  // note-off buffered for 50 ms
    d.host();
    d.command(20 * MS, CMD_CLEAR_PLAY_COUNTERS);     // dropped without a note-off
    EXPECT_EQ(d.host(), bytes{0xF0});
    // Counts from the new request at 20 ms, so 2 ticks end at 30 ms. The old line from 0 plays no
    // part any more.
    d.write(21 * MS, {2, 0x90, 62, 100});
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{0, {0x90, 60, 100}}, {30 * MS, {0x90, 62, 100}}}));

    device unread;
    unread.start(0);
    unread.command(20 * MS, CMD_CLEAR_PLAY_COUNTERS);
    EXPECT_EQ(unread.host(), bytes{0xF0}) << "the unread request gave way to the new one";
}

TEST(DeviceCoreScenario, ClearPlayMapSilencesAndEmptiesTheBuffers) {
    device d;
    d.start(0);
    d.write(0, {0, 0x90, 60, 100, 10, 0x80, 60, 0});
    // Unlike clearing the counters, this releases the sounding note at once and leaves the count
    // running, so the next request still comes at 50 ms.
    d.command(20 * MS, CMD_CLEAR_PLAY_MAP);
    d.host();
    d.run_to_next();  // the counter still runs out, with nothing to play
    // The note-off has velocity 0x40, so it is the one made by silencing. The host's own, with
    // velocity 0, went with the buffer.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{0, {0x90, 60, 100}}, {20 * MS, {0x80, 60, 0x40}}}));
    EXPECT_EQ(d.host(), bytes{0xF0});
    EXPECT_EQ(d.core.now_ns, 50 * MS);
}

TEST(DeviceCoreScenario, WantToSendGoesOutAtOnceAndLeavesTheRequestAlone) {
    device d;
    d.start(0);
    // Leaves the core in the middle of a reply with timing 5. The message sent in between must not
    // be taken for the rest of it.
    d.write(MS, {5});  // half a reply
    EXPECT_TRUE(d.command(2 * MS, CMD_WANT_TO_SEND).acknowledged);
    d.write(2 * MS, {0x91, 60, 100});
    d.write(3 * MS, {0x90, 62, 100});  // the reply goes on
    // Still just the first request: sending a message directly neither answers it nor raises
    // another.
    EXPECT_EQ(d.host(), bytes{0xF0});
    d.run_to_next();
    d.command(26 * MS, CMD_WANT_TO_SEND, {0x95, 1, 2});  // in the packet
    d.command(27 * MS, CMD_WANT_TO_SEND);
    // By now 0x91 and 0x95 have gone out, but the missing status is filled in as 0x90. It comes
    // from the track's last event, not from the last status on MIDI OUT.
    d.write(27 * MS, {64, 100});  // running status of track 1
    // Track 1 asked at 25 ms when its event played, so 1 tick ends at 30 ms whatever was sent
    // directly in the meantime.
    d.write(28 * MS, {1, 65, 100});  // track 1's running status is still 0x90
    d.run_to_next();
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{2 * MS, {0x91, 60, 100}},
                                              {25 * MS, {0x90, 62, 100}},
                                              {26 * MS, {0x95, 1, 2}},
                                              {27 * MS, {0x90, 64, 100}},
                                              {30 * MS, {0x90, 65, 100}}}));
    EXPECT_EQ(d.core.protocol_errors, 0u);
}

TEST(DeviceCoreScenario, WantToSendAbortedByASystemByte) {
    device d;
    d.start(0);
    d.command(MS, CMD_WANT_TO_SEND);
    // The byte has two effects: the wait for a message ends with one error, and the same byte then
    // goes to the open request, where it counts 240 ticks.
    d.write(MS, {0xF8});  // not a channel message: it answers the request as an overflow
    EXPECT_EQ(d.core.protocol_errors, 1u);
    EXPECT_EQ(core_next_due(d.core), std::optional<int64_t>(240 * TICK_NS));
    EXPECT_TRUE(d.midi().empty());
}

// The message comes either with the command or afterwards on the data port, and a row fills in
// just one of the two.
struct system_row {
    const char* name;
    bytes packet;  // empty: written on the data port instead
    bytes written;
    std::vector<bytes> midi;
    uint64_t errors;
};

TEST(DeviceCoreScenario, SendSystemMessage) {
    // Refused bytes count one by one here: a whole channel message makes 3 errors, and the byte
    // after a tune request makes 1 while the request itself still goes out. A sysex part without
    // 0xF7 is sent as it stands.
    const std::vector<system_row> rows = {
        {"sysex in the packet", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {},
         {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, 0},
        {"sysex on the data port", {}, {0xF0, 0x41, 0x10, 0x42, 0xF7},
         {{0xF0, 0x41, 0x10, 0x42, 0xF7}}, 0},
        {"a sysex part without its end, in the packet", {0xF0, 0x43, 0x10}, {}, {{0xF0, 0x43, 0x10}}, 0},
        {"song position", {0xF2, 0x01, 0x02}, {}, {{0xF2, 0x01, 0x02}}, 0},
        {"song select on the data port", {}, {0xF3, 0x05}, {{0xF3, 0x05}}, 0},
        {"tune request", {0xF6}, {}, {{0xF6}}, 0},
        {"a channel message is refused", {0x90, 60, 100}, {}, {}, 3},
        {"bytes past the message are refused", {0xF6, 0x01}, {}, {{0xF6}}, 1},
    };
    for (const system_row& row : rows) {
        device d;
        d.advance(MS);
        EXPECT_TRUE(d.command(MS, CMD_SEND_SYSTEM, row.packet).acknowledged) << row.name;
        if (!row.written.empty()) d.write(2 * MS, row.written);
        // Compares the bytes alone and leaves the stamps out, because the rows do not share one
        // sending time.
        std::vector<bytes> sent;
        for (const stamped& s : d.midi()) sent.push_back(s.message);
        EXPECT_EQ(sent, row.midi) << row.name;
        EXPECT_EQ(d.core.protocol_errors, row.errors) << row.name;
    }
}

// The state between packets is whether a sysex is still open, and that decides if a packet
// beginning with a data byte is sent or refused.
struct split_row {
    const char* name;
    std::vector<bytes> packets;  // one 0xDF each
    std::vector<bytes> midi;
    uint64_t errors;
};

// A system exclusive split over several packets: each part goes out when it is sent, and a
// part that begins with a data byte is only taken as the rest of an unfinished message.
TEST(DeviceCoreScenario, SystemExclusiveInParts) {
    // An open sysex ends with its 0xF7 or when another message begins. After 0xF0 0x41 and then
    // 0xF6, the packet 0x10 0xF7 continues nothing, so both its bytes are refused.
    const std::vector<split_row> rows = {
        {"two parts", {{0xF0, 0x43, 0x10}, {0x4C, 0x00, 0xF7}},
         {{0xF0, 0x43, 0x10}, {0x4C, 0x00, 0xF7}}, 0},
        {"three parts", {{0xF0, 0x41}, {0x10, 0x42}, {0x12, 0xF7}},
         {{0xF0, 0x41}, {0x10, 0x42}, {0x12, 0xF7}}, 0},
        {"bytes past the end of the last part are refused", {{0xF0, 0x41}, {0x10, 0xF7, 0x05}},
         {{0xF0, 0x41}, {0x10, 0xF7}}, 1},
        {"a continuation with nothing unfinished is refused", {{0x10, 0x42, 0xF7}}, {}, 3},
        {"a finished message takes no continuation", {{0xF0, 0x41, 0xF7}, {0x10, 0xF7}},
         {{0xF0, 0x41, 0xF7}}, 2},
        {"a new message gives up the unfinished one", {{0xF0, 0x41}, {0xF6}, {0x10, 0xF7}},
         {{0xF0, 0x41}, {0xF6}}, 2},
    };
    for (const split_row& row : rows) {
        device d;
        for (const bytes& packet : row.packets)
            EXPECT_TRUE(d.command(MS, CMD_SEND_SYSTEM, packet).acknowledged) << row.name;
        std::vector<bytes> sent;
        for (const stamped& s : d.midi()) sent.push_back(s.message);
        EXPECT_EQ(sent, row.midi) << row.name;
        EXPECT_EQ(d.core.protocol_errors, row.errors) << row.name;
    }
}

TEST(DeviceCoreScenario, RefusedSystemBytesKeepTheStreamInStep) {
    device d;
    d.start(0);
    // A sysex in track data, then a song position pointer, then an ordinary event: each
    // refused reply still ends where the host meant it to, and the track asks again.
    d.write(0, {1, 0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
    // The refused message still takes its 1 tick, and running the clock that far raises the
    // request that the next write answers.
    d.run_to_next();
    d.write(d.core.now_ns, {1, 0xF2, 0x00, 0x10});
    d.run_to_next();
    d.write(d.core.now_ns, {1, 0x90, 60, 100});
    d.run_to_next();
    // Three replies of 1 tick each put the note at 15 ms. Had a sysex byte been read as a timing,
    // the note would be missing or moved.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{3 * TICK_NS, {0x90, 60, 100}}}));
    EXPECT_EQ(d.core.protocol_errors, 2u);
}

TEST(DeviceCoreScenario, RealTimeBytesOnlyWhenAskedFor) {
    // Real-time output is off unless switched on, so neither start nor stop puts a byte on MIDI
    // OUT.
    device quiet;
    quiet.start(0);
    quiet.command(MS, CMD_STOP_PLAY);
    EXPECT_TRUE(quiet.midi().empty());

    device loud;
    loud.core.send_realtime = true;
    loud.start(0);
    loud.command(MS, CMD_STOP_PLAY);
    EXPECT_EQ(loud.midi(), (std::vector<stamped>{{0, {0xFA}}, {MS, {0xFC}}}));
    // This command switches the option off for good as far as the next start and stop show, where
    // 0xFA and 0xFC came before.
    loud.command(2 * MS, CMD_NO_REALTIME);
    loud.command(2 * MS, CMD_START_PLAY);
    loud.command(3 * MS, CMD_STOP_PLAY);
    EXPECT_TRUE(loud.midi().empty());
}

TEST(DeviceCoreScenario, UartModePassesBytesStraightThrough) {
    device d;
    d.advance(MS);
    EXPECT_TRUE(d.command(MS, CMD_UART_MODE).acknowledged);
    // The stream is cut into whole messages: running status gets its 0x90 back for note 62, and
    // the clock byte stands alone. Note 60 is released here and note 62 is not.
    d.write(2 * MS, {0x90, 60, 100, 62, 100, 0xF8, 0x80, 60, 0, 0xF0, 0x01, 0x02, 0xF7, 0xC1, 5});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{2 * MS, {0x90, 60, 100}},
                                              {2 * MS, {0x90, 62, 100}},
                                              {2 * MS, {0xF8}},
                                              {2 * MS, {0x80, 60, 0}},
                                              {2 * MS, {0xF0, 0x01, 0x02, 0xF7}},
                                              {2 * MS, {0xC1, 5}}}));
    EXPECT_FALSE(d.command(3 * MS, CMD_START_PLAY).acknowledged);
    EXPECT_TRUE(d.host().empty());
    EXPECT_FALSE(d.command(4 * MS, CMD_RESET).acknowledged);
    // Notes are followed in UART mode too, so leaving it releases just note 62, the one still
    // sounding.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{4 * MS, {0x80, 62, 0x40}}}));
    EXPECT_FALSE(d.core.uart);
    EXPECT_TRUE(d.command(5 * MS, CMD_REQUEST_VERSION).acknowledged);
}

// ---------------------------------------------------------------------------------------
// An hour of music: every stamp equals the exact rational schedule, to the nanosecond.

struct drift_row {
    const char* name;
    uint8_t tempo;
    uint8_t relative;
    uint8_t timebase_command;
    int halt_every;  // events between host halts (0: none)
};

TEST(DeviceCoreTiming, AnHourDriftsByNothing) {
    const std::vector<drift_row> rows = {
        {"timebase 192 tempo 250", 250, 0x40, CMD_TIMEBASE_192, 0},
        {"timebase 192 tempo 249 (fractional tick)", 249, 0x40, CMD_TIMEBASE_192, 0},
        {"timebase 168 tempo 113 relative 63/64", 113, 0x3F, 0xC7, 0},
        {"timebase 48 tempo 8", 8, 0x40, CMD_TIMEBASE_48, 0},
        {"timebase 192 tempo 249 with a halt every 50 events", 249, 0x40, CMD_TIMEBASE_192, 50},
    };
    // The start is itself an odd number of nanoseconds; stamps must be this plus the rounded
    // offset.
    constexpr int64_t START_NS = 123'457;
    constexpr int64_t HOUR_NS = 3600LL * 1000 * MS;
    for (const drift_row& row : rows) {
        device d;
        // Turns the command back into its timebase: 0xC7 - 0xC0 = 7, and 7 * 24 = 168.
        uint32_t timebase = uint32_t(row.timebase_command - 0xC0) * 24;
        d.command(0, row.timebase_command);
        d.command(0, CMD_TEMPO, {row.tempo});
        d.command(0, CMD_RELATIVE_TEMPO, {row.relative});
        d.start(START_NS);
        d.host();
        // Sums all ticks since the start, overflows included, so each expected stamp is worked out
        // afresh and not from the one before.
        int64_t ticks = 0;
        int64_t events = 0;
        int64_t mismatches = 0;
        std::string first_mismatch;
        for (;;) {
            // Timings 0..239 and an overflow now and then; the host answers at once.
            uint8_t timing = uint8_t((events * 37) % 240);
            // One event in 97 is an overflow. It adds 240 ticks and plays nothing, so the stamp
            // check further down skips it.
            bool overflow = events % 97 == 96;
            if (overflow) {
                d.write(d.core.now_ns, {MARK_TIMING_OVERFLOW});
                ticks += OVERFLOW_TICKS;
            } else {
                d.write(d.core.now_ns, {timing, 0x90, uint8_t(events % 128), 1});
                ticks += timing;
            }
            while (d.core.host_bytes.empty() && d.run_to_next()) {
            }
            ASSERT_EQ(d.host(), bytes{0xF0}) << row.name;
            if (!overflow) {
                std::vector<stamped> out = d.midi();
                ASSERT_EQ(out.size(), 1u) << row.name;
                int64_t expected = exact_ns(START_NS, ticks, row.tempo, row.relative, timebase);
                // Counts the failures and keeps the text of the first. A drift would otherwise
                // report a line for nearly every event of the hour.
                if (out[0].ns != expected && mismatches++ == 0)
                    first_mismatch = "event " + std::to_string(events) + ": stamp " +
                                     std::to_string(out[0].ns) + " expected " +
                                     std::to_string(expected);
            }
            ++events;
            if (row.halt_every && events % row.halt_every == 0) {
                int64_t at = d.core.now_ns + 300'000;
                // Sets the tempo it already has. The command is there so that the halt is not a
                // bare one, which would start the line anew and part it from the tick sum.
                d.halt_around(at, [&] { d.command(at, CMD_TEMPO, {row.tempo}); });
                ASSERT_EQ(d.host(), bytes{0xF0}) << row.name;
            }
            if (d.core.now_ns - START_NS >= HOUR_NS) break;
        }
        EXPECT_EQ(mismatches, 0) << row.name << ", first at " << first_mismatch;
        EXPECT_GE(d.core.now_ns - START_NS, HOUR_NS) << row.name;
    }
}

// ---------------------------------------------------------------------------------------
// Whatever the host sends, MIDI OUT carries only whole messages, in stamp order, never
// stamped after the device time at which they left, and nothing is due in the past.

std::string malformed(const stamped& s) {
    // Returns an empty string for a whole message and otherwise the reason, so the test can print
    // it along with the run and step.
    const bytes& m = s.message;
    if (m.empty()) return "empty message";
    uint8_t status = m[0];
    for (size_t i = 1; i < m.size(); ++i) {
        // 0xF7 may stand only as the last byte of a message that began with 0xF0; anywhere else a
        // high byte means that two messages ran together.
        bool last_eox = status == 0xF0 && i + 1 == m.size() && m[i] == 0xF7;
        if (m[i] >= 0x80 && !last_eox) return "status byte inside a message";
    }
    if (status < 0x80) return "no status";
    if (status < 0xF0) {
        uint8_t kind = status & 0xF0;
        // Program change and channel pressure carry one data byte, the other channel messages two;
        // the status byte is counted as well.
        size_t length = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
        return m.size() == length ? "" : "channel message of the wrong length";
    }
    // A sysex without 0xF7 passes, because 0xDF may send one in parts.
    if (status == 0xF0) return "";
    if (status >= 0xF8 || status == 0xF6) return m.size() == 1 ? "" : "long one-byte message";
    if (status == 0xF2) return m.size() == 3 ? "" : "song position of the wrong length";
    if (status == 0xF1 || status == 0xF3) return m.size() == 2 ? "" : "common of the wrong length";
    // What is left is 0xF4, 0xF5 and a 0xF7 that begins a message.
    return "refused system byte on MIDI OUT";
}

TEST(DeviceCoreRobustness, RandomTrafficKeepsMidiOutWhole) {
    // The seed is fixed, so the run and step in a failure message lead back to the same traffic.
    std::mt19937 random(20261222);
    const std::vector<uint8_t> commands = {
        CMD_STOP_PLAY, CMD_START_PLAY, CMD_CLEAR_PLAY_COUNTERS, CMD_CLEAR_PLAY_MAP,
        CMD_REQUEST_PLAY_COUNTER, CMD_TEMPO, CMD_RELATIVE_TEMPO, CMD_TIMEBASE_48,
        CMD_TIMEBASE_192, CMD_WANT_TO_SEND, CMD_SEND_SYSTEM, CMD_ACTIVE_TRACKS, CMD_RESET,
        CMD_UART_MODE, CMD_NO_REALTIME, 0x8E, 0xD3};
    for (int run = 0; run < 300; ++run) {
        device d;
        d.core.send_realtime = run % 2 == 0;
        // Setting the lowest bit keeps track 1 active in every run, so there is a request to
        // answer from the start.
        d.start(0, uint8_t(random() | 1));
        int64_t now = 0;
        int64_t last_stamp = 0;
        for (int step = 0; step < 400; ++step) {
            // Time moves forward by less than 20 ms a step, up to about four ticks at the power-on
            // tempo. Events thus fall due both during and between calls.
            now += int64_t(random() % 20'000'000);
            // Of ten values, one gives a command, seven a write and two a plain move of the clock.
            unsigned what = random() % 10;
            if (what == 0) {
                uint8_t cmd = commands[random() % commands.size()];
                // UART mode ignores commands other than a reset, so entering it often would leave
                // the track machinery idle for much of a run.
                if (cmd == CMD_UART_MODE && random() % 8 != 0) cmd = CMD_START_PLAY;  // rarely
                bytes data;
                // Commands from 0xE0 to 0xEF get their value with them, cut to one byte below.
                // Others have data in about one case of three, and without it some wait for it in
                // the writes that follow.
                if ((cmd & 0xF0) == 0xE0 || random() % 3 == 0)
                    for (unsigned n = 1 + random() % 3; n > 0; --n) data.push_back(uint8_t(random()));
                if ((cmd & 0xF0) == 0xE0) data.resize(1);
                d.command(now, cmd, data);
            } else if (what < 8) {
                // Mostly plausible replies, now and then any bytes at all.
                bytes reply;
                if (random() % 4 == 0) {
                    for (unsigned n = random() % 8; n > 0; --n) reply.push_back(uint8_t(random()));
                } else {
                    // A timing below 0xF0, a channel status and two data bytes. For messages with
                    // a single data byte the last one is left over, so even these replies put the
                    // core out of step at times.
                    reply = {uint8_t(random() % 0xF0), uint8_t(0x80 | random() % 0x70),
                             uint8_t(random() % 0x80), uint8_t(random() % 0x80)};
                }
                d.write(now, reply);
            } else {
                d.advance(now);
            }
            d.host();
            for (const stamped& s : d.midi()) {
                ASSERT_EQ(malformed(s), "") << "run " << run << " step " << step << " " << s;
                // Equal stamps are allowed, since several tracks may play at one instant; going
                // back is not.
                ASSERT_GE(s.ns, last_stamp) << "run " << run << " step " << step << " " << s;
                ASSERT_LE(s.ns, d.core.now_ns) << "run " << run << " step " << step << " " << s;
                last_stamp = s.ns;
            }
            if (auto due = core_next_due(d.core)) {
                // Strictly later: whatever was due up to now must have been played by the call
                // that brought the clock here. Otherwise a driver that waits for the due instant
                // would spin without moving on.
                ASSERT_GT(*due, d.core.now_ns) << "run " << run << " step " << step;
            }
        }
    }
}

}  // namespace
