// The A-B loop on the program's own window, the song played on the real-time clock into a
// null sink: F5..F8 sent to the client as WM_CHAR and the Practice menu's items set, toggle
// and clear the loop, the strip shows its bars, the menu ticks and greys its items, the loop
// comes back with the file and goes with Forget, a remembered loop beyond the song is
// dropped, the bars of the Loop Bars dialog, and the position going back from B to A while
// the song plays. Every wait is for a state.
#include "playing_window.h"

#include "midi/loop.h"
#include "midi/seek.h"
#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/host.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "ui/file_memory.h"
#include "ui/loop.h"
#include "ui/practice.h"
#include "tests/pm/modal_driver.h"
#include "ui/transport.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

using namespace playing_window;

constexpr int WAIT_MS = 20000;
constexpr uint16_t DIVISION = 120;
// 4/4 for two bars, then 3/4: bars start at 0, 480, 960, 1320, 1680...
constexpr uint32_t METRE_CHANGE_TICK = 960;
constexpr uint32_t QUARTERS = 1200;

class NullSink : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null", 1); }
};
const auto* nullSink = ::testing::AddGlobalTestEnvironment(new NullSink);

std::string MetreSong()
{
    testsupport::smf_track track;
    track.events.push_back({0, {0xFF, 0x58, 0x04, 4, 2, 24, 8}});
    track.events.push_back({METRE_CHANGE_TICK, {0xFF, 0x58, 0x04, 3, 2, 24, 8}});
    for (uint32_t i = 0; i < QUARTERS; ++i) {
        track.events.push_back({i * DIVISION, {0x90, uint8_t(60 + i % 12), 90}});
        track.events.push_back({i * DIVISION + DIVISION / 2, {0x80, uint8_t(60 + i % 12), 0}});
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const auto& a, const auto& b) { return a.tick < b.tick; });
    const std::string path = TestFile("metre.mid");
    testsupport::write_file(path, testsupport::smf_build(0, DIVISION, {track}));
    return path;
}

class Loop : public PlayingWindow {
protected:
    std::string song;
    void SetUp() override
    {
        // A store of the test's own: nothing kept from an earlier run comes back.
        const std::string state = TestFile("loop-state");
        std::filesystem::remove_all(state);
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        ProgramWindow::SetUp();
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 200, 1400, 220, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        QTest::qWait(0);
        song = MetreSong();
        Command(IDM_LOOP_CLEAR);
    }
    void TearDown() override
    {
        Command(IDM_STOP);
        SetLoop({});
        ProgramWindow::TearDown();
    }
    static std::string Text(ULONG id)
    {
        char text[64] = {};
        WinQueryWindowText(WinWindowFromID(hwndClient, id), sizeof text, text);
        return text;
    }
    // A key pressed (or released) on the client, through the window's chain of takers.
    static bool Key(USHORT vkey, USHORT more_flags = 0)
    {
        const USHORT flags = KC_VIRTUALKEY | KC_SCANCODE | more_flags;
        return WinSendMsg(hwndClient, WM_CHAR, MPFROM2SHORT(flags, 1), MPFROM2SHORT(0, vkey)) != 0;
    }
    static bool Press(USHORT vkey) { return Key(vkey) && Key(vkey, KC_KEYUP); }
    static ULONG Attributes(USHORT id, USHORT mask)
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        WinSendMsg(hwndClient, WM_INITMENU, MPFROMSHORT(IDM_PRACTICE), 0);
        return static_cast<ULONG>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE), MPFROMSHORT(mask)));
    }
    static bool Disabled(USHORT id) { return Attributes(id, MIA_DISABLED) != 0; }
    static bool Checked(USHORT id) { return Attributes(id, MIA_CHECKED) != 0; }
    // Played until scanned, then stopped: the bars are known.
    void Scanned()
    {
        OpenChosenFile(song);
        Command(IDM_PLAY);
        ASSERT_TRUE(QTest::qWaitFor([] { return Playing() && SongMap() != nullptr; }, WAIT_MS));
        Command(IDM_STOP);
        ASSERT_EQ(playerActive.load(), 0u);
    }
};

struct key_row {
    const char* name;
    USHORT vkey;    // 0: Right, to the next bar, first
    USHORT flags;
    bool taken;
    uint32_t a, b;
    bool on;
    const char* strip;
};

