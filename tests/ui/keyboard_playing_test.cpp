// Playing the keyboard view with the mouse and the spin buttons, read back from what reaches
// the output queue.
#include "keyboard_window.h"

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/controls.h"
#include "platform/pm/host.h"

#include <QSpinBox>
#include <QTest>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// "on 0 60 127", "off 0 60", "program 0 5": what was queued, in order.
std::vector<std::string> Describe(const std::vector<QueueEntry>& entries)
{
    std::vector<std::string> out;
    for (const QueueEntry& e : entries) {
        // The status byte holds the message type in its high four bits and the channel, counted
        // from 0, in its low four: 0x92 splits into 0x90 and channel 2. A note-on with velocity 0
        // is written as "off". What fits neither branch, a 0x80 status included, becomes "other",
        // so an unexpected message breaks the comparison instead of vanishing.
        const int status = e.bytes[1] & 0xF0;
        const int channel = e.bytes[1] & 0x0F;
        if (e.kind == 4 && status == 0x90)
            out.push_back((e.bytes[3] ? "on " : "off ") + std::to_string(channel) + " " +
                          std::to_string(e.bytes[2]) + (e.bytes[3] ? " " + std::to_string(e.bytes[3]) : ""));
        else if (e.kind == 3 && status == 0xC0)
            out.push_back("program " + std::to_string(channel) + " " + std::to_string(e.bytes[2]));
        else
            out.push_back("other");
    }
    return out;
}

using Strings = std::vector<std::string>;

// Puts the global channel, program, velocity, filters and key states back to known values before a
// test and records what is queued. In the expected strings channel 1 appears as 0, and a note
// number is the key index plus 24.
class Playing : public keyboard_window::KeyboardWindow {
protected:
    void SetUp() override
    {
        KeyboardWindow::SetUp();
        keyVelocity = 100;
        filterFlags = 0;
        midiChannel = 1;
        midiProgram = 1;
        for (KeyEntry& key : keyTable)
            key.sounding = 0;
        // Recording begins after the window is created and before it is sized, so what the layout
        // queues is captured too.
        mpu::record_queue(&queued);
        size_client(1020, 200);  // keyUnit about 20.6
        kh = KeyboardHeight();
        // Black keys start at 0.4375 of the key height, so a fifth of it meets white keys alone,
        // while 5 pixels below the top lies among the semitone slots.
        lower = kh / 5;
        upper = kh - 5;
    }
    void TearDown() override
    {
        // The recorder points into this fixture, so it is detached while queued still exists and
        // before the window goes.
        mpu::record_queue(nullptr);
        KeyboardWindow::TearDown();
    }

    Strings played()
    {
        // Reading empties the record, so a bare played() discards what a test's preparation
        // queued.
        Strings out = Describe(queued);
        queued.clear();
        return out;
    }
    // The middle of white key n in the lower zone.
    LONG white_x(int n) const { return static_cast<LONG>((n + 0.5) * keyUnit); }
    // The middle of key k's semitone slot in the upper zone.
    LONG slot_x(int k) const { return static_cast<LONG>((k + 0.5) * 0.5833 * keyUnit); }

    // The user changes a spin button's value: set it, then the notification a user's change
    // gives.
    void user_sets(HWND spin, ULONG id, LONG value)
    {
        WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(value), 0);
        WinSendMsg(client, WM_CONTROL, MPFROM2SHORT(static_cast<USHORT>(id), SPBN_CHANGE), MPFROMHWND(spin));
    }

    std::vector<QueueEntry> queued;
    LONG kh = 0, lower = 0, upper = 0;
};

TEST_F(Playing, NothingLeavesAtStartup)
{
    EXPECT_TRUE(played().empty());
}

