// The device core's MIDI IN and MIDI thru: per command and per input, the exact stamped
// messages that leave MIDI OUT; then thru merged with the host's track data.

#include "platform/mpu401/device_core.h"
#include "tests/mpu401/core_device.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using namespace mpu401;
using namespace coretest;

struct device : core_device {
    void midi_in(int64_t at_ns, const bytes& data) {
        core_midi_in(core, data.data(), data.size(), at_ns);
    }
};

// ---------------------------------------------------------------------------------------
// Per command and input: what leaves MIDI OUT.

struct piece {
    int64_t at_ns;
    bytes data;
};

struct thru_row {
    const char* name;
    bytes commands;  // given at time 0, before the input
    std::vector<piece> input;
    std::vector<stamped> expected;
};

TEST(DeviceCoreThru, Table) {
    const bytes sysex = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};
    const std::vector<thru_row> rows = {
        {"thru is on after power-on", {}, {{MS, {0x90, 60, 100}}}, {{MS, {0x90, 60, 100}}}},
        {"every channel message kind",
         {},
         {{MS, {0x81, 60, 0, 0xA2, 61, 5, 0xB3, 7, 90, 0xC4, 12, 0xD5, 40, 0xE6, 0, 64}}},
         {{MS, {0x81, 60, 0}},
          {MS, {0xA2, 61, 5}},
          {MS, {0xB3, 7, 90}},
          {MS, {0xC4, 12}},
          {MS, {0xD5, 40}},
          {MS, {0xE6, 0, 64}}}},
        {"running status, each message at its own time",
         {},
         {{MS, {0x90, 60, 100}}, {2 * MS, {62, 100}}, {3 * MS, {60, 0}}},
         {{MS, {0x90, 60, 100}}, {2 * MS, {0x90, 62, 100}}, {3 * MS, {0x90, 60, 0}}}},
        {"running status of a one-byte message", {}, {{MS, {0xC0, 5, 6, 7}}},
         {{MS, {0xC0, 5}}, {MS, {0xC0, 6}}, {MS, {0xC0, 7}}}},
        {"a message in pieces leaves at the time it is complete",
         {},
         {{MS, {0x92}}, {2 * MS, {64}}, {3 * MS, {90}}},
         {{3 * MS, {0x92, 64, 90}}}},
        {"clock and active sensing are not passed", {}, {{MS, {0xF8, 0xFE, 0xF8, 0xFE}}}, {}},
        {"no real-time byte is passed", {}, {{MS, {0xFA, 0xFB, 0xFC, 0xF9, 0xFD, 0xFF}}}, {}},
        {"a real-time byte inside a message leaves it whole",
         {},
         {{MS, {0x90, 0xF8, 60, 0xFE, 100, 0xF8, 62, 0xF8, 90}}},
         {{MS, {0x90, 60, 100}}, {MS, {0x90, 62, 90}}}},
        {"a data byte with no status is dropped", {}, {{MS, {60, 100, 0x80, 60, 0}}},
         {{MS, {0x80, 60, 0}}}},
        {"a status byte cuts an unfinished message short", {}, {{MS, {0x90, 60, 0x80, 61, 0}}},
         {{MS, {0x80, 61, 0}}}},
        {"system common is not passed and ends running status",
         {},
         {{MS, {0x90, 60, 100, 0xF2, 1, 2, 62, 100, 0xF3, 4, 0xF6, 0x91, 1, 2}}},
         {{MS, {0x90, 60, 100}}, {MS, {0x91, 1, 2}}}},
        {"system exclusive is not passed by default", {}, {{MS, sysex}, {MS, {0x90, 1, 2}}},
         {{MS, {0x90, 1, 2}}}},
        {"exclusive thru 0x37 passes system exclusive", {CMD_EXCLUSIVE_THRU}, {{MS, sysex}},
         {{MS, sysex}}},
        {"exclusive thru 0x36 as well", {CMD_EXCLUSIVE_THRU_ALT}, {{MS, sysex}}, {{MS, sysex}}},
        {"a system exclusive in pieces, real-time bytes inside it",
         {CMD_EXCLUSIVE_THRU},
         {{MS, {0xF0, 0x43, 0xFE}}, {2 * MS, {0x10, 0xF8, 0x4C, 0xF7}}},
         {{2 * MS, {0xF0, 0x43, 0x10, 0x4C, 0xF7}}}},
        {"a system exclusive cut short by a status byte is not passed",
         {CMD_EXCLUSIVE_THRU},
         {{MS, {0xF0, 0x43, 0x10, 0x90, 60, 100}}},
         {{MS, {0x90, 60, 100}}}},
        {"0x88 turns thru off", {CMD_THRU_OFF}, {{MS, {0x90, 60, 100}}}, {}},
        {"0x89 turns it on again", {CMD_THRU_OFF, CMD_THRU_ON}, {{MS, {0x90, 60, 100}}},
         {{MS, {0x90, 60, 100}}}},
        {"0x33 turns all thru off, and 0x89 does not undo it", {CMD_ALL_THRU_OFF, CMD_THRU_ON},
         {{MS, {0x90, 60, 100}}, {MS, sysex}}, {}},
        {"0xFF turns thru on and exclusive thru off",
         {CMD_THRU_OFF, CMD_ALL_THRU_OFF, CMD_EXCLUSIVE_THRU, CMD_RESET},
         {{MS, {0x90, 60, 100}}, {MS, sysex}},
         {{MS, {0x90, 60, 100}}}},
    };
    for (const thru_row& row : rows) {
        device d;
        for (uint8_t command : row.commands) d.command(0, command);
        d.midi();
        for (const piece& p : row.input) d.midi_in(p.at_ns, p.data);
        EXPECT_EQ(d.midi(), row.expected) << row.name;
        EXPECT_EQ(d.host(), bytes{}) << row.name;
        EXPECT_EQ(d.core.protocol_errors, 0u) << row.name;  // MIDI IN is not the host's doing
    }
}

