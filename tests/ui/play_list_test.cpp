// The play list on the program's own window: files given together play one after the other
// (the next opens and plays when a song ends by itself, and playback stops after the last),
// Next and Previous move along the list, a folder gives its MIDI files in name order, and a
// single file opened makes a list of one again. The device runs on its real clock, so a
// short song takes half a second and a long one is still playing whenever the test looks.
#include "playing_window.h"

#include "platform/pm/menus.h"
#include "ui/led.h"
#include "ui/play_list.h"
#include "ui/recent_files.h"

#include <filesystem>

namespace {

using namespace playing_window;

class NullSinkOnRealClock : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null,clock=real", 1); }
};
const auto* realClock = ::testing::AddGlobalTestEnvironment(new NullSinkOnRealClock);

std::string Title()
{
    char title[512] = "";
    WinQueryWindowText(hwndFrame, sizeof title, title);
    return title;
}

class PlayList : public PlayingWindow {
protected:
    void SetUp() override
    {
        InstallWindowMessageBoxes();
        PlayingWindow::SetUp();
        dir = TestFile("list-" + std::to_string(++count) + "/");
        std::filesystem::create_directories(dir);
    }
    // Half a second: one note of a quarter at 120 quarters a minute.
    std::string ShortSong(const std::string& name) const
    {
        using testsupport::smf_event;
        const testsupport::smf_track track{{smf_event{0, {0x90, 60, 64}}, smf_event{96, {0x80, 60, 0}}}};
        testsupport::write_file(dir + name, testsupport::smf_build(0, 96, {track}));
        return dir + name;
    }
    static bool Enabled(USHORT id)
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        WinSendMsg(hwndClient, WM_INITMENU, MPFROMSHORT(IDM_FILE), MPFROMHWND(menu));
        const auto attr = reinterpret_cast<uintptr_t>(
            WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE), MPFROMSHORT(MIA_DISABLED)));
        return (attr & MIA_DISABLED) == 0;
    }
    static bool Stopped() { return playerActive.load() == 0; }
    // Returns once the window has taken every message posted to it before the call: a mark
    // posted now to a window of the test's own comes after them.
    static void TakePosted()
    {
        static bool marked = false;
        static const HWND mark = [] {
            WinRegisterClass(NULLHANDLE, "PlayListMark", [](HWND, ULONG msg, MPARAM, MPARAM) -> MRESULT {
                if (msg == WM_USER)
                    marked = true;
                return 0;
            }, 0, 0);
            return WinCreateWindow(HWND_OBJECT, "PlayListMark", "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0,
                                   nullptr, nullptr);
        }();
        marked = false;
        WinPostMsg(mark, WM_USER, 0, 0);
        EXPECT_TRUE(QTest::qWaitFor([] { return marked; }, 10000));
    }

    std::string dir;
    static inline int count = 0;
};

TEST_F(PlayList, FilesGivenTogetherPlayOneAfterTheOtherAndStopAfterTheLast)
{
    const std::string a = ShortSong("a.mid"), b = ShortSong("b.mid"), c = ShortSong("c.mid");
    OpenGivenFiles({a, b, c});
    EXPECT_EQ(Title(), "Tarnelio - a.mid");
    EXPECT_FALSE(Playing()) << "the list opens its first file as Open does, without playing";
    EXPECT_EQ(PlayListFiles(), (std::vector<std::string>{a, b, c}));

    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor([] { return PlayListCurrent() == 2 && Stopped() && songFinished.load() != 0; },
                                30000))
        << Title();
    EXPECT_EQ(Title(), "Tarnelio - c.mid");
    const std::vector<std::string> recent = LoadRecentFiles();
    ASSERT_GE(recent.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(recent.begin(), recent.begin() + 3), (std::vector<std::string>{c, b, a}))
        << "each file of the list was opened in turn";
    // Nothing follows the last: once the window has heard of its end, playback stays stopped.
    ASSERT_TRUE(QTest::qWaitFor([] { return WinQueryWindowUShort(hwndPlayLamp, QWS_LEDSTATE) == LED_OFF; }, 10000));
    TakePosted();
    EXPECT_TRUE(Stopped());
    EXPECT_EQ(Title(), "Tarnelio - c.mid");
}