TEST_F(Playing, PointsMapToKeysByZone)
{
    // At 1020 pixels a slot is 1020 / 85 = 12 pixels and a white key about 20.6. One pixel past
    // the first slot is x = 13, while the drawn C sharp starts at 0.7 * 20.6, about 14: the upper
    // zone goes by slots, not by drawn edges.
    const double slot = 0.5833 * keyUnit;
    struct row {
        const char* what;
        LONG x, y;
        int key;
    };
    for (const row& r : {
             row{"leftmost white key", 1, lower, 0},
             row{"rightmost white key", static_cast<LONG>(49.5 * keyUnit), lower, 84},
             row{"second white key is D", white_x(1), lower, 2},
             row{"just above one slot, left of the drawn C sharp", static_cast<LONG>(slot) + 1, upper, 1},
             row{"an upper-zone slot", slot_x(40), upper, 40},
             row{"the last slot", static_cast<LONG>(84.5 * slot), upper, 84},
             row{"beyond the white keys", static_cast<LONG>(50.2 * keyUnit), lower, -1},
             row{"beyond the slots", static_cast<LONG>(85.2 * slot), upper, -1},
             row{"left of the window", -3, lower, -1},
             row{"below the window", 10, -3, -1},
         })
        EXPECT_EQ(KeyFromPoint(r.x, r.y), r.key) << r.what;
}

TEST_F(Playing, AGlideSilencesEachKeyAsItSoundsTheNext)
{
    mouse(WM_BUTTON1DOWN, white_x(0), lower);
    mouse(WM_MOUSEMOVE, white_x(0) + 1, lower);  // the same key: nothing
    mouse(WM_MOUSEMOVE, white_x(1), lower);
    mouse(WM_MOUSEMOVE, slot_x(3), upper);
    mouse(WM_BUTTON1UP, slot_x(3), upper);
    EXPECT_EQ(played(), (Strings{"on 0 24 100", "off 0 24", "on 0 26 100", "off 0 26", "on 0 27 100",
                                 "off 0 27"}));
}

TEST_F(Playing, LeavingTheKeyboardSilencesAtEveryMoveAndComingBackNeedsAnotherKey)
{
    mouse(WM_BUTTON1DOWN, white_x(10), lower);
    mouse(WM_MOUSEMOVE, white_x(10), -5);  // below the window (captured)
    mouse(WM_MOUSEMOVE, white_x(10), kh + 2);  // into the strip
    mouse(WM_MOUSEMOVE, white_x(10), lower);  // back onto the same key
    mouse(WM_MOUSEMOVE, white_x(11), lower);
    mouse(WM_BUTTON1UP, white_x(11), -5);
    // A key that no longer sounds is not silenced again: every note-on has one note-off.
    EXPECT_EQ(played(), (Strings{"on 0 41 100", "off 0 41", "on 0 43 100", "off 0 43"}));
}

TEST_F(Playing, APressInTheStripSoundsNothingUntilTheGlideReachesAnotherKey)
{
    mouse(WM_BUTTON1DOWN, white_x(3), lower);
    mouse(WM_BUTTON1UP, white_x(3), lower);
    played();
    mouse(WM_BUTTON1DOWN, 5, kh + 3);
    EXPECT_TRUE(played().empty());
    mouse(WM_MOUSEMOVE, white_x(3), lower);  // the key last played: nothing
    mouse(WM_MOUSEMOVE, white_x(4), lower);
    mouse(WM_BUTTON1UP, white_x(4), lower);
    EXPECT_EQ(played(), (Strings{"on 0 31 100", "off 0 31"})) << "key 29 sounds no more";
}

TEST_F(Playing, ADoubleClicksSecondPressPlaysLikeAPress)
{
    mouse(WM_BUTTON1DOWN, white_x(7), lower);
    mouse(WM_BUTTON1UP, white_x(7), lower);
    // PM sends the double-click message in place of a second button-down, so a view that ignored
    // it would miss fast repeats.
    mouse(WM_BUTTON1DBLCLK, white_x(7), lower);
    mouse(WM_BUTTON1UP, white_x(7), lower);
    EXPECT_EQ(played(), (Strings{"on 0 36 100", "off 0 36", "on 0 36 100", "off 0 36"}));
}

