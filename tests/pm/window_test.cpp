// Frames and child windows on the screen: creation and sizing orders, geometry in lower-left
// coordinates, Close, destruction of a whole tree.
#include "platform/pm/host.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The defaulted comparison lets a test check a message together with its target and both
// parameters in a single EXPECT_EQ.
struct received {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    bool operator==(const received&) const = default;
};

// gtest prints a failed comparison through this operator. The stream goes back to decimal at the
// end, so numbers printed after it read normally.
std::ostream& operator<<(std::ostream& out, const received& r)
{
    return out << "{hwnd " << std::hex << r.hwnd << ", msg " << r.msg << ", mp1 " << r.mp1
               << ", mp2 " << r.mp2 << std::dec << "}";
}

// Messages to windows of both test classes, in order of arrival. SetUp empties it, and a test
// clears it again right before the step it wants to observe, so that creation messages don't mix
// in.
std::vector<received> seen;
bool inside_create_std_window = false;
bool created_inside_call = false;
bool frame_shown_at_first_size = true;
// Set by a test just before it places a frame. The next WM_SIZE notes whether that frame was
// already visible and resets this, so later sizes don't overwrite the answer.
HWND frame_being_placed = NULLHANDLE;

// Each message is recorded before it is handled, so whatever the default procedure sends in turn
// to these windows comes after it in the list.
MRESULT RecorderWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    seen.push_back(received{hwnd, msg, mp1, mp2});
    switch (msg) {
    case WM_CREATE:
        // True only if the message arrives while make_frame is still waiting for
        // WinCreateStdWindow to return. A WM_CREATE delivered later would find the flag down
        // again.
        created_inside_call = inside_create_std_window;
        return 0;
    case WM_SIZE:
        if (frame_being_placed) {
            frame_shown_at_first_size = pm::widget_of(frame_being_placed)->isVisible();
            frame_being_placed = NULLHANDLE;
        }
        return 0;
    case WM_CLOSE:
        return 0;  // a test frame stays; the default would end the loop
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

constexpr PSZ RECORDER = "Recorder";
constexpr PSZ PLAIN = "Plain";

// Reduces the record to the message numbers for one window, in order, so that a test can compare
// the whole sequence. An extra, missing or swapped message fails the check.
std::vector<ULONG> messages_to(HWND hwnd)
{
    std::vector<ULONG> out;
    for (const received& r : seen)
        if (r.hwnd == hwnd)
            out.push_back(r.msg);
    return out;
}

// The anchor block and the message queue are shared by the whole suite, while each test makes its
// own frame. TearDown destroys the frame that is still set, and its client and children go with
// it.
class Windows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        // Both classes share one window procedure and differ in style: RECORDER has CS_MOVENOTIFY,
        // which is why a client hears WM_MOVE when only its frame has moved.
        WinRegisterClass(hab, RECORDER, RecorderWndProc, CS_SIZEREDRAW | CS_MOVENOTIFY, 8);
        WinRegisterClass(hab, PLAIN, RecorderWndProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        ASSERT_NE(hmq, NULLHANDLE);
        // A plain QCoreApplication is not enough for widgets. A failed assertion in SetUp keeps
        // the test body from running at all.
        ASSERT_TRUE(qobject_cast<QApplication*>(QCoreApplication::instance()))
            << "windows on the screen need a QApplication";
        seen.clear();
    }
    void TearDown() override
    {
        if (frame)
            WinDestroyWindow(frame);
    }

    // The main window's way: frame and client, then one placement.
    void make_frame(const char* title = "Test")
    {
        ULONG fcf = 0xC03F;
        // The flag is up for exactly the length of the call, which is how the window procedure can
        // tell a WM_CREATE sent from inside it.
        inside_create_std_window = true;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, RECORDER, title, 0, 0, 1, &client);
        inside_create_std_window = false;
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_NE(client, NULLHANDLE);
    }

    static HAB hab;
    static HMQ hmq;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
};

