// The lyrics window of the program's own frame: Options > Lyrics shows it with the open
// file's words, the sung part of the line marked after ShowLyricsAt; it comes back where
// it was left (and at its default place when the stored one is bad), goes full screen and
// back, and reads the words again in the encoding chosen in its menu.
#include "program_window.h"

#include "midi/playback_state.h"
#include "platform/pm/full_screen.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "tests/support/smf_file.h"
#include "ui/lyrics_window.h"
#include "ui/main_window.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

using program_window::ProgramWindow;
using testsupport::smf_event;

constexpr int WAIT_MS = 20000;
// The window's colours.
constexpr QRgb SUNG = 0xFFB020;
constexpr QRgb UNSUNG = 0xFFFFFF;
constexpr QRgb NEXT_LINE = 0x9090A0;

smf_event text(uint32_t tick, const std::string& words)
{
    smf_event e{tick, std::vector<uint8_t>(3 + words.size())};
    e.bytes[0] = 0xFF;
    e.bytes[1] = 0x01;
    std::copy(words.begin(), words.end(), e.bytes.begin() + 3);
    return e;
}

// Pixels of one colour in the upper or lower half of the client.
struct Extent {
    int count = 0;
    int left = INT_MAX;
    int right = -1;
};

Extent Find(QRgb colour, bool upper)
{
    Extent e;
    const QImage* image = pm::backing_image(LyricsClient());
    if (image == nullptr)
        return e;
    const int half = image->height() / 2;
    for (int y = upper ? 0 : half; y < (upper ? half : image->height()); ++y)
        for (int x = 0; x < image->width(); ++x)
            if ((image->pixel(x, y) & 0xFFFFFF) == colour) {
                ++e.count;
                e.left = std::min(e.left, x);
                e.right = std::max(e.right, x);
            }
    return e;
}

Extent Union(const Extent& a, const Extent& b)
{
    return {a.count + b.count, std::min(a.left, b.left), std::max(a.right, b.right)};
}

Placement FramePlacement()
{
    RECTL rect{};
    WinQueryWindowRect(LyricsFrame(), &rect);
    POINTL corner{0, 0};
    WinMapWindowPoints(LyricsFrame(), HWND_DESKTOP, &corner, 1);
    return {corner.x, corner.y, rect.xRight, rect.yTop};
}

bool Same(const Placement& a, const Placement& b)
{
    return a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy;
}

std::string Show(const Placement& p)
{
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.cx) + " x " +
           std::to_string(p.cy) + ")";
}

std::string Title()
{
    char title[256] = {};
    WinQueryWindowText(LyricsFrame(), sizeof title, title);
    return title;
}

bool Checked(HWND frame, USHORT id)
{
    const HWND menu = WinWindowFromID(frame, FID_MENU);
    return (static_cast<ULONG>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE), MPFROMSHORT(MIA_CHECKED))) &
            MIA_CHECKED) != 0;
}

void Key(USHORT vkey)
{
    WinSendMsg(LyricsClient(), WM_CHAR, MPFROM2SHORT(KC_VIRTUALKEY, 0), MPFROM2SHORT(0, vkey));
}

std::string chosenEncoding;

class LyricsWindow : public ProgramWindow {
protected:
    void SetUp() override
    {
        ProgramWindow::SetUp();
        chosenEncoding = "(none)";
        SetLyricsEncodingHook([](const std::string& encoding) { chosenEncoding = encoding; });
    }
    void TearDown() override
    {
        DestroyLyricsWindow();
        LoadLyrics(nullptr);
        SetLyricsEncodingHook(nullptr);
        ProgramWindow::TearDown();
    }

    // A Karaoke file: two lines at 96 ticks a syllable, the title in Windows-1252.
    static std::string KaraokeSong()
    {
        const std::string path = std::string(std::getenv("TEST_TMPDIR")) + "/song.kar";
        const std::vector<testsupport::smf_track> tracks = {
            {{text(0, "@KMIDI KARAOKE FILE"), text(0, "@TCaf\xE9 cr\xE8me"), text(96, "\\One "),
              text(192, "two "), text(288, "three"), text(384, "/Four "), text(480, "five")}},
            {{smf_event{96, {0x90, 60, 100}}, smf_event{576, {0x80, 60, 0}}}}};
        testsupport::write_file(path, testsupport::smf_build(1, 96, tracks));
        return path;
    }

