// The mouse: points in the receiving window's lower-left coordinates, double clicks, the
// capture, and buttons given back when the capture is lost with a button held. Input goes
// through Qt's own window path (QTest on the QWindow), as the platform's events do.
#include "platform/pm/host.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <utility>
#include <vector>

namespace {

constexpr ULONG ID_DRAINED = 77;

struct mouse_message {
    HWND hwnd;
    ULONG msg;
    SHORT x;
    SHORT y;
    bool operator==(const mouse_message&) const = default;
};

std::ostream& operator<<(std::ostream& out, const mouse_message& m)
{
    return out << "{hwnd " << std::hex << m.hwnd << std::dec << ", msg 0x" << std::hex << m.msg
               << std::dec << ", (" << m.x << ", " << m.y << ")}";
}

std::vector<mouse_message> seen;

MRESULT MouseWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg >= WM_MOUSEMOVE && msg <= WM_BUTTON2DBLCLK) {
        seen.push_back(mouse_message{hwnd, msg, SHORT1FROMMPS(mp1), SHORT2FROMMPS(mp1)});
        return 0;
    }
    if (msg == WM_CLOSE)
        return 0;
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class Mouse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Mouse", MouseWndProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        frame = make_frame(0, &client);
        ASSERT_NE(frame, NULLHANDLE);
        RECTL r;
        WinQueryWindowRect(client, &r);
        client_cy = r.yTop;
        drain();
    }
    void TearDown() override
    {
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        WinDestroyWindow(frame);
        if (other)
            WinDestroyWindow(other);
    }

    HWND make_frame(LONG x, HWND* client_out)
    {
        ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER;
        const HWND f = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Mouse", "", 0, 0, 1, client_out);
        WinSetWindowPos(f, HWND_TOP, x, 100, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_of(f)));
        return f;
    }

    static QWindow* window_of(HWND frame) { return pm::widget_of(frame)->windowHandle(); }

    // A point given in the client's Qt coordinates, as its frame's window sees it.
    QPoint in_window(HWND c, QPoint local) const
    {
        QWidget* w = pm::widget_of(c);
        return w->mapTo(w->window(), local);
    }

    // Every mouse message since the last drain: those that wait are taken first (a timer
    // comes after all input); Qt's own loop inside QTest may have dispatched some already.
    std::vector<mouse_message> drain()
    {
        WinStartTimer(hab, client, ID_DRAINED, 1);
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == WM_TIMER && LONGFROMMP(qmsg.mp1) == ID_DRAINED)
                break;
            WinDispatchMsg(hab, &qmsg);
        }
        WinStopTimer(hab, client, ID_DRAINED);
        return std::exchange(seen, {});
    }

    static HAB hab;
    static HMQ hmq;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND other = NULLHANDLE;
    LONG client_cy = 0;
};

HAB Mouse::hab = NULLHANDLE;
HMQ Mouse::hmq = NULLHANDLE;

TEST_F(Mouse, ButtonsAndMovesCarryThePointFromTheLowerLeftCorner)
{
    QWindow* window = window_of(frame);
    const SHORT up_y = static_cast<SHORT>(client_cy - 1 - 20);
    QTest::mousePress(window, Qt::LeftButton, {}, in_window(client, {10, 20}));
    QTest::mouseMove(window, in_window(client, {30, 25}));
    QTest::mouseRelease(window, Qt::LeftButton, {}, in_window(client, {30, 25}));
    QTest::mousePress(window, Qt::RightButton, {}, in_window(client, {0, client_cy - 1}));
    QTest::mouseRelease(window, Qt::RightButton, {}, in_window(client, {0, client_cy - 1}));
    // QTest moves the pointer to a press's point first, as a hand does.
    const std::vector<mouse_message> want{
        {client, WM_MOUSEMOVE, 10, up_y},
        {client, WM_BUTTON1DOWN, 10, up_y},
        {client, WM_MOUSEMOVE, 30, static_cast<SHORT>(client_cy - 26)},
        {client, WM_BUTTON1UP, 30, static_cast<SHORT>(client_cy - 26)},
        {client, WM_MOUSEMOVE, 0, 0},
        {client, WM_BUTTON2DOWN, 0, 0},
        {client, WM_BUTTON2UP, 0, 0}};
    EXPECT_EQ(drain(), want);
}