TEST_F(PlayList, StopEndsTheListsPlaying)
{
    const std::string song = LongSong();
    const std::string after = ShortSong("after.mid");
    OpenGivenFiles({song, after});
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    Command(IDM_STOP);
    // The stopped run's end comes back to the window as every run's does.
    TakePosted();
    EXPECT_EQ(Title(), "Tarnelio - long.mid") << "a stopped song hands over to no next";
    EXPECT_EQ(PlayListCurrent(), 0u);
}

TEST_F(PlayList, NextAndPreviousMoveAlongTheListAndPlayOnlyWhenPlaying)
{
    const std::string a = ShortSong("a.mid"), b = LongSong(), c = dir + "c.mid";
    std::filesystem::copy_file(b, c, std::filesystem::copy_options::overwrite_existing);
    OpenGivenFiles({a, b, c});
    EXPECT_TRUE(Enabled(IDM_NEXT));
    EXPECT_FALSE(Enabled(IDM_PREVIOUS)) << "at the first file";

    Command(IDM_NEXT);
    EXPECT_EQ(Title(), "Tarnelio - long.mid");
    EXPECT_FALSE(Playing()) << "stopped, Next only opens";
    EXPECT_TRUE(Enabled(IDM_PREVIOUS));

    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    Command(IDM_NEXT);
    EXPECT_EQ(Title(), "Tarnelio - c.mid");
    EXPECT_TRUE(QTest::qWaitFor(Playing, 30000)) << "while playing, Next plays the next file";
    EXPECT_FALSE(Enabled(IDM_NEXT)) << "at the last file";
    Command(IDM_STOP);

    Command(IDM_PREVIOUS);
    EXPECT_EQ(Title(), "Tarnelio - long.mid");
    Command(IDM_PREVIOUS);
    EXPECT_EQ(Title(), "Tarnelio - a.mid");
    Command(IDM_PREVIOUS);
    EXPECT_EQ(Title(), "Tarnelio - a.mid") << "nothing before the first";
    EXPECT_EQ(PlayListCurrent(), 0u);
}

TEST_F(PlayList, ASingleFileOpenedMakesAListOfOne)
{
    const std::string a = ShortSong("a.mid"), b = ShortSong("b.mid"), alone = ShortSong("alone.mid");
    OpenGivenFiles({a, b});
    EXPECT_TRUE(Enabled(IDM_NEXT));
    OpenChosenFile(alone);
    EXPECT_EQ(PlayListFiles(), std::vector<std::string>{alone});
    EXPECT_FALSE(Enabled(IDM_NEXT));
    EXPECT_FALSE(Enabled(IDM_PREVIOUS));
}

TEST_F(PlayList, AFolderGivesItsMidiFilesInNameOrder)
{
    const std::string folder = dir + "songs";
    std::filesystem::create_directories(folder + "/inner.mid");
    for (const char* name : {"z.mid", "B.KAR", "a.midi", "c.rmi"})
        ShortSong(std::string("songs/") + name);
    testsupport::write_file(folder + "/notes.txt", {'x'});
    const std::string loose = ShortSong("loose.mid");
    std::filesystem::create_directories(dir + "empty");

    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> list;
    };
    const Case rows[] = {
        {"a folder", {folder}, {folder + "/B.KAR", folder + "/a.midi", folder + "/c.rmi", folder + "/z.mid"}},
        {"a file and a folder", {loose, folder},
         {loose, folder + "/B.KAR", folder + "/a.midi", folder + "/c.rmi", folder + "/z.mid"}},
        {"a folder without MIDI files stays, to be refused when opened", {dir + "empty", loose},
         {dir + "empty", loose}},
        {"files as given, whatever their names", {dir + "x.txt", loose}, {dir + "x.txt", loose}},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ExpandPlayList(row.given), row.list);
    }

    OpenGivenFiles({folder});
    EXPECT_EQ(Title(), "Tarnelio - B.KAR");
    EXPECT_EQ(PlayListFiles().size(), 4u);
}

}  // namespace