    static void ShowWindow()
    {
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_LYRICS), MPFROMSHORT(CMDSRC_MENU));
        ASSERT_NE(LyricsFrame(), NULLHANDLE);
        ASSERT_TRUE(QTest::qWaitFor([] { return WinIsWindowVisible(LyricsFrame()) != FALSE; }, WAIT_MS));
    }

    static void Store(const Placement& p)
    {
        WinSetWindowPos(LyricsFrame(), NULLHANDLE, p.x, p.y, p.cx, p.cy, SWP_MOVE | SWP_SIZE);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                Placement stored{};
                return QueryPlacement(KEY_LYRICS_WINDOW, stored) && Same(stored, p);
            },
            WAIT_MS));
    }

    static bool StoredFull()
    {
        int32_t value = -1;
        ULONG size = sizeof value;
        return PrfQueryProfileData(hini, PROFILE_APP, KEY_LYRICS_FULL, &value, &size) && value == 1;
    }

    static bool FillsTheScreen()
    {
        RECTL screen{};
        WinQueryWindowRect(HWND_DESKTOP, &screen);
        const Placement p = FramePlacement();
        return p.x == 0 && p.y == 0 && p.cx == screen.xRight && p.cy == screen.yTop;
    }
};

TEST_F(LyricsWindow, ShowsTheLineBeingSungWithItsSungPartMarkedAndTheNextLineBelow)
{
    OpenChosenFile(KaraokeSong());
    ShowWindow();
    EXPECT_TRUE(Checked(hwndFrame, IDM_LYRICS));

    // Before the first syllable: the first line unsung, the second below it.
    ShowLyricsAt(0);
    ASSERT_TRUE(QTest::qWaitFor([] { return Find(UNSUNG, true).count > 0 && Find(NEXT_LINE, false).count > 0; },
                                WAIT_MS));
    EXPECT_EQ(Find(SUNG, true).count + Find(SUNG, false).count, 0);
    const Extent first = Find(UNSUNG, true);
    const Extent second = Find(NEXT_LINE, false);

    // "One two " sung, "three" not: the sung colour on the left, up to where the rest begins.
    ShowLyricsAt(200);
    ASSERT_TRUE(QTest::qWaitFor([] { return Find(SUNG, true).count > 0; }, WAIT_MS));
    const Extent sung = Find(SUNG, true);
    const Extent rest = Find(UNSUNG, true);
    EXPECT_EQ(sung.left, first.left);
    EXPECT_EQ(rest.right, first.right);
    EXPECT_LT(sung.right, rest.left);
    EXPECT_GT(sung.right - sung.left, rest.right - rest.left) << "two words of three are sung";
    EXPECT_EQ(Find(SUNG, false).count, 0);

    // The second line's first syllable: it moves up, and nothing follows it.
    ShowLyricsAt(384);
    ASSERT_TRUE(QTest::qWaitFor([] { return Find(NEXT_LINE, false).count == 0; }, WAIT_MS));
    const Extent moved = Union(Find(SUNG, true), Find(UNSUNG, true));
    EXPECT_EQ(moved.left, second.left);
    EXPECT_EQ(moved.right, second.right);
    EXPECT_GT(Find(SUNG, true).count, 0);

    // After the song: the last line wholly sung.
    ShowLyricsAt(100000);
    ASSERT_TRUE(QTest::qWaitFor([] { return Find(UNSUNG, true).count == 0; }, WAIT_MS));
    EXPECT_GT(Find(SUNG, true).count, 0);

    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_LYRICS), MPFROMSHORT(CMDSRC_MENU));
    EXPECT_FALSE(WinIsWindowVisible(LyricsFrame()));
    EXPECT_FALSE(Checked(hwndFrame, IDM_LYRICS));
}