TEST_F(Playing, SustainHoldsReleasedKeysAndLetsThemGoInAscendingOrder)
{
    // Button 2 is the sustain control. Notes pressed as 33, 28, 40 are let go by key index, as 28,
    // 33, 40, whatever order they were played in.
    mouse(WM_BUTTON2DOWN, 5, lower);
    EXPECT_EQ(WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE), LED_ON);
    for (int n : {5, 2, 9}) {
        mouse(WM_BUTTON1DOWN, white_x(n), lower);
        mouse(WM_BUTTON1UP, white_x(n), lower);
    }
    EXPECT_EQ(played(), (Strings{"on 0 33 100", "on 0 28 100", "on 0 40 100"}));
    mouse(WM_BUTTON2UP, 5, lower);
    EXPECT_EQ(WinQueryWindowUShort(hwndSustainLamp, QWS_LEDSTATE), LED_OFF);
    EXPECT_EQ(played(), (Strings{"off 0 28", "off 0 33", "off 0 40"}));
}

TEST_F(Playing, ReleasingSustainUnderAHeldKeySilencesItOnce)
{
    mouse(WM_BUTTON2DOWN, 5, lower);
    mouse(WM_BUTTON1DOWN, white_x(1), lower);
    mouse(WM_BUTTON2UP, 5, lower);
    mouse(WM_BUTTON1UP, white_x(2), lower);  // released over another key, which never sounded
    EXPECT_EQ(played(), (Strings{"on 0 26 100", "off 0 26"}));
}

TEST_F(Playing, AReleaseAwayFromTheGlidesKeyStillSilencesIt)
{
    mouse(WM_BUTTON1DOWN, white_x(1), lower);
    mouse(WM_BUTTON1UP, slot_x(3), upper);  // no move message came in between
    EXPECT_EQ(played(), (Strings{"on 0 26 100", "off 0 26"}));
}

TEST_F(Playing, ANoteOffGoesOutOnTheChannelOfItsNoteOn)
{
    user_sets(hwndChannelSpin, ID_CHANNEL_SPIN, 3);
    EXPECT_EQ(midiChannel, 3);
    EXPECT_TRUE(played().empty()) << "a channel change sends nothing";
    mouse(WM_BUTTON2DOWN, 5, lower);
    mouse(WM_BUTTON1DOWN, white_x(0), lower);
    mouse(WM_BUTTON1UP, white_x(0), lower);
    // Note 24 is still held here. Its off has to use the channel kept from its note-on; sent on
    // the new channel it would leave the note on channel 2 sounding.
    user_sets(hwndChannelSpin, ID_CHANNEL_SPIN, 10);
    mouse(WM_BUTTON1DOWN, white_x(1), lower);
    mouse(WM_BUTTON1UP, white_x(1), lower);
    mouse(WM_BUTTON2UP, 5, lower);
    EXPECT_EQ(played(), (Strings{"on 2 24 100", "on 9 26 100", "off 2 24", "off 9 26"}));
}

// Each row plays a few gestures and then lets go of both buttons. Whatever the gestures, every
// note-on that left is ended by exactly one note-off on its own channel before the same note
// sounds again, no note-off comes for a note that does not sound, and nothing is left on.
struct GestureCase {
    const char* name;
    const char* steps;  // see Playing::perform
};

void PrintTo(const GestureCase& row, std::ostream* os)
{
    *os << row.name << " (" << row.steps << ")";
}