TEST_F(Loop, KeysSetToggleAndClearTheLoopAndTheStripShowsItsBars)
{
    OpenChosenFile(song);
    EXPECT_TRUE(Disabled(IDM_LOOP_START)) << "no bars before a Play";
    EXPECT_TRUE(Disabled(IDM_LOOP_BARS));
    Scanned();
    EXPECT_FALSE(Disabled(IDM_LOOP_START));
    EXPECT_TRUE(Disabled(IDM_LOOP_ON)) << "no loop to turn on";
    EXPECT_TRUE(Disabled(IDM_LOOP_CLEAR));
    EXPECT_TRUE(Disabled(IDM_LOOP_MARKERS)) << "the file has no loop markers";
    ASSERT_TRUE(Press(VK_HOME));
    const key_row rows[] = {
        {"Right, F5 at bar 2", VK_F5, 0, true, 480, 0, false, "A 2"},
        {"Right, Right, F6 at bar 4", VK_F6, 0, true, 480, 1320, true, "A-B 2-3"},
        {"F7: off", VK_F7, 0, true, 480, 1320, false, "(A-B 2-3)"},
        {"a release does nothing", VK_F7, KC_KEYUP, true, 480, 1320, false, "(A-B 2-3)"},
        {"Shift+F7 is not the loop's", VK_F7, KC_SHIFT, false, 480, 1320, false, "(A-B 2-3)"},
        {"F7: on", VK_F7, 0, true, 480, 1320, true, "A-B 2-3"},
        {"F8: cleared", VK_F8, 0, true, 0, 0, false, ""},
    };
    const int rights[] = {1, 2, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const key_row& row = rows[i];
        SCOPED_TRACE(row.name);
        for (int r = 0; r < rights[i]; ++r)
            ASSERT_TRUE(Press(VK_RIGHT));
        EXPECT_EQ(Key(row.vkey, row.flags), row.taken);
        const loop_range range = LoopRange();
        EXPECT_EQ(range.a_tick, row.a);
        EXPECT_EQ(range.b_tick, row.b);
        EXPECT_EQ(range.on, row.on);
        EXPECT_EQ(Text(ID_POSITION_LOOP), row.strip);
    }

    // The menu's items do the same, and tick Loop A-B while it is on.
    ASSERT_TRUE(Press(VK_HOME));
    Command(IDM_LOOP_END);
    EXPECT_EQ(LoopRange().a_tick, 0u) << "B with no A: from the song's start";
    EXPECT_EQ(LoopRange().b_tick, 0u) << "B at the start is no loop";
    ASSERT_TRUE(Press(VK_RIGHT));
    Command(IDM_LOOP_END);
    EXPECT_EQ(Text(ID_POSITION_LOOP), "A-B 1-1");
    EXPECT_TRUE(Checked(IDM_LOOP_ON));
    EXPECT_FALSE(Disabled(IDM_LOOP_CLEAR));
    Command(IDM_LOOP_ON);
    EXPECT_FALSE(Checked(IDM_LOOP_ON));
    ASSERT_TRUE(Press(VK_RIGHT));
    Command(IDM_LOOP_START);
    EXPECT_EQ(LoopRange().a_tick, 960u);
    EXPECT_EQ(LoopRange().b_tick, 0u) << "an A after B drops B";
    Command(IDM_LOOP_CLEAR);
    EXPECT_EQ(Text(ID_POSITION_LOOP), "");
}

