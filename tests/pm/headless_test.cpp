// A program that makes its QCoreApplication first (tarnelio-play, the headless tests and
// benchmarks) keeps it: the queue, posts and timers work with no display at all, and
// windows on the screen are refused instead of reaching for one.
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <thread>

namespace {

constexpr ULONG UM_PING = WM_USER + 1;

MRESULT QuietWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST(Headless, AQCoreApplicationMadeFirstIsKeptAndNeedsNoDisplay)
{
    // Cleared before any application object exists. With no display and no platform named by the
    // environment, an attempt to start a GUI application has nothing to fall back on.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    int argc = 1;
    char name[] = "headless";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const HAB hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);
    EXPECT_EQ(QCoreApplication::instance(), &app);
    EXPECT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_NE(hmq, NULLHANDLE);

    ASSERT_TRUE(WinRegisterClass(hab, "Quiet", QuietWndProc, 0, 0));
    // A window under HWND_OBJECT takes messages but is never on the screen, so it can be made
    // without a display.
    const HWND object = WinCreateWindow(HWND_OBJECT, "Quiet", "", 0, 0, 0, 0, 0, NULLHANDLE,
                                        NULLHANDLE, 0, nullptr, nullptr);
    ASSERT_NE(object, NULLHANDLE);
    // The post comes from another thread and is joined before the timer starts, so UM_PING is
    // already queued and must come out ahead of WM_TIMER.
    std::thread poster([object] { WinPostMsg(object, UM_PING, 7, 0); });
    poster.join();
    ASSERT_EQ(WinStartTimer(hab, object, 1, 1), 1u);
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, UM_PING);
    EXPECT_EQ(qmsg.mp1, 7u);
    // The queue is empty now, so this call waits until the 1 ms timer delivers.
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.msg, WM_TIMER);
    WinStopTimer(hab, object, 1);

    ULONG fcf = FCF_TITLEBAR;
    // Starts null and must still be null after the refusal, so a caller never gets a client
    // without a frame.
    HWND client = NULLHANDLE;
    EXPECT_EQ(WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Quiet", "", 0, 0, 1, &client),
              NULLHANDLE);
    EXPECT_EQ(client, NULLHANDLE);
    RECTL desktop;
    EXPECT_FALSE(WinQueryWindowRect(HWND_DESKTOP, &desktop)) << "there is no screen";

    WinDestroyWindow(object);
    EXPECT_TRUE(WinDestroyMsgQueue(hmq));
    EXPECT_TRUE(WinTerminate(hab));
    // The object lives on this function's stack, so WinTerminate may delete only an application it
    // made itself.
    EXPECT_EQ(QCoreApplication::instance(), &app) << "the program's own object stays";
}

}  // namespace
