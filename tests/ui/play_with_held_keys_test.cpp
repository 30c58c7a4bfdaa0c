// Play while the mouse holds keys, on the program's own window: the song start's reset (all
// notes off on every channel) must not leave a key marked as sounding that no longer sounds.
// The keys the mouse sounds end with their own note-offs before the reset; what the user then
// plays sounds as usual. What leaves MIDI OUT is captured by the smf sink on the real-time
// clock; every wait is for a state.
#include "playing_window.h"

#include "midi/player.h"
#include "tests/support/smf_file.h"
#include "ui/keyboard_playing.h"

#include <cstdlib>
#include <map>
#include <utility>

namespace {

using namespace playing_window;
using testsupport::timed_message;

const std::string capturePath = TestFile("held_keys.mid");

// Before the suite opens the output path.
class CaptureSink : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", ("smf:" + capturePath).c_str(), 1); }
};
const auto* captureSink = ::testing::AddGlobalTestEnvironment(new CaptureSink);

class PlayWithHeldKeys : public PlayingWindow {
protected:
    void SetUp() override
    {
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        ProgramWindow::SetUp();
        midiChannel = 1;
    }
};

TEST_F(PlayWithHeldKeys, TheSongStartLeavesNoKeyMarkedThatItCut)
{
    OpenChosenFile(LongSong());
    ASSERT_NE(midiFile, nullptr);
    midiChannel = 3;
    Mouse(WM_BUTTON2DOWN, PointOnKey(12));
    Mouse(WM_BUTTON1DOWN, PointOnKey(12));
    Mouse(WM_BUTTON1UP, PointOnKey(12));  // sounds on under the sustain button
    Mouse(WM_BUTTON1DOWN, PointOnKey(16));  // held
    ASSERT_EQ(keyTable[12].sounding, 1);
    ASSERT_EQ(keyTable[16].sounding, 1);

    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    EXPECT_EQ(keyTable[12].sounding, 0) << "the reset cut the sustained key";
    EXPECT_EQ(keyTable[16].sounding, 0) << "the reset cut the held key";
    // Playing on while the song plays: a glide to another key, the buttons let go.
    Mouse(WM_MOUSEMOVE, PointOnKey(17));
    EXPECT_EQ(keyTable[17].sounding, 1);
    Mouse(WM_BUTTON1UP, PointOnKey(17));
    Mouse(WM_BUTTON2UP, PointOnKey(17));
    Command(IDM_STOP);
    OutputClose();

    std::string error;
    const std::vector<timed_message> messages = testsupport::smf_read_timed(capturePath, &error);
    ASSERT_EQ(error, "");
    OutputOpen();
    OutputStart();

    // On the keys' channel: their note-offs come before the reset's all-notes-off, and every
    // note-on has exactly one note-off after it.
    std::map<std::pair<int, int>, int> balance;
    std::map<int, int> openAtReset;
    bool reset = false;
    for (const timed_message& m : messages) {
        const int kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
        if (kind == 0xB0 && m.bytes[1] == 123 && channel == 2 && !reset) {
            reset = true;
            for (const auto& [note, count] : balance)
                if (note.first == 2 && count != 0)
                    openAtReset[note.second] = count;
        }
        if (kind != 0x90 && kind != 0x80)
            continue;
        int& count = balance[{channel, m.bytes[1]}];
        count += kind == 0x90 && m.bytes[2] != 0 ? 1 : -1;
        EXPECT_GE(count, 0) << "a note-off for a note that does not sound: channel " << channel + 1
                            << " note " << int(m.bytes[1]);
        EXPECT_LE(count, 1) << "a note sounds again before its note-off: channel " << channel + 1
                            << " note " << int(m.bytes[1]);
    }
    ASSERT_TRUE(reset) << "the song start's reset left";
    EXPECT_TRUE(openAtReset.empty()) << "a key sounded into the reset: note " << openAtReset.begin()->first;
    for (const auto& [note, count] : balance)
        EXPECT_EQ(count, 0) << "channel " << note.first + 1 << " note " << note.second;
    EXPECT_EQ(balance.count({2, BASE_NOTE + 17}), 1u) << "the key played during the song sounded";
}

}  // namespace