HAB Windows::hab = NULLHANDLE;
HMQ Windows::hmq = NULLHANDLE;

// Starts from -1 on all sides, so a query that writes nothing can't pass for the empty rectangle
// of a window that has not been placed yet.
RECTL rect_of(HWND hwnd)
{
    RECTL r{-1, -1, -1, -1};
    WinQueryWindowRect(hwnd, &r);
    return r;
}

// Maps a point from the window's own coordinates to the screen's. With {0, 0} it gives the
// window's lower-left corner, which the tests use as its position.
POINTL screen_point(HWND hwnd, POINTL p)
{
    WinMapWindowPoints(hwnd, HWND_DESKTOP, &p, 1);
    return p;
}

// The frame is created with WS_VISIBLE and still has to stay hidden with size zero, because
// make_frame gives it no placement. The client gets WM_CREATE and nothing else.
TEST_F(Windows, CreationRunsWmCreateInsideTheCallAndShowsNothingBeforeThePlacement)
{
    make_frame();
    EXPECT_TRUE(created_inside_call);
    EXPECT_EQ(messages_to(client), (std::vector<ULONG>{WM_CREATE})) << "no WM_SIZE at creation";
    EXPECT_FALSE(pm::widget_of(frame)->isVisible());
    const RECTL r = rect_of(frame);
    EXPECT_EQ(r.xRight, 0);
    EXPECT_EQ(r.yTop, 0);
    EXPECT_EQ(WinWindowFromID(frame, FID_CLIENT), client);
    EXPECT_EQ(WinQueryWindow(client, QW_PARENT), frame);
}

TEST_F(Windows, TheFirstPlacementSizesTheClientInsideTheCallThenShows)
{
    make_frame();
    seen.clear();
    // Set after creation and right before the call, so that the WM_SIZE caught is the one this
    // placement causes.
    frame_being_placed = frame;
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 10, 20, 400, 300, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    const RECTL c = rect_of(client);
    const QMargins m = pm::decoration_margins(frame);
    // The size passed is that of the whole frame, so the client gets what the decoration leaves.
    // With margins of 4 left, 4 right, 30 top and 4 bottom it would be 392 by 266.
    EXPECT_EQ(c.xRight, 400 - m.left() - m.right());
    EXPECT_EQ(c.yTop, 300 - m.top() - m.bottom());
    ASSERT_FALSE(seen.empty());
    // The old size is 0 by 0 because the frame had no size before. Each parameter packs width and
    // height into 16-bit halves, hence the casts from LONG.
    EXPECT_EQ(seen.front(), (received{client, WM_SIZE, MPFROM2SHORT(0, 0),
                                      MPFROM2SHORT(static_cast<USHORT>(c.xRight),
                                                   static_cast<USHORT>(c.yTop))}))
        << "WM_SIZE with the old and the new size";
    EXPECT_FALSE(frame_shown_at_first_size) << "laid out before it is shown";
    EXPECT_TRUE(pm::widget_of(frame)->isVisible());
    std::vector<ULONG> client_messages = messages_to(client);
    EXPECT_EQ(client_messages, (std::vector<ULONG>{WM_SIZE, WM_MOVE}))
        << "a CS_MOVENOTIFY client hears of the frame's move";

    // A window's rectangle is in its own coordinates, so the lower-left corner is 0, 0 and the
    // upper-right one is the size. The position on the screen has to come from mapping a point.
    const RECTL f = rect_of(frame);
    EXPECT_EQ(f.xLeft, 0);
    EXPECT_EQ(f.yBottom, 0);
    EXPECT_EQ(f.xRight, 400);
    EXPECT_EQ(f.yTop, 300);
    const POINTL corner = screen_point(frame, {0, 0});
    EXPECT_EQ(corner.x, 10);
    EXPECT_EQ(corner.y, 20) << "the frame's lower-left corner on the screen";
    // Qt counts y downwards from the top of the screen. The frame's top edge is 20 + 300 = 320
    // above the bottom, which on a screen 1080 high is y = 760.
    EXPECT_EQ(pm::widget_of(frame)->frameGeometry(), QRect(10, pm::screen_height() - 320, 400, 300))
        << "the rectangle set is the outer one";
    const POINTL inside = screen_point(client, {0, 0});
    // The client lies inside the decoration. Since y counts upwards, it is the bottom margin that
    // lifts it, not the title bar's.
    EXPECT_EQ(inside.x, 10 + m.left());
    EXPECT_EQ(inside.y, 20 + m.bottom());
}