TEST_F(Mouse, TheSecondPressOfADoubleClickIsADoubleClick)
{
    QWindow* window = window_of(frame);
    QTest::mouseDClick(window, Qt::LeftButton, {}, in_window(client, {5, 5}));
    const SHORT y = static_cast<SHORT>(client_cy - 6);
    const std::vector<mouse_message> want{{client, WM_MOUSEMOVE, 5, y},
                                          {client, WM_BUTTON1DOWN, 5, y},
                                          {client, WM_BUTTON1UP, 5, y},
                                          {client, WM_BUTTON1DBLCLK, 5, y},
                                          {client, WM_BUTTON1UP, 5, y}};
    EXPECT_EQ(drain(), want);
}

TEST_F(Mouse, TheCaptureTakesThePointerWhereverItIs)
{
    HWND other_client = NULLHANDLE;
    other = make_frame(400, &other_client);
    ASSERT_TRUE(WinSetCapture(HWND_DESKTOP, client));
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP), client);
    EXPECT_FALSE(WinSetCapture(HWND_DESKTOP, other_client)) << "someone else holds it";

    // Over the other frame: 400 pixels right of the client's own frame.
    const QPoint over_other = in_window(other_client, {10, 10});
    QTest::mouseMove(window_of(other), over_other);
    QTest::mousePress(window_of(other), Qt::LeftButton, {}, over_other);
    QTest::mouseRelease(window_of(other), Qt::LeftButton, {}, over_other);
    const QPoint global = pm::widget_of(other_client)->mapToGlobal(QPoint(10, 10));
    const QPoint local = pm::widget_of(client)->mapFromGlobal(global);
    const SHORT x = static_cast<SHORT>(local.x());
    const SHORT y = static_cast<SHORT>(client_cy - 1 - local.y());
    ASSERT_GT(x, 300) << "the point lies beyond the client";
    const std::vector<mouse_message> want{{client, WM_MOUSEMOVE, x, y},
                                          {client, WM_BUTTON1DOWN, x, y},
                                          {client, WM_BUTTON1UP, x, y}};
    EXPECT_EQ(drain(), want);

    // Below and left of the client: negative points.
    QTest::mouseMove(window_of(frame), in_window(client, {-5, client_cy + 3}));
    EXPECT_EQ(drain(), (std::vector<mouse_message>{{client, WM_MOUSEMOVE, -5, -4}}));

    ASSERT_TRUE(WinSetCapture(HWND_DESKTOP, NULLHANDLE));
    const std::vector<mouse_message> after = drain();
    ASSERT_EQ(after.size(), 1u) << "releasing the capture tells of the pointer";
    EXPECT_EQ(after[0].msg, ULONG{WM_MOUSEMOVE});
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP), NULLHANDLE);
}

TEST_F(Mouse, ACaptureLostWithAButtonHeldGivesTheButtonBack)
{
    QWindow* window = window_of(frame);
    QTest::mousePress(window, Qt::LeftButton, {}, in_window(client, {10, 10}));
    ASSERT_TRUE(WinSetCapture(HWND_DESKTOP, client));
    QTest::mouseMove(window, in_window(client, {40, 12}));
    ASSERT_EQ(drain().back(), (mouse_message{client, WM_MOUSEMOVE, 40, static_cast<SHORT>(client_cy - 13)}));

    // A box appears while the button is down: the pointer is the box's now.
    QDialog box(pm::widget_of(frame));
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    const SHORT y = static_cast<SHORT>(client_cy - 13);
    EXPECT_EQ(drain(), (std::vector<mouse_message>{{client, WM_BUTTON1UP, 40, y}}))
        << "the release at the last point";
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP), NULLHANDLE);
    box.hide();

    // The real release, when it comes, is not a second one.
    QTest::mouseRelease(window, Qt::LeftButton, {}, in_window(client, {40, 12}));
    for (const mouse_message& m : drain())
        EXPECT_NE(m.msg, ULONG{WM_BUTTON1UP}) << m;
}

}  // namespace
