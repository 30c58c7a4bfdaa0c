// The placements read back from the profile and written to it, on the offscreen screen:
// what nobody could reach is refused, what is larger than the screens is shrunk
// to them whatever the stored values, and a maximized frame leaves the stored placement as
// it was.
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "ui/app.h"
#include "ui/placement.h"
#include "ui/settings.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>

// Beside Placement, where the test's messages find it.
std::ostream& operator<<(std::ostream& out, const Placement& p)
{
    return out << "(" << p.x << ", " << p.y << ", " << p.cx << " x " << p.cy << ")";
}

namespace {

// Waits for a state, handling Qt's events, for at most ten seconds.
bool wait_for(const std::function<bool()>& done)
{
    // The state is tested before the clock, so one that already holds returns true without
    // handling a single event.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000)
            return false;
        // The 20 is a limit in milliseconds on one round of event handling; the call comes back
        // sooner when nothing is pending, and the loop tests the state again.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool same(const Placement& a, const Placement& b)
{
    return a.x == b.x && a.y == b.y && a.cx == b.cx && a.cy == b.cy;
}

// The suite shares one anchor block, message queue and window class, while each test gets a
// profile of its own. hab, hini and hwndFrame are not members but the program's globals, which is
// how the functions under test, taking only a key, come to work on this fixture's profile.
class Placements : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        // CS_MOVENOTIFY makes the client get WM_MOVE. Without it a move that leaves the size
        // alone, like the last step of the maximized test, would store nothing.
        ASSERT_TRUE(WinRegisterClass(hab, "Placed", ClientWndProc, CS_MOVENOTIFY | CS_SIZEREDRAW, 0));
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        path = testing::TempDir() + "/placement-test.ini";
        // A file left by an earlier test or run would supply a placement this test never stored.
        // The result is ignored because a missing file is just as good.
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        ASSERT_NE(hini, NULLHANDLE);
    }
    void TearDown() override
    {
        PrfCloseProfile(hini);
        hini = NULLHANDLE;
    }
    // Writes the structure's bytes straight to the profile, past WritePlacement, so that a test
    // can store values no real frame would have. A failed ASSERT here leaves only this helper, not
    // the test that called it.
    void store(const Placement& p) { ASSERT_TRUE(PrfWriteProfileData(hini, PROFILE_APP, KEY_MAIN_WINDOW, &p, sizeof p)); }
    bool stored(Placement& p)
    {
        // Goes in as the room in p and comes back as the bytes copied, so a shorter record counts
        // as not stored.
        ULONG size = sizeof p;
        return PrfQueryProfileData(hini, PROFILE_APP, KEY_MAIN_WINDOW, &p, &size) && size == sizeof p;
    }

