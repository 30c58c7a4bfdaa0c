// The channels' state as it left MIDI OUT, replayed for a fresh synth: per row, the messages
// heard and the replay expected.

#include "platform/mpu401/channel_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// One row of the table. Each inner vector is one message, passed on whole, and the order of both
// lists matters.
struct replay_case {
    const char* name;
    std::vector<bytes> heard;
    // Compared exactly, so a missing, extra or reordered message fails the row.
    std::vector<bytes> replay;
};

// Defined ahead of CASES, which copies it while the file's globals are initialised in order.
const bytes GS_RESET = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
const bytes XG_ON = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

// Replay is not an echo of what was heard. In the bend range row seven messages become eight: each
// parameter is selected in full (101, then 100) before its data entry, and one closing 127/127
// pair deselects. In the running status row {11, 60} has no status byte and takes 0xB2 from the
// message before it.
const replay_case CASES[] = {
    {"NothingHeardNothingSent", {}, {}},
    {"BankBeforeProgramWhateverTheOrderHeard",
     {{0xC3, 40}, {0xB3, 32, 1}, {0xB3, 0, 121}, {0xB3, 10, 20}},
     {{0xB3, 0, 121}, {0xB3, 32, 1}, {0xC3, 40}, {0xB3, 10, 20}}},
    {"LastValueOfAControllerCounts", {{0xB0, 7, 10}, {0xB0, 7, 99}}, {{0xB0, 7, 99}}},
    {"RunningStatusFollowed", {{0xB2, 7, 50}, {11, 60}, {0xC2, 3}}, {{0xC2, 3}, {0xB2, 7, 50}, {0xB2, 11, 60}}},
    {"BendRangeAndTuningAsRegisteredParameters",
     {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 7}, {0xB0, 100, 2}, {0xB0, 6, 66},
      {0xB0, 101, 127}, {0xB0, 100, 127}},
     {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 7}, {0xB0, 101, 0}, {0xB0, 100, 2}, {0xB0, 6, 66},
      {0xB0, 101, 127}, {0xB0, 100, 127}}},
    {"DataEntryForAnNrpnIsNotKept",
     {{0xB0, 99, 1}, {0xB0, 98, 8}, {0xB0, 6, 70}}, {}},
    {"ResetAllControllersClearsWhatItResets",
     {{0xB0, 1, 60}, {0xB0, 64, 127}, {0xB0, 7, 80}, {0xE0, 0, 0x60}, {0xD0, 30}, {0xB0, 121, 0}},
     {{0xB0, 7, 80}}},
    {"CentredBendNotSent", {{0xE5, 0x00, 0x40}, {0xD5, 12}}, {{0xD5, 12}}},
    {"GsResetClearsAndComesFirst",
     {{0xC0, 9}, GS_RESET, {0xC1, 4}}, {GS_RESET, {0xC1, 4}}},
    {"XgOnRecognised", {{0xB0, 7, 1}, XG_ON}, {XG_ON}},
    {"SystemResetClears", {{0xC0, 9}, {0xFF}}, {{0xFF}}},
    {"OtherSysExLeavesStateAlone",
     {{0xC0, 9}, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x30, 0x02, 0x0D, 0xF7}}, {{0xC0, 9}}},
    {"NotesAndModeMessagesNotKept", {{0x90, 60, 100}, {0xB0, 123, 0}, {0xB0, 126, 1}}, {}},
};

class ChannelStateReplay : public testing::TestWithParam<replay_case> {};

// The state is new for each row, so nothing carries over and an empty heard list checks the
// default state.
TEST_P(ChannelStateReplay, SendsTheStateHeard) {
    mpu401::channel_state state;
    for (const bytes& message : GetParam().heard) mpu401::channel_state_hear(state, mpu401::midi_bytes(message));
    std::vector<bytes> replay;
    // Copied into plain vectors to match the type of the expected list.
    for (const mpu401::midi_bytes& message : mpu401::channel_state_replay(state))
        replay.emplace_back(message.begin(), message.end());
    EXPECT_EQ(replay, GetParam().replay);
}

// The row's name becomes part of the test's name, so GoogleTest needs it unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Messages, ChannelStateReplay, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