// The item follows Show Notes in the Options menu, and F1 on it shows its panel.
TEST_F(LyricsWindow, TheMenuItemHasItsPlaceAndItsHelp)
{
    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    QMenu* options = bar->actions().value(1)->menu();
    ASSERT_NE(options, nullptr);
    const QList<QAction*> items = options->actions();
    const auto notes = std::find_if(items.begin(), items.end(), [](QAction* a) { return a->text() == "Show &Notes"; });
    ASSERT_NE(notes, items.end());
    const auto lyrics = std::find_if(items.begin(), items.end(), [](QAction* a) { return a->text() == "&Lyrics"; });
    ASSERT_NE(lyrics, items.end());
    EXPECT_GT(lyrics - items.begin(), notes - items.begin());

    options->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return options->isVisible(); }, 5000));
    options->setActiveAction(*lyrics);
    QTest::keyClick(options, Qt::Key_F1);
    EXPECT_TRUE(shows_panel(1332));
    options->hide();
    hide_help();
}

TEST_F(LyricsWindow, ClosingTheWindowOnlyHidesIt)
{
    ShowWindow();
    WinSendMsg(LyricsFrame(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(WinIsWindowVisible(LyricsFrame()));
    EXPECT_FALSE(Checked(hwndFrame, IDM_LYRICS));
    // The program goes on: the loop reaches a message posted after the close, no WM_QUIT.
    constexpr ULONG MARK = WM_USER + 35;
    WinPostMsg(NULLHANDLE, MARK, 0, 0);
    QMSG qmsg{};
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0) && qmsg.msg != MARK)
        WinDispatchMsg(hab, &qmsg);
    EXPECT_EQ(qmsg.msg, MARK);
}

TEST_F(LyricsWindow, ComesBackWhereItWasLeftAndAtItsDefaultPlaceAfterABadPlacement)
{
    ShowWindow();
    const Placement left{120, 140, 500, 220};
    Store(left);
    DestroyLyricsWindow();
    ShowWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Same(FramePlacement(), left); }, WAIT_MS)) << Show(FramePlacement());

    const BYTE bad[3] = {1, 2, 3};
    PrfWriteProfileData(hini, PROFILE_APP, KEY_LYRICS_WINDOW, bad, sizeof bad);
    DestroyLyricsWindow();
    ShowWindow();
    RECTL screen{};
    WinQueryWindowRect(HWND_DESKTOP, &screen);
    const Placement fallback{LONG(screen.xRight * 0.2), LONG(screen.yTop * 0.65), LONG(screen.xRight * 0.6),
                             LONG(screen.yTop * 0.25)};
    EXPECT_TRUE(QTest::qWaitFor([&] { return Same(FramePlacement(), fallback); }, WAIT_MS))
        << Show(FramePlacement()) << " for " << Show(fallback);
}

TEST_F(LyricsWindow, GoesFullScreenAndBackKeepingItsPlacement)
{
    ShowWindow();
    const Placement left{100, 200, 520, 200};
    Store(left);

    Key(VK_F11);
    EXPECT_TRUE(pm::is_full_screen(LyricsFrame()));
    EXPECT_TRUE(StoredFull());
    EXPECT_TRUE(QTest::qWaitFor(FillsTheScreen, WAIT_MS)) << Show(FramePlacement());
    Placement stored{};
    EXPECT_TRUE(QueryPlacement(KEY_LYRICS_WINDOW, stored) && Same(stored, left)) << Show(stored);

    Key(VK_ESC);
    EXPECT_FALSE(pm::is_full_screen(LyricsFrame()));
    EXPECT_FALSE(StoredFull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return Same(FramePlacement(), left); }, WAIT_MS)) << Show(FramePlacement());
    Key(VK_ESC);
    EXPECT_FALSE(pm::is_full_screen(LyricsFrame())) << "Escape only leaves full screen";

    // A double click, and the next showing comes back full screen.
    WinSendMsg(LyricsClient(), WM_BUTTON1DBLCLK, MPFROM2SHORT(10, 10), 0);
    EXPECT_TRUE(pm::is_full_screen(LyricsFrame()));
    DestroyLyricsWindow();
    ShowWindow();
    EXPECT_TRUE(pm::is_full_screen(LyricsFrame()));
    EXPECT_TRUE(QTest::qWaitFor(FillsTheScreen, WAIT_MS)) << Show(FramePlacement());

    // A value that is not 1 or 0 reads as not full screen.
    const int32_t bad = 7;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_LYRICS_FULL, &bad, sizeof bad);
    DestroyLyricsWindow();
    ShowWindow();
    EXPECT_FALSE(pm::is_full_screen(LyricsFrame()));
}