TEST(DeviceCoreThru, RunningStatusCarriesAcrossThruOffAndOn) {
    device d;
    d.midi_in(MS, {0x90, 60, 100});
    d.command(2 * MS, CMD_THRU_OFF);
    d.midi_in(3 * MS, {61, 100});
    d.command(4 * MS, CMD_THRU_ON);
    d.midi_in(5 * MS, {62, 100});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS, {0x90, 60, 100}}, {5 * MS, {0x90, 62, 100}}}));
}

TEST(DeviceCoreThru, UartModeHandsMidiInToTheHost) {
    device d;
    d.command(0, CMD_UART_MODE);
    d.midi_in(MS, {0x90, 60, 100, 0xFE});
    EXPECT_EQ(d.midi(), std::vector<stamped>{});
    EXPECT_EQ(d.host(), (bytes{0x90, 60, 100, 0xFE}));
}

TEST(DeviceCoreThru, OversizedSystemExclusiveIsNotPassed) {
    device d;
    d.command(0, CMD_EXCLUSIVE_THRU);
    bytes huge(MAX_THRU_SYSEX_BYTES + 10, 0x11);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    d.midi_in(MS, huge);
    d.midi_in(2 * MS, {0xF0, 1, 0xF7});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{2 * MS, {0xF0, 1, 0xF7}}}));
}

// Whatever a sender puts on the cable, what leaves is whole messages: a channel message of
// its right length, or a system exclusive from 0xF0 to 0xF7, with data bytes in between.
TEST(DeviceCoreThru, AnyByteStreamLeavesOnlyWholeMessages) {
    std::mt19937 random(1234);
    // Status bytes and real-time bytes often enough that every state meets each of them.
    std::uniform_int_distribution<int> any(0, 0xFF);
    device d;
    d.command(0, CMD_EXCLUSIVE_THRU);
    size_t channel = 0, sysex = 0;
    for (int piece = 0; piece < 20000; ++piece) {
        bytes data(size_t(any(random) % 8));
        for (uint8_t& b : data) b = uint8_t(any(random) % 3 == 0 ? any(random) : any(random) & 0x7F);
        if (piece % 50 == 0) data = {0xF0, 0x7E, 0xF8, uint8_t(piece & 0x7F), 0xF7};
        d.midi_in(piece, data);
    }
    for (const stamped& out : d.midi()) {
        ASSERT_FALSE(out.message.empty());
        const uint8_t status = out.message.front();
        for (size_t i = 1; i + 1 < out.message.size(); ++i) ASSERT_LT(out.message[i], 0x80) << out;
        if (status == 0xF0) {
            ASSERT_EQ(out.message.back(), 0xF7) << out;
            ++sysex;
            continue;
        }
        ASSERT_GE(status, 0x80) << out;
        ASSERT_LT(status, 0xF0) << out;
        const size_t length = (status & 0xE0) == 0xC0 ? 2 : 3;
        ASSERT_EQ(out.message.size(), length) << out;
        ASSERT_LT(out.message.back(), 0x80) << out;
        ++channel;
    }
    EXPECT_GT(channel, 1000u) << "the stream should carry many messages";
    EXPECT_GT(sysex, 10u);
}

// ---------------------------------------------------------------------------------------
// Thru with the host's track data and commands.

TEST(DeviceCoreThruScenario, MergedInTimeOrderWithTrackData) {
    device d;
    d.command(0, CMD_ACTIVE_TRACKS, {0x01});
    d.command(0, CMD_CLEAR_PLAY_COUNTERS);
    d.command(0, CMD_START_PLAY);
    ASSERT_EQ(d.host(), bytes{0xF0});
    d.write(0, {10, 0x91, 48, 80});  // due at 10 ticks
    // A key pressed before the event's due time, one after it: the event, already due when
    // the second comes in, leaves first with its own stamp.
    d.midi_in(20 * MS, {0x90, 60, 100});
    d.midi_in(10 * TICK_NS + 3 * MS, {0x80, 60, 64});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{20 * MS, {0x90, 60, 100}},
                                              {10 * TICK_NS, {0x91, 48, 80}},
                                              {10 * TICK_NS + 3 * MS, {0x80, 60, 64}}}));
    EXPECT_EQ(d.host(), bytes{0xF0});  // the track asks for its next event, thru or not
}