TEST_F(Windows, MoveAndSizeTellTheClientOnlyWhatChanged)
{
    make_frame();
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    seen.clear();
    // Without SWP_SIZE the zero width and height are ignored; in the sizing call further down the
    // zero position is ignored the same way.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 50, 60, 0, 0, SWP_MOVE));
    EXPECT_EQ(messages_to(client), (std::vector<ULONG>{WM_MOVE}));
    EXPECT_EQ(rect_of(frame).xRight, 300) << "a move keeps the size";
    seen.clear();
    const RECTL before = rect_of(client);
    // Only the width changes, from 300 to 320. The decoration stays as it was, so the client also
    // grows by 20 and keeps its height.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 320, 200, SWP_SIZE));
    EXPECT_EQ(seen.front(),
              (received{client, WM_SIZE,
                        MPFROM2SHORT(static_cast<USHORT>(before.xRight), static_cast<USHORT>(before.yTop)),
                        MPFROM2SHORT(static_cast<USHORT>(before.xRight + 20), static_cast<USHORT>(before.yTop))}));
    EXPECT_EQ(screen_point(frame, {0, 0}).x, 50) << "a size keeps the place";

    // The user's moves arrive the same way.
    seen.clear();
    // Moves the widget directly, without WinSetWindowPos. For a frame 200 high whose bottom is to
    // be at 90, Qt's y is the screen height less 290.
    pm::widget_of(frame)->move(70, pm::screen_height() - 90 - 200);
    EXPECT_EQ(messages_to(client), (std::vector<ULONG>{WM_MOVE}));
    const POINTL corner = screen_point(frame, {0, 0});
    EXPECT_EQ(corner.x, 70);
    EXPECT_EQ(corner.y, 90);
}

TEST_F(Windows, MinimizeAndRestoreTellNothingAndKeepThePlacement)
{
    make_frame();
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 30, 40, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    seen.clear();
    ASSERT_TRUE(WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_MINIMIZE));
    // Lets Qt deliver the events of the state change, so that a stray WM_SIZE or WM_MOVE would be
    // recorded before the check below.
    QApplication::processEvents();
    ASSERT_TRUE(WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE));
    QApplication::processEvents();
    // The keyboard focus leaves with the icon and comes back, and what waits is painted.
    std::vector<ULONG> told = messages_to(client);
    std::erase_if(told, [](ULONG msg) { return msg == WM_SETFOCUS || msg == WM_PAINT; });
    EXPECT_EQ(told, std::vector<ULONG>{});
    const RECTL r = rect_of(frame);
    EXPECT_EQ(r.xRight, 300);
    EXPECT_EQ(r.yTop, 200);
    EXPECT_EQ(screen_point(frame, {0, 0}).y, 40);
}