class Gestures : public Playing, public ::testing::WithParamInterface<GestureCase> {
protected:
    // Steps, blank-separated: "down N" / "up N" / "move N" / "double N": button 1 on white
    // key N (lower zone); "upper N": a move onto key N's slot in the upper zone; "away": a
    // move below the keyboard; "strip": button 1 pressed in the strip; "sus" / "unsus" /
    // "susdouble": button 2; "ch N": the Ch: spin button set to N; "vel N": key velocity N.
    void perform(const std::string& steps)
    {
        std::istringstream in(steps);
        std::string op;
        while (in >> op) {
            if (op == "away") {
                mouse(WM_MOUSEMOVE, white_x(3), -4);
            } else if (op == "strip") {
                mouse(WM_BUTTON1DOWN, 5, kh + 3);
            } else if (op == "sus") {
                mouse(WM_BUTTON2DOWN, 5, lower);
            } else if (op == "susdouble") {
                mouse(WM_BUTTON2DBLCLK, 5, lower);
            } else if (op == "unsus") {
                mouse(WM_BUTTON2UP, 5, lower);
            } else {
                int n = 0;
                in >> n;
                if (op == "down") mouse(WM_BUTTON1DOWN, white_x(n), lower);
                else if (op == "double") mouse(WM_BUTTON1DBLCLK, white_x(n), lower);
                else if (op == "up") mouse(WM_BUTTON1UP, white_x(n), lower);
                else if (op == "move") mouse(WM_MOUSEMOVE, white_x(n), lower);
                else if (op == "upper") mouse(WM_MOUSEMOVE, slot_x(n), upper);
                else if (op == "ch") user_sets(hwndChannelSpin, ID_CHANNEL_SPIN, n);
                else if (op == "vel") keyVelocity = n;
                else ADD_FAILURE() << "unknown step " << op;
            }
        }
    }
};

TEST_P(Gestures, EveryNoteOnHasOneNoteOff)
{
    perform(GetParam().steps);
    mouse(WM_BUTTON1UP, white_x(40), -4);
    mouse(WM_BUTTON2UP, 5, lower);
    std::map<std::pair<int, int>, int> on, offs, ons;
    for (const QueueEntry& e : queued) {
        ASSERT_EQ(e.kind, 4);
        ASSERT_EQ(e.bytes[1] & 0xF0, 0x90);
        const std::pair<int, int> note{e.bytes[1] & 0x0F, e.bytes[2]};
        if (e.bytes[3] != 0) {
            EXPECT_EQ(on[note], 0) << "channel " << note.first << " note " << note.second
                                   << " sounds again before its note-off";
            on[note] = 1;
            ++ons[note];
        } else {
            EXPECT_EQ(on[note], 1) << "channel " << note.first << " note " << note.second
                                   << " silenced while it does not sound";
            on[note] = 0;
            ++offs[note];
        }
    }
    EXPECT_EQ(ons, offs);
    EXPECT_FALSE(ons.empty()) << "the gestures sounded something";
    for (int k = 0; k < KEY_COUNT; ++k)
        EXPECT_EQ(keyTable[k].sounding, 0) << "key " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Playing, Gestures,
    ::testing::Values(
        GestureCase{"PressAndRelease", "down 5 up 5"},
        GestureCase{"Glide", "down 5 move 6 upper 13 move 8 up 8"},
        GestureCase{"GlideOffTheKeyboardAndBack", "down 5 away away move 5 move 6 away up 6"},
        GestureCase{"ReleaseOverAnotherKey", "down 5 up 9"},
        GestureCase{"DoubleClick", "down 5 up 5 double 5 up 5"},
        GestureCase{"PressInTheStripThenGlide", "down 3 up 3 strip move 3 move 4 up 4"},
        GestureCase{"SustainStrikesOneKeyThreeTimes", "sus down 5 up 5 down 5 up 5 down 5 up 5 unsus"},
        GestureCase{"SustainDoubleClick", "sus down 5 up 5 double 5 up 5 unsus"},
        GestureCase{"SustainChannelChangeSameKey", "sus down 0 up 0 ch 2 down 0 up 0 unsus"},
        GestureCase{"SustainGlideBackAfterChannelChange", "sus down 5 move 6 ch 3 move 5 up 5 unsus"},
        GestureCase{"SustainGlideBackAndForth", "sus down 5 move 6 move 5 move 6 away move 5 up 5 unsus"},
        GestureCase{"SustainReleasedUnderAHeldKey", "sus down 5 unsus move 6 up 6"},
        GestureCase{"SustainPressedAgain", "sus down 5 up 5 unsus susdouble down 5 up 5 unsus"},
        GestureCase{"ChannelChangeWhileHeld", "down 5 ch 4 move 6 up 6"},
        GestureCase{"VelocityChangeInAGlide", "down 5 vel 50 move 6 up 6"},
        GestureCase{"VelocityZeroOnASustainedKey", "sus down 5 up 5 vel 0 down 5 up 5 down 6 up 6 vel 90 down 7 unsus"},
        GestureCase{"VelocityZeroGlide", "vel 0 down 5 move 6 vel 80 move 7 up 7"}),
    [](const ::testing::TestParamInfo<GestureCase>& info) { return std::string(info.param.name); });

