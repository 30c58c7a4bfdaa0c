// Note names: the names themselves, the Note Names item and its setting, and the names on
// the C keys of the program's own window, read back from its pixels at the sizes a user
// gives the window and on a lit key.
#include "playing_window.h"

#include "platform/pm/menus.h"
#include "ui/note_lights.h"
#include "ui/note_names.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <string>

namespace {

using playing_window::PlayingWindow;

TEST(NoteName, NamesEachMidiNoteWithItsOctave)
{
    struct row {
        int note;
        const char* name;
    };
    const row rows[] = {{60, "C4"}, {61, "C#4"}, {69, "A4"},  {70, "A#4"}, {71, "B4"}, {72, "C5"},
                        {24, "C1"}, {108, "C8"}, {0, "C-1"}, {11, "B-1"}, {12, "C0"}, {127, "G9"}};
    for (const row& r : rows)
        EXPECT_EQ(NoteName(r.note), r.name) << r.note;
    EXPECT_EQ(NoteName(-1), "");
    EXPECT_EQ(NoteName(128), "");
}

class NoteNames : public PlayingWindow {
protected:
    // The focus mark is the piano's while it has the focus: elsewhere, it leaves the keys.
    void SetUp() override
    {
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        PlayingWindow::SetUp();
        WinSetFocus(HWND_DESKTOP, hwndChannelSpin);
        WinSendMsg(hwndClient, WM_SETFOCUS, MPFROMHWND(hwndChannelSpin), MPFROMSHORT(FALSE));
    }
    void TearDown() override
    {
        AllKeysOff();
        PlayingWindow::TearDown();
    }

    static QAction* Item()
    {
        auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
        QMenu* options = bar ? bar->actions().value(1)->menu() : nullptr;
        return options ? options->actions().value(4) : nullptr;
    }
    static bool Checked()
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        return (static_cast<ULONG>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(IDM_NOTE_NAMES, TRUE),
                                              MPFROMSHORT(MIA_CHECKED))) &
                MIA_CHECKED) != 0;
    }

    static void SizeClient(LONG cx, LONG cy)
    {
        RECTL frame{}, client{};
        WinQueryWindowRect(hwndFrame, &frame);
        WinQueryWindowRect(hwndClient, &client);
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 0, frame.xRight - client.xRight + cx, frame.yTop - client.yTop + cy,
                        SWP_SIZE);
        WinQueryWindowRect(hwndClient, &client);
        ASSERT_EQ(client.xRight, cx);
        ASSERT_EQ(client.yTop, cy);
    }
    static void Repaint()
    {
        WinInvalidateRect(hwndClient, nullptr, FALSE);
        WinSendMsg(hwndClient, WM_PAINT, 0, 0);
    }
    static QRgb Pixel(LONG x, LONG y)
    {
        const QImage* image = pm::backing_image(hwndClient);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }
    // What the lower part of C key k shows apart from its face and outline: the pixels of
    // its name, and where they lie.
    struct ink {
        int count = 0;
        int light = 0;  // of them, light ones (a name on a dark key)
        LONG left = 1 << 30, right = -1, bottom = 1 << 30, top = -1;
    };
    static ink InkOn(int k, QRgb face)
    {
        RECTL client{};
        WinQueryWindowRect(hwndClient, &client);
        const RECTL key = KeyRect(k);
        ink found;
        const LONG top = static_cast<LONG>(KeyboardHeight() * BLACK_KEY_BOTTOM);
        // The key's neighbour in the window: the last C's name may reach over it.
        const LONG from = k == KEY_COUNT - 1 ? key.xLeft - static_cast<LONG>(keyUnit) : key.xLeft;
        for (LONG y = 0; y < top; ++y) {
            for (LONG x = std::max<LONG>(0, from); x < std::min(key.xRight, client.xRight); ++x) {
                const QRgb p = Pixel(x, y);
                if (p == face || p == 0xCCCCCC)
                    continue;
                ++found.count;
                if (qGray(p) > 128)
                    ++found.light;
                found.left = std::min(found.left, x);
                found.right = std::max(found.right, x);
                found.bottom = std::min(found.bottom, y);
                found.top = std::max(found.top, y);
            }
        }
        return found;
    }
};

TEST_F(NoteNames, TheItemFollowsShowNotesUntickedAndItsChoiceIsKept)
{
    QAction* item = Item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text().toStdString(), "Note N&ames");
    EXPECT_FALSE(item->isChecked());
    EXPECT_FALSE(showNoteNames);
    Command(IDM_NOTE_NAMES);
    EXPECT_TRUE(showNoteNames);
    EXPECT_TRUE(Checked());
    int32_t stored = -1;
    ULONG size = sizeof stored;
    ASSERT_TRUE(PrfQueryProfileData(hini, "Tarnelio", "NoteNames", &stored, &size));
    EXPECT_EQ(stored, 1);
    Command(IDM_NOTE_NAMES);
    EXPECT_FALSE(showNoteNames);
    EXPECT_FALSE(Checked());
    ASSERT_TRUE(PrfQueryProfileData(hini, "Tarnelio", "NoteNames", &stored, &size));
    EXPECT_EQ(stored, 0);
}