// The loop is kept for the file and comes back with it; Forget clears it; what is kept but
// does not fit the song is no loop.
TEST_F(Loop, KeptForTheFileAndForgotten)
{
    Scanned();
    ASSERT_TRUE(Press(VK_RIGHT));
    ASSERT_TRUE(Key(VK_F5));
    ASSERT_TRUE(Press(VK_RIGHT));
    ASSERT_TRUE(Key(VK_F6));
    const std::string hash = OpenFileHash();
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(FileMemoryGet(hash, MEMORY_LOOP_A), "480");
    EXPECT_EQ(FileMemoryGet(hash, MEMORY_LOOP_B), "960");
    EXPECT_EQ(FileMemoryGet(hash, MEMORY_LOOP_ON), "1");

    SetLoop({});
    OpenChosenFile(song);
    EXPECT_EQ(LoopRange().a_tick, 480u);
    EXPECT_EQ(LoopRange().b_tick, 960u);
    EXPECT_TRUE(LoopRange().on);
    ASSERT_TRUE(Key(VK_F7));
    OpenChosenFile(song);
    EXPECT_FALSE(LoopRange().on) << "off is kept too";
    EXPECT_EQ(LoopRange().b_tick, 960u);

    Command(IDM_FORGET_FILE_SETTINGS);
    EXPECT_FALSE(LoopRange().usable());
    EXPECT_EQ(FileMemoryGet(hash, MEMORY_LOOP_A), "");
    OpenChosenFile(song);
    EXPECT_FALSE(LoopRange().usable()) << "nothing kept after Forget";

    struct row {
        const char* name;
        const char *a, *b;
    } rows[] = {{"B beyond the song", "480", "99999999"}, {"not numbers", "x", "960"}, {"B before A", "960", "480"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        FileMemorySet(hash, MEMORY_LOOP_A, r.a);
        FileMemorySet(hash, MEMORY_LOOP_B, r.b);
        FileMemorySet(hash, MEMORY_LOOP_ON, "1");
        OpenChosenFile(song);
        Command(IDM_PLAY);
        ASSERT_TRUE(QTest::qWaitFor([] { return Playing() && SongMap() != nullptr; }, WAIT_MS));
        EXPECT_FALSE(LoopRange().active());
        Command(IDM_STOP);
    }
}

// Bars as the dialog takes them: both played, the last to B at the next bar's start.
TEST_F(Loop, TheDialogsBarsAcrossTheMetreChange)
{
    Scanned();
    const midi::song_map& map = *SongMap();
    struct row {
        const char* name;
        int64_t from, to;
        uint32_t a, b;
    } rows[] = {
        {"one bar", 1, 1, 0, 480},
        {"bars 2 and 3", 2, 3, 480, 1320},
        {"a 3/4 bar", 4, 4, 1320, 1680},
        {"to the last bar: the song's end", 5, 99999, 1680, map.length_ticks},
        {"to before from: one bar", 4, 2, 1320, 1680},
        {"from bar 0: the first", 0, 1, 0, 480},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const loop_range range = LoopFromBars(map, r.from, r.to);
        EXPECT_EQ(range.a_tick, r.a);
        EXPECT_EQ(range.b_tick, r.b);
        EXPECT_TRUE(range.on);
        uint32_t from = 0, to = 0;
        LoopBars(map, range, from, to);
        EXPECT_EQ(from, uint32_t(std::max<int64_t>(1, r.from)));
    }
}

LONG SpinValue(HWND dlg, ULONG id)
{
    LONG value = 0;
    WinSendDlgItemMsg(dlg, id, SPBM_QUERYVALUE, MPFROMP(&value), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
    return value;
}

// The dialog from its template: it opens on the loop's bars, Ok sets the bars chosen, Cancel
// leaves the loop.
TEST_F(Loop, TheDialogOpensOnTheLoopsBarsAndOkSetsThem)
{
    Scanned();
    SetLoop({480, 1320, false});
    LONG from = 0, to = 0;
    when_modal([&](QWidget* modal) {
        const HWND dlg = pm::window_of(modal);
        from = SpinValue(dlg, IDC_LOOP_FROM);
        to = SpinValue(dlg, IDC_LOOP_TO);
        WinSendDlgItemMsg(dlg, IDC_LOOP_FROM, SPBM_SETCURRENTVALUE, MPFROMLONG(4), 0);
        WinSendDlgItemMsg(dlg, IDC_LOOP_TO, SPBM_SETCURRENTVALUE, MPFROMLONG(4), 0);
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_OK), 0);
    });
    Command(IDM_LOOP_BARS);
    EXPECT_EQ(from, 2);
    EXPECT_EQ(to, 3) << "bar 3 is the last played";
    EXPECT_EQ(LoopRange().a_tick, 1320u);
    EXPECT_EQ(LoopRange().b_tick, 1680u);
    EXPECT_TRUE(LoopRange().on);
    EXPECT_EQ(Text(ID_POSITION_LOOP), "A-B 4-4");

    when_modal([&](QWidget* modal) {
        const HWND dlg = pm::window_of(modal);
        WinSendDlgItemMsg(dlg, IDC_LOOP_FROM, SPBM_SETCURRENTVALUE, MPFROMLONG(1), 0);
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), 0);
    });
    Command(IDM_LOOP_BARS);
    EXPECT_EQ(LoopRange().a_tick, 1320u) << "Cancel changes nothing";
}

// While the song plays the position goes back from B to A, pass after pass, in one run, and
// across a Stop and Continue.
TEST_F(Loop, ThePositionGoesBackFromBToAWhilePlaying)
{
    Scanned();
    SetLoop({240, 720, true});
    Command(IDM_CONTINUE);
    ASSERT_TRUE(QTest::qWaitFor(Playing, WAIT_MS));
    const TID run = playerTid;
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() >= 600; }, WAIT_MS)) << PositionTick();
        EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() < 480; }, WAIT_MS)) << PositionTick();
        EXPECT_GE(PositionTick(), 240u);
    }
    EXPECT_EQ(playerTid, run) << "no new run";
    EXPECT_TRUE(Playing());

    // Stop and Continue inside the loop: it goes on looping, and the position with it.
    EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() >= 600; }, WAIT_MS)) << PositionTick();
    Command(IDM_STOP);
    const uint32_t stopped = PositionTick();
    EXPECT_GE(stopped, 240u) << "within the loop";
    EXPECT_LT(stopped, 720u) << "within the loop";
    Command(IDM_CONTINUE);
    ASSERT_TRUE(QTest::qWaitFor(Playing, WAIT_MS));
    EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() < 480; }, WAIT_MS)) << PositionTick();
    EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() >= 600; }, WAIT_MS)) << PositionTick();
    EXPECT_TRUE(QTest::qWaitFor([] { return PositionTick() < 480; }, WAIT_MS)) << PositionTick();
}

}  // namespace