// Holding button 2, a key struck on one channel and again on another: the first note ends on
// its own channel before the second sounds, and the sustain's release ends the second.
TEST_F(Playing, ASustainedKeyStruckOnAnotherChannelEndsItsFirstNote)
{
    keyVelocity = 127;
    mouse(WM_BUTTON2DOWN, 5, lower);
    mouse(WM_BUTTON1DOWN, 1, lower);
    mouse(WM_BUTTON1UP, 1, lower);
    user_sets(hwndChannelSpin, ID_CHANNEL_SPIN, 2);
    mouse(WM_BUTTON1DOWN, 1, lower);
    mouse(WM_BUTTON2UP, 5, lower);
    mouse(WM_BUTTON1UP, 1, lower);
    EXPECT_EQ(played(), (Strings{"on 0 24 127", "off 0 24", "on 1 24 127", "off 1 24"}));
}

TEST_F(Playing, TheProgramSpinSendsAChangeUnlessTheKeyboardFilterIsSet)
{
    user_sets(hwndProgramSpin, ID_PROGRAM_SPIN, 5);
    EXPECT_EQ(played(), (Strings{"program 0 4"}));
    filterFlags = FILTER_KEYBOARD_PROGRAM;
    user_sets(hwndProgramSpin, ID_PROGRAM_SPIN, 9);
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(midiProgram, 5) << "the value is not read while filtered";
    // Assigning replaces the earlier flag, so this shows that the other filter alone does not hold
    // back the spin button.
    filterFlags = FILTER_PROGRAM_CHANGE;  // the file's program changes only
    user_sets(hwndProgramSpin, ID_PROGRAM_SPIN, 12);
    EXPECT_EQ(played(), (Strings{"program 0 11"}));
    WinSendMsg(client, WM_CONTROL, MPFROM2SHORT(ID_PROGRAM_SPIN, SPBN_UPARROW), MPFROMHWND(hwndProgramSpin));
    EXPECT_TRUE(played().empty()) << "only SPBN_CHANGE counts";
}

// Typing a program number sends its change as the value changes; Enter after it changes
// nothing more and sends nothing more.
TEST_F(Playing, EnterInTheProgFieldSendsNoSecondChange)
{
    QWidget* widget = pm::widget_of(hwndProgramSpin);
    auto* spin = qobject_cast<QSpinBox*>(widget);
    if (!spin)
        spin = widget->findChild<QSpinBox*>();
    ASSERT_NE(spin, nullptr);
    spin->selectAll();
    QTest::keyClicks(spin, "7");
    EXPECT_EQ(played(), (Strings{"program 0 6"}));
    QTest::keyClick(spin, Qt::Key_Return);
    QTest::keyClick(spin, Qt::Key_Enter);
    EXPECT_TRUE(played().empty());
    QTest::keyClick(spin, Qt::Key_Up);
    EXPECT_EQ(played(), (Strings{"program 0 7"})) << "an arrow step is a change";
}

TEST_F(Playing, AllKeysOffSilencesWhatSoundsOnce)
{
    mouse(WM_BUTTON2DOWN, 5, lower);
    mouse(WM_BUTTON1DOWN, white_x(20), lower);
    // Under sustain the glide does not silence the key it leaves, so notes 59 and 60 both sound
    // when AllKeysOff runs. It also clears their sounding state, hence the empty second call.
    mouse(WM_MOUSEMOVE, white_x(21), lower);
    played();
    AllKeysOff();
    EXPECT_EQ(played(), (Strings{"off 0 59", "off 0 60"}));
    AllKeysOff();
    EXPECT_TRUE(played().empty());
    // Ends the press and the sustain that the test began; what these releases queue is not
    // checked.
    mouse(WM_BUTTON1UP, white_x(21), lower);
    mouse(WM_BUTTON2UP, 5, lower);
}

}  // namespace