// The setting as the window finds it at its start: only a stored 1 shows the names.
TEST_F(NoteNames, TheStoredSettingIsReadAtTheStartAndABadOneIsOff)
{
    struct row {
        const char* what;
        int32_t value;
        ULONG size;
        bool shown;
    };
    const row rows[] = {{"on", 1, 4, true}, {"off", 0, 4, false}, {"out of range", 7, 4, false},
                        {"of another size", 1, 2, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        WinDestroyWindow(hwndFrame);
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        PrfWriteProfileData(hini, "Tarnelio", "NoteNames", &r.value, r.size);
        ASSERT_NE(CreateMainFrame(), NULLHANDLE);
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 200, 800, 220, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        EXPECT_EQ(showNoteNames, r.shown);
        EXPECT_EQ(Checked(), r.shown);
    }
}

// At every size a user gives the window, each C shows its name inside its key's lower part,
// and nothing else shows there; where the keys are too small to read a name, none shows.
TEST_F(NoteNames, EachCShowsItsNameWithinItsKeyAtEverySize)
{
    struct size_row {
        LONG cx, cy;
        bool names;
    };
    // A window too small for the keys after one with names: none are left over.
    const size_row sizes[] = {{800, 200, true},   {40, 40, false},   {800, 150, true}, {1200, 260, true},
                              {2400, 500, true}, {760, 150, false}, {300, 100, false}};
    for (const size_row& s : sizes) {
        SCOPED_TRACE(std::to_string(s.cx) + " x " + std::to_string(s.cy));
        SizeClient(s.cx, s.cy);
        for (bool on : {false, true}) {
            if (showNoteNames != on)
                Command(IDM_NOTE_NAMES);
            Repaint();
            for (int k = 0; k < KEY_COUNT; k += 12) {
                SCOPED_TRACE(NoteName(BASE_NOTE + k));
                const ink found = InkOn(k, 0xFFFFFF);
                if (!on || !s.names) {
                    EXPECT_EQ(found.count, 0) << "the key shows more than its face";
                    continue;
                }
                EXPECT_GT(found.count, 8) << "no name on the key";
                EXPECT_EQ(found.light, 0) << "a name in light letters on a white key";
                // Letters at least 6 pixels high, lifted off the key's bottom edge.
                EXPECT_GE(found.top - found.bottom + 1, 6);
                EXPECT_GE(found.bottom, 2);
                const RECTL key = KeyRect(k);
                if (k < KEY_COUNT - 1) {
                    EXPECT_GT(found.left, key.xLeft + 1);
                    EXPECT_LT(found.right, key.xLeft + static_cast<LONG>(keyUnit) - 1);
                } else {
                    RECTL client{};
                    WinQueryWindowRect(hwndClient, &client);
                    EXPECT_LT(found.right, client.xRight - 1) << "the last name is cut at the edge";
                }
            }
        }
    }
}

// A name is drawn over its key's light, in letters that show against it.
TEST_F(NoteNames, ANameStaysReadableOnALitKey)
{
    Command(IDM_NOTE_NAMES);
    const int c4 = 60 - BASE_NOTE;
    Mouse(WM_BUTTON1DOWN, PointOnKey(c4));
    const uint32_t lit = KeyLightColour(static_cast<BYTE>((midiChannel - 1) | MPU_KEY_HELD), false);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            Repaint();
            return Pixel(KeyRect(c4).xLeft + static_cast<LONG>(keyUnit) / 2, KeyboardHeight() / 3) == lit;
        },
        20000))
        << "C4 does not light";
    const ink found = InkOn(c4, lit);
    EXPECT_GT(found.count, 8) << "the light covers the name";
    // Channel 1's tone is dark: the letters are light.
    EXPECT_EQ(found.light, found.count);
    Mouse(WM_BUTTON1UP, PointOnKey(c4));
}

// Help: F1 on the item shows its panel, and both new panels are in the index's list.
TEST_F(NoteNames, TheItemAndThePanelsHaveTheirHelp)
{
    QAction* item = Item();
    ASSERT_NE(item, nullptr);
    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
    QMenu* options = bar->actions().value(1)->menu();
    options->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return options->isVisible(); }, 5000));
    options->setActiveAction(item);
    QTest::keyClick(options, Qt::Key_F1);
    EXPECT_TRUE(shows_panel(1331));
    options->hide();

    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(1224), 0);
    ASSERT_TRUE(shows_panel(1224));
    const std::string index = shown();
    for (const char* title : {"Note Names", "Large screens and accessibility"})
        EXPECT_NE(index.find(title), std::string::npos) << title << " is not in the index panel";
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(1372), 0);
    EXPECT_TRUE(shows_panel(1372));
    hide_help();
}

}  // namespace