TEST_F(Windows, ChildrenKeepTheirOffsetFromTheLowerLeftCorner)
{
    make_frame();
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 300, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    // The child's lower-left corner is at 5, 6 in the client and its size is 30 by 20. The
    // grandchild sits at 1, 2 in the child, 3 by 4.
    const HWND child = WinCreateWindow(client, PLAIN, "", WS_VISIBLE, 5, 6, 30, 20, client,
                                       HWND_TOP, 7, nullptr, nullptr);
    ASSERT_NE(child, NULLHANDLE);
    const HWND grandchild = WinCreateWindow(child, PLAIN, "", WS_VISIBLE, 1, 2, 3, 4, child,
                                            HWND_TOP, 8, nullptr, nullptr);
    ASSERT_NE(grandchild, NULLHANDLE);
    EXPECT_EQ(messages_to(child), (std::vector<ULONG>{WM_CREATE}));
    LONG client_cy = rect_of(client).yTop;
    // The child's top edge is 6 + 20 = 26 above the client's bottom, so in a client 270 high Qt's
    // y is 244.
    EXPECT_EQ(pm::widget_of(child)->geometry(), QRect(5, client_cy - 26, 30, 20));
    EXPECT_EQ(WinWindowFromID(client, 7), child);
    EXPECT_EQ(WinWindowFromID(client, 8), NULLHANDLE) << "ids are looked up among children";

    // The client becomes 100 lower. Qt keeps a child's distance from the top, so the child's
    // widget has to move up by 100 for its distance from the bottom to stay 6.
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 200, SWP_SIZE));
    ASSERT_EQ(rect_of(client).yTop, client_cy - 100);
    client_cy -= 100;
    EXPECT_EQ(pm::widget_of(child)->geometry(), QRect(5, client_cy - 26, 30, 20));
    // The offsets add up on the way to the client: 5 + 1 = 6 across and 6 + 2 = 8 up.
    POINTL p{0, 0};
    ASSERT_TRUE(WinMapWindowPoints(grandchild, client, &p, 1));
    EXPECT_EQ(p.x, 6);
    EXPECT_EQ(p.y, 8);

    seen.clear();
    ASSERT_TRUE(WinSetWindowPos(child, HWND_TOP, 10, 12, 40, 20, SWP_MOVE | SWP_SIZE));
    // PLAIN has no CS_MOVENOTIFY, yet a window that is itself moved is expected to get WM_MOVE,
    // after its WM_SIZE.
    EXPECT_EQ(messages_to(child), (std::vector<ULONG>{WM_SIZE, WM_MOVE}));
    EXPECT_EQ(pm::widget_of(child)->geometry(), QRect(10, client_cy - 32, 40, 20));
    // The child is still 20 high, so the grandchild's top stays at 20 - (2 + 4) = 14 in Qt's
    // coordinates.
    EXPECT_EQ(pm::widget_of(grandchild)->geometry(), QRect(1, 20 - 6, 3, 4))
        << "the grandchild did not move inside its parent";
}

TEST_F(Windows, CloseReachesTheClientAndDestroysNothing)
{
    make_frame();
    ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    seen.clear();
    // Closes the widget as the title bar's button would. The client's procedure answers WM_CLOSE
    // by doing nothing, so the frame must still exist and be visible.
    pm::widget_of(frame)->close();
    EXPECT_EQ(messages_to(client), (std::vector<ULONG>{WM_CLOSE}));
    EXPECT_TRUE(WinIsWindow(hab, frame));
    EXPECT_TRUE(pm::widget_of(frame)->isVisible());
}

TEST_F(Windows, DestroyingTheFrameDestroysEveryDescendant)
{
    make_frame();
    const HWND child = WinCreateWindow(client, PLAIN, "", WS_VISIBLE, 0, 0, 10, 10, client,
                                       HWND_TOP, 1, nullptr, nullptr);
    const HWND grandchild = WinCreateWindow(child, PLAIN, "", WS_VISIBLE, 0, 0, 5, 5, child,
                                            HWND_TOP, 2, nullptr, nullptr);
    ASSERT_NE(grandchild, NULLHANDLE);
    // Drops the WM_CREATE messages, so that exactly one WM_DESTROY per window is left to compare.
    seen.clear();
    ASSERT_TRUE(WinDestroyWindow(frame));
    for (HWND hwnd : {frame, client, child, grandchild}) {
        EXPECT_FALSE(WinIsWindow(hab, hwnd)) << hwnd;
        EXPECT_EQ(pm::widget_of(hwnd), nullptr) << hwnd;
    }
    for (HWND hwnd : {client, child, grandchild})
        EXPECT_EQ(messages_to(hwnd), (std::vector<ULONG>{WM_DESTROY})) << hwnd;
    // The handle is dead by now; resetting it keeps TearDown from destroying the frame a second
    // time.
    frame = NULLHANDLE;
}