TEST(DeviceCoreThruScenario, LateInputNeverStampsBeforeWhatAlreadyLeft) {
    device d;
    d.command(5 * MS, CMD_WANT_TO_SEND, {0x90, 40, 1});
    // Delivered late (a source's thread was slow): stamped no earlier than MIDI OUT's last.
    d.midi_in(2 * MS, {0x90, 60, 100});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{5 * MS, {0x90, 40, 1}}, {5 * MS, {0x90, 60, 100}}}));
}

TEST(DeviceCoreThruScenario, WaitsForTheEndOfTheHostsSystemExclusiveSentInParts) {
    device d;
    d.command(MS, CMD_SEND_SYSTEM, {0xF0, 0x41, 0x10});  // a first part, no 0xF7 yet
    d.midi_in(2 * MS, {0x90, 60, 100});
    d.midi_in(3 * MS, {0x80, 60, 64});
    d.command(4 * MS, CMD_SEND_SYSTEM, {0x42, 0xF7});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS, {0xF0, 0x41, 0x10}},
                                              {4 * MS, {0x42, 0xF7}},
                                              {4 * MS, {0x90, 60, 100}},
                                              {4 * MS, {0x80, 60, 64}}}));
}

TEST(DeviceCoreThruScenario, AnUnfinishedHostSystemExclusiveHoldsThruOnlySoLong) {
    device d;
    d.command(0, CMD_SEND_SYSTEM, {0xF0, 0x41, 0x10});
    d.midi_in(MS, {0x90, 60, 100});
    d.midi_in(MS + THRU_HOLD_LIMIT_NS, {0xFE});  // active sensing: time passes, no message
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{0, {0xF0, 0x41, 0x10}}}));
    d.midi_in(MS + THRU_HOLD_LIMIT_NS + 1, {0xFE});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{MS + THRU_HOLD_LIMIT_NS + 1, {0x90, 60, 100}}}));
    d.midi_in(400 * MS, {0x80, 60, 64});
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{400 * MS, {0x80, 60, 64}}}));
}

TEST(DeviceCoreThruScenario, NotesFromMidiInAreSilencedAtStopAndClose) {
    device d;
    d.midi_in(MS, {0x93, 60, 100, 0xB3, 64, 127});
    d.midi();
    d.command(2 * MS, CMD_STOP_PLAY);
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{2 * MS, {0x83, 60, 0x40}}, {2 * MS, {0xB3, 64, 0}}}));
    d.midi_in(3 * MS, {0x94, 61, 100});
    d.midi();
    core_silence(d.core);
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{3 * MS, {0x84, 61, 0x40}}}));
}

TEST(DeviceCoreThruScenario, ThruGoesOnWhileTheHostHaltsAroundACommand) {
    device d;
    d.command(0, CMD_ACTIVE_TRACKS, {0x01});
    d.command(0, CMD_CLEAR_PLAY_COUNTERS);
    d.command(0, CMD_START_PLAY);
    d.host();
    d.write(MS, {MARK_DATA_END});  // halt marker
    d.command(MS, CMD_STOP_PLAY);
    d.midi_in(2 * MS, {0x90, 60, 100});
    d.command(3 * MS, CMD_TEMPO, {120});
    d.command(3 * MS, CMD_START_PLAY);
    // The held key sounds on: a stop after a halt marker silences nothing.
    EXPECT_EQ(d.midi(), (std::vector<stamped>{{2 * MS, {0x90, 60, 100}}}));
}

// What came in at MIDI IN is marked as such, also when it waited for the host's system
// exclusive; the host's messages and the device's own silencing are not (a sink may hand the
// two over differently).
TEST(DeviceCoreThruScenario, OnlyWhatCameInIsMarkedThru) {
    device d;
    d.command(MS, CMD_SEND_SYSTEM, {0xF0, 0x41, 0x10});
    d.midi_in(2 * MS, {0x90, 60, 100});
    d.command(3 * MS, CMD_SEND_SYSTEM, {0x42, 0xF7});
    d.midi_in(4 * MS, {0x90, 62, 100});
    d.command(5 * MS, CMD_WANT_TO_SEND, {0x91, 40, 1});
    core_silence(d.core);
    std::vector<std::pair<bytes, bool>> marked;
    for (const midi_message& m : d.core.midi_out) marked.push_back({m.bytes, m.thru});
    EXPECT_EQ(marked, (std::vector<std::pair<bytes, bool>>{{{0xF0, 0x41, 0x10}, false},
                                                           {{0x42, 0xF7}, false},
                                                           {{0x90, 60, 100}, true},
                                                           {{0x90, 62, 100}, true},
                                                           {{0x91, 40, 1}, false},
                                                           {{0x80, 60, 0x40}, false},
                                                           {{0x80, 62, 0x40}, false},
                                                           {{0x81, 40, 0x40}, false}}));
}

}  // namespace
