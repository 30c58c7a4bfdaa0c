/*
 * Gives a test a real frame and client window whose create, size, paint, mouse and control
 * messages run the keyboard code. The message queue and the window classes last for the suite, the
 * frame for one test. A test sets the size first, because the layout it triggers fixes the key
 * geometry, then sends input or paints and reads the outcome from the backing image or the
 * keyboard's globals. The helpers send messages instead of posting them, so the handler has
 * finished when they return.
 */
#pragma once
// A frame whose client hands its messages to the keyboard view and the keyboard playing, as
// the main window does, for the tests of both.
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "ui/keyboard_playing.h"
#include "ui/keyboard_view.h"
#include "ui/led.h"

#include <gtest/gtest.h>

#include <QImage>

namespace keyboard_window {

inline MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE:
        CreateKeyboardControls(hwnd);
        return 0;
    case WM_SIZE:
        LayoutKeyboardView(hwnd);
        return 0;
    case WM_PAINT:
        return PaintKeyboardView(hwnd);
    case WM_MOUSEMOVE:
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
    case WM_BUTTON1DBLCLK:
    case WM_BUTTON2DOWN:
    case WM_BUTTON2UP:
    case WM_BUTTON2DBLCLK:
        return KeyboardMouse(hwnd, msg, mp1, mp2);
    case WM_CONTROL:
        return KeyboardControl(hwnd, mp1, mp2);
    // The default procedure would post WM_QUIT, which would stay in the queue that the suite's
    // tests share.
    case WM_CLOSE:
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

class KeyboardWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "KeyboardClient", ClientWndProc, CS_SIZEREDRAW, 0);
        RegisterLedClass(hab);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        // These globals still name the previous test's destroyed lamps. They are cleared before
        // the window exists, so that its first layout creates new ones.
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "KeyboardClient", "Keys", 0, 0, 1,
                                   &client);
        ASSERT_NE(frame, NULLHANDLE);
    }
    void TearDown() override
    {
        WinDestroyWindow(frame);
        ReleaseKeyImages();
    }

    // Sizes the frame so that the client is cx x cy.
    void size_client(LONG cx, LONG cy)
    {
        // Measures the borders at a trial size: if a 100-pixel frame had a 92-pixel client, a
        // 640-pixel client would need 100 + 640 - 92 = 648. A failed assertion leaves this helper
        // but not the calling test.
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 100, 100, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        RECTL inner{};
        WinQueryWindowRect(client, &inner);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 100 + cx - inner.xRight,
                                    100 + cy - inner.yTop, SWP_SIZE));
        WinQueryWindowRect(client, &inner);
        ASSERT_EQ(inner.xRight, cx);
        ASSERT_EQ(inner.yTop, cy);
    }

    // Paints the whole client now and returns the pixel at (x, y), lower-left origin.
    void paint()
    {
        WinInvalidateRect(client, nullptr, FALSE);
        WinSendMsg(client, WM_PAINT, 0, 0);
    }
    QRgb pixel(LONG x, LONG y) const
    {
        const QImage* image = pm::backing_image(client);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }

    MRESULT mouse(ULONG msg, LONG x, LONG y)
    {
        // Coordinates travel as 16 bits, so -5 is packed as 65531 and the receiver must read it as
        // signed.
        return WinSendMsg(client, msg, MPFROM2SHORT(static_cast<USHORT>(x), static_cast<USHORT>(y)), 0);
    }

    static HAB hab;
    static HMQ hmq;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
};

inline HAB KeyboardWindow::hab = NULLHANDLE;
inline HMQ KeyboardWindow::hmq = NULLHANDLE;

}  // namespace keyboard_window