TEST_F(Windows, TextsAreUtf8)
{
    make_frame("Größe.mid");
    EXPECT_EQ(pm::widget_of(frame)->windowTitle(), QString::fromUtf8("Größe.mid"));
    ASSERT_TRUE(WinSetWindowText(frame, "Tarnelio - Straße.mid"));
    EXPECT_EQ(pm::widget_of(frame)->windowTitle(), QString::fromUtf8("Tarnelio - Straße.mid"));
    char buffer[64];
    // The length counts bytes without the NUL: 21 characters, of which the ß takes two bytes in
    // UTF-8, make 22.
    EXPECT_EQ(WinQueryWindowText(frame, sizeof buffer, buffer), 22);
    EXPECT_STREQ(buffer, "Tarnelio - Straße.mid");
    EXPECT_EQ(WinQueryWindowText(frame, 9, buffer), 8) << "cut to the buffer, with its NUL";
    EXPECT_STREQ(buffer, "Tarnelio");
}

TEST_F(Windows, TheSwitchEntryNamesTheFrame)
{
    make_frame("Größe.mid");
    SWCNTRL entry{frame, NULLHANDLE, 0, 0, 0, SWL_VISIBLE, SWL_JUMPABLE, "", 0};
    EXPECT_NE(WinAddSwitchEntry(&entry), NULLHANDLE);
    EXPECT_EQ(pm::widget_of(frame)->windowIconText(), QString()) << "an empty title: the frame's";
    std::strcpy(entry.szSwtitle, "Klänge");
    // Adding an entry again for the same frame succeeds and replaces the icon text.
    EXPECT_NE(WinAddSwitchEntry(&entry), NULLHANDLE);
    EXPECT_EQ(pm::widget_of(frame)->windowIconText(), QString::fromUtf8("Klänge"));
    entry.hwnd = client;
    EXPECT_EQ(WinAddSwitchEntry(&entry), NULLHANDLE) << "only a frame has an entry";
}

TEST_F(Windows, TheDesktopIsThePrimaryScreen)
{
    const RECTL desktop = rect_of(HWND_DESKTOP);
    EXPECT_EQ(desktop.xLeft, 0);
    EXPECT_EQ(desktop.yBottom, 0);
    EXPECT_EQ(desktop.xRight, QGuiApplication::primaryScreen()->geometry().width());
    EXPECT_EQ(desktop.yTop, QGuiApplication::primaryScreen()->geometry().height());

    struct row {
        const char* name;
        RECTL rect;
        bool overlaps;
    };
    const LONG w = desktop.xRight, h = desktop.yTop;
    // The right and top edges don't belong to the screen: a rectangle that starts at x = w or ends
    // at y = 0 only touches it and doesn't overlap. One without width doesn't overlap even when it
    // lies inside.
    for (const row& r : {row{"inside", {10, 10, 100, 100}, true},
                         row{"across the right edge", {w - 5, 0, w + 100, 50}, true},
                         row{"beyond the right edge", {w, 0, w + 100, 50}, false},
                         row{"below the screen", {0, -100, 50, 0}, false},
                         row{"above the screen", {0, h, 50, h + 10}, false},
                         row{"empty", {10, 10, 10, 50}, false}})
        EXPECT_EQ(pm::rect_overlaps_screen(r.rect), r.overlaps) << r.name;
}

}  // namespace