    static MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
    {
        if (msg == WM_SIZE || msg == WM_MOVE) {
            WritePlacement(KEY_MAIN_WINDOW, hwndFrame);
            return 0;
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }

    static inline HMQ hmq = NULLHANDLE;
    std::string path;
};

// read is compared only when found is true; the refused rows leave it empty.
struct QueryCase {
    const char* name;
    Placement stored;
    bool found;
    Placement read;
};

TEST_F(Placements, StoredSizesAreBoundedByTheScreensAndNoSumOverflows)
{
    RECTL screen{};
    ASSERT_TRUE(WinQueryWindowRect(HWND_DESKTOP, &screen));
    const LONG w = screen.xRight, h = screen.yTop;
    // The first row must fit unchanged: it reaches 100 + 300 = 400 across and 200 + 100 = 300 up.
    ASSERT_GT(w, 400);
    ASSERT_GT(h, 300);
    // A size is cut to the screen while its position stays, even a negative one. In the first row
    // past the largest value, x + cx is 4294967289, which wrapped to 32 bits would be -7, so the
    // verdict must not rest on a plain int sum.
    const QueryCase rows[] = {
        {"on the screen", {100, 200, 300, 100}, true, {100, 200, 300, 100}},
        {"five million wide", {0, 100, 5000000, 100}, true, {0, 100, w, 100}},
        {"larger both ways", {-10, -20, 100000, 90000}, true, {-10, -20, w, h}},
        {"largest sizes", {0, 0, INT_MAX, INT_MAX}, true, {0, 0, w, h}},
        {"x + cx past the largest value", {INT_MAX - 5, 100, INT_MAX, 300}, false, {}},
        {"y + cy past the largest value", {100, INT_MAX, 300, INT_MAX}, false, {}},
        {"far left, the sum below the smallest value", {INT_MIN, 100, INT_MAX, 300}, false, {}},
        {"zero width", {100, 100, 0, 300}, false, {}},
        {"negative height", {100, 100, 300, INT_MIN}, false, {}},
    };
    for (const QueryCase& row : rows) {
        SCOPED_TRACE(row.name);
        store(row.stored);
        // No row expects these values, so a query that reports success without filling the
        // structure is noticed.
        Placement read{-1, -1, -1, -1};
        ASSERT_EQ(QueryPlacement(KEY_MAIN_WINDOW, read), row.found) << read;
        if (row.found) {
            EXPECT_TRUE(same(read, row.read)) << read << ", not " << row.read;
        }
    }
}

TEST_F(Placements, AStoredPlacementOfAnotherSizeIsNone)
{
    // One value short of the four in a Placement: only the record's length tells that it is not
    // one.
    const LONG shorter[3] = {100, 300, 700};
    ASSERT_TRUE(PrfWriteProfileData(hini, PROFILE_APP, KEY_MAIN_WINDOW, shorter, sizeof shorter));
    Placement read{};
    EXPECT_FALSE(QueryPlacement(KEY_MAIN_WINDOW, read));
}

// Maximized, the frame fills the screen and its client hears of it, but the placement to
// come back to is the one before; restored, the frame's own is stored again.
TEST_F(Placements, AMaximizedFrameKeepsThePlacementBefore)
{
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX;
    HWND client = NULLHANDLE;
    // The handle goes into the global because ClientWndProc passes that one to WritePlacement.
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Placed", "Placed", 0, 0, 1, &client);
    ASSERT_NE(hwndFrame, NULLHANDLE);
    RECTL screen{};
    ASSERT_TRUE(WinQueryWindowRect(HWND_DESKTOP, &screen));
    const Placement before{100, 200, 300, 100};
    ASSERT_TRUE(WinSetWindowPos(hwndFrame, NULLHANDLE, before.x, before.y, before.cx, before.cy,
                                SWP_SIZE | SWP_MOVE | SWP_SHOW));
    Placement p{};
    // No event is handled since the call above, so the frame must have told its client of the new
    // place before WinSetWindowPos returned.
    ASSERT_TRUE(stored(p));
    EXPECT_TRUE(same(p, before)) << p;

    ASSERT_TRUE(WinSetWindowPos(hwndFrame, NULLHANDLE, 0, 0, 0, 0, SWP_MAXIMIZE));
    EXPECT_TRUE(wait_for([&] {
        RECTL r{};
        WinQueryWindowRect(hwndFrame, &r);
        return r.xRight == screen.xRight && r.yTop == screen.yTop;
    })) << "not maximized";
    EXPECT_TRUE(WinQueryWindowULong(hwndFrame, QWL_STYLE) & WS_MAXIMIZED);
    RECTL outside{}, inside{};
    WinQueryWindowRect(hwndFrame, &outside);
    WinQueryWindowRect(client, &inside);
    EXPECT_EQ(outside.xRight, screen.xRight) << "the frame fills the screen";
    EXPECT_EQ(outside.yTop, screen.yTop);
    // Nine tenths leaves room for the title bar and the borders: on a screen 1000 wide the client
    // must be wider than 900.
    EXPECT_GT(inside.xRight, screen.xRight * 9 / 10) << "the client fills the frame";
    EXPECT_GT(inside.yTop, screen.yTop * 9 / 10);
    ASSERT_TRUE(stored(p));
    EXPECT_TRUE(same(p, before)) << p << " stored while maximized";

    ASSERT_TRUE(WinSetWindowPos(hwndFrame, NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE));
    EXPECT_TRUE(wait_for([&] {
        RECTL r{};
        WinQueryWindowRect(hwndFrame, &r);
        return r.xRight == before.cx && r.yTop == before.cy;
    })) << "not restored";
    EXPECT_FALSE(WinQueryWindowULong(hwndFrame, QWL_STYLE) & WS_MAXIMIZED);
    // Only SWP_MOVE is given, so the two zeros are no size and 300 x 100 stays. The new position
    // matters: a record still equal to the old one would not show that storing has resumed.
    ASSERT_TRUE(WinSetWindowPos(hwndFrame, NULLHANDLE, 120, 210, 0, 0, SWP_MOVE));
    ASSERT_TRUE(stored(p));
    EXPECT_TRUE(same(p, (Placement{120, 210, 300, 100}))) << p;
    WinDestroyWindow(hwndFrame);
    hwndFrame = NULLHANDLE;
}

}  // namespace