TEST_F(LyricsWindow, ReadsTheWordsAgainInTheEncodingChosenInItsMenu)
{
    OpenChosenFile(KaraokeSong());
    ShowWindow();
    EXPECT_TRUE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST));

    WinSendMsg(LyricsClient(), WM_COMMAND, MPFROMSHORT(IDM_LYRICS_ENCODING_FIRST + 2), MPFROMSHORT(CMDSRC_MENU));
    EXPECT_EQ(chosenEncoding, "WINDOWS-1252");
    EXPECT_EQ(LyricsEncodingOverride(), "WINDOWS-1252");
    EXPECT_EQ(Title(), "Lyrics - Caf\xC3\xA9 cr\xC3\xA8me");
    EXPECT_TRUE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST + 2));
    EXPECT_FALSE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST));

    // Bytes that are no UTF-8 show as U+FFFD; the text goes on after them.
    SetLyricsEncodingOverride("UTF-8");
    EXPECT_EQ(Title(), "Lyrics - Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme");
    EXPECT_TRUE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST + 1));
    EXPECT_EQ(chosenEncoding, "WINDOWS-1252") << "the hook hears of the menu's choices only";

    // Another file starts from the detected encoding.
    OpenChosenFile(KaraokeSong());
    EXPECT_EQ(LyricsEncodingOverride(), "");
    EXPECT_TRUE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST));
}

// Ctrl+P, Ctrl+S and Ctrl+C in it play, stop and continue the song, as in the main window.
TEST_F(LyricsWindow, PlaysAndStopsTheSongWithTheMainWindowsKeys)
{
    OpenChosenFile(KaraokeSong());
    ShowWindow();
    // The command goes on to the main window as a posted message: the loop delivers it.
    const auto command = [](USHORT id) {
        WinSendMsg(LyricsClient(), WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_ACCELERATOR, 0));
        constexpr ULONG MARK = WM_USER + 36;
        WinPostMsg(NULLHANDLE, MARK, 0, 0);
        QMSG qmsg{};
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0) && qmsg.msg != MARK)
            WinDispatchMsg(hab, &qmsg);
    };
    command(IDM_PLAY);
    EXPECT_NE(playerTid, 0u);
    command(IDM_STOP);
    EXPECT_EQ(playerTid, 0u);
    EXPECT_EQ(playerActive.load(), 0u);
}

// The window's own hook keeps the choice with the file's settings: the same file opened again
// reads in it, and forgetting the file's settings forgets it too.
TEST_F(LyricsWindow, TheEncodingChosenForAFileComesBackWithIt)
{
    SetLyricsEncodingHook(RememberLyricsEncoding);
    const std::string song = KaraokeSong();
    OpenChosenFile(song);
    ShowWindow();
    WinSendMsg(LyricsClient(), WM_COMMAND, MPFROMSHORT(IDM_LYRICS_ENCODING_FIRST + 2), MPFROMSHORT(CMDSRC_MENU));
    OpenChosenFile(song);
    EXPECT_EQ(LyricsEncodingOverride(), "WINDOWS-1252");
    EXPECT_TRUE(Checked(LyricsFrame(), IDM_LYRICS_ENCODING_FIRST + 2));
    EXPECT_EQ(Title(), "Lyrics - Caf\xC3\xA9 cr\xC3\xA8me");

    WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_FORGET_FILE_SETTINGS), MPFROMSHORT(CMDSRC_MENU));
    EXPECT_EQ(LyricsEncodingOverride(), "");
    OpenChosenFile(song);
    EXPECT_EQ(LyricsEncodingOverride(), "");
}

}  // namespace
