// The lamp control: its label, its three states read back from the pixels, the blink and
// the bitmap that all lamps share.
#include "ui/led.h"

#include "platform/pm/host.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QImage>

namespace {

// The plain parent class: its client window does nothing itself but give the lamps a place to be
// created in.
constexpr PSZ HOLDER = "LampHolder";
// The lamp is larger than its 20 x 8 image on purpose: 5 columns stay free on either side (30 - 20
// = 10), and 13 rows above it for the label. The pixel positions the tests probe depend on this
// size.
constexpr LONG lamp_cx = 30;
constexpr LONG lamp_cy = 21;
// Colours are compared as 0xRRGGBB, without alpha, because pixel() masks the alpha byte off.
constexpr QRgb lit = 0xFF0000;        // the lit image's face
constexpr QRgb dark = 0x008080;       // the dark image's face
constexpr QRgb pale_gray = 0xCCCCCC;  // the control's background

// WM_CLOSE is swallowed because Presentation Manager's default handling posts WM_QUIT, which would
// make WinGetMsg return FALSE and end the blink test's message loops early.
MRESULT HolderWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return msg == WM_CLOSE ? 0 : WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The anchor block, the queue and the window classes are set up once for the suite, while the
// frame and its client are made anew for each test.
class Lamp : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, HOLDER, HolderWndProc, 0, 0);
        // The class has to be registered before make_lamp can create a window of it.
        ASSERT_TRUE(RegisterLedClass(hab));
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        ULONG fcf = FCF_TITLEBAR;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, HOLDER, "Lamps", 0, 0, 1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 200, 100, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    }
    // Destroying the frame takes its child windows along, so a lamp left behind by a failed ASSERT
    // goes too and does not upset the reference count in a later test.
    void TearDown() override { WinDestroyWindow(frame); }

    HWND make_lamp(PSZ text, ULONG id)
    {
        return WinCreateWindow(client, LED_CLASS, text, WS_VISIBLE, 10, 10, lamp_cx, lamp_cy, client,
                               HWND_TOP, id, nullptr, nullptr);
    }

    // The pixel at (x, y) of the lamp, lower-left origin.
    static QRgb pixel(HWND lamp, LONG x, LONG y)
    {
        // QImage counts rows from the top, the window from the bottom: in a lamp 21 rows high, y =
        // 4 is image row 21 - 1 - 4 = 16.
        const QImage* image = pm::backing_image(lamp);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }
    // The middle of the lamp image: the image (20 x 8) sits centred at the bottom.
    static QRgb lamp_face(HWND lamp) { return pixel(lamp, lamp_cx / 2, 4); }

    static HAB hab;
    static HMQ hmq;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
};

HAB Lamp::hab = NULLHANDLE;
HMQ Lamp::hmq = NULLHANDLE;

TEST_F(Lamp, KeepsUpToThreeCharactersOfItsTextAsTheLabel)
{
    // The first character goes into the lowest byte: "PB " packs to 0x204250. The fourth character
    // of "Lamp" is dropped, short text leaves the upper bytes zero, and both empty and null text
    // give 0.
    struct row {
        PSZ text;
        ULONG packed;
    };
    ULONG id = 100;
    for (const row& r : {row{"PB ", 'P' | 'B' << 8 | ' ' << 16}, row{"SUS", 'S' | 'U' << 8 | 'S' << 16},
                         row{"Lamp", 'L' | 'a' << 8 | 'm' << 16}, row{"A", 'A'}, row{"", 0},
                         row{nullptr, 0}}) {
        const HWND lamp = make_lamp(r.text, id++);
        ASSERT_NE(lamp, NULLHANDLE);
        EXPECT_EQ(WinQueryWindowULong(lamp, QWL_LEDLABEL), r.packed) << (r.text ? r.text : "(none)");
        EXPECT_EQ(WinQueryWindowUShort(lamp, QWS_LEDSTATE), LED_OFF);
        WinDestroyWindow(lamp);
    }
}

TEST_F(Lamp, PaintsTheDarkOrLitImageCentredBelowItsLabelOnPaleGray)
{
    const HWND lamp = make_lamp("PB ", 1003);
    ASSERT_NE(lamp, NULLHANDLE);
    WinSendMsg(lamp, WM_PAINT, 0, 0);
    EXPECT_EQ(lamp_face(lamp), dark);
    // The centred image covers columns 5 to 24, so columns 0 and 29 must show the background.
    EXPECT_EQ(pixel(lamp, 0, 4), pale_gray) << "left of the 20-pixel image";
    EXPECT_EQ(pixel(lamp, lamp_cx - 1, 4), pale_gray) << "right of it";
    // Counting starts at row 9, clear of the image in rows 0 to 7, so only the label can add to
    // it. The low threshold avoids tying the test to exact glyph shapes.
    int label_pixels = 0;
    for (LONG y = 9; y < lamp_cy; ++y)
        for (LONG x = 0; x < lamp_cx; ++x)
            label_pixels += pixel(lamp, x, y) != pale_gray;
    EXPECT_GT(label_pixels, 10) << "the label is drawn above the image";

    // The new state travels in the first parameter of WM_ENABLE. No WM_PAINT is sent before the
    // check, so the pixels can only come from the handling of this message.
    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
    EXPECT_EQ(lamp_face(lamp), lit) << "drawn at once, without waiting for a paint";
    EXPECT_EQ(WinQueryWindowUShort(lamp, QWS_LEDSTATE), LED_ON);
    WinSendMsg(lamp, WM_PAINT, 0, 0);
    EXPECT_EQ(lamp_face(lamp), lit) << "a repaint shows the stored state";
    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_OFF), 0);
    EXPECT_EQ(lamp_face(lamp), dark);
    WinDestroyWindow(lamp);
}

TEST_F(Lamp, BlinkInvertsAtOnceAndAtEveryTickUntilOnOrOffFixesIt)
{
    const HWND lamp = make_lamp("PB ", 1003);
    WinSendMsg(lamp, WM_PAINT, 0, 0);

    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_BLINK), 0);
    EXPECT_EQ(lamp_face(lamp), lit) << "a dark lamp lights at once";
    // A tick sent by hand makes the inversion testable without waiting for the clock.
    WinSendMsg(lamp, WM_TIMER, 0, 0);
    EXPECT_EQ(lamp_face(lamp), dark) << "and darkens at the tick";
    // From dark, the first message lights the lamp and the second darkens it: a repeated LED_BLINK
    // inverts again instead of being ignored.
    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_BLINK), 0);
    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_BLINK), 0);
    EXPECT_EQ(lamp_face(lamp), dark) << "two blinks in a row invert twice";

    // The real timer ticks: wait for a tick to change the state.
    const USHORT before = WinQueryWindowUShort(lamp, QWS_LEDSTATE);
    QMSG qmsg;
    // The filter takes only WM_TIMER from the queue. The tick is dispatched before the window is
    // compared, so the lamp has already handled it when the loop ends, and exactly one of its
    // ticks lies between the two states compared.
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, WM_TIMER, WM_TIMER)) {
        WinDispatchMsg(hab, &qmsg);
        if (qmsg.hwnd == lamp)
            break;
    }
    EXPECT_NE(WinQueryWindowUShort(lamp, QWS_LEDSTATE), before) << "the 500 ms timer inverts it";

    WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
    EXPECT_EQ(lamp_face(lamp), lit) << "on during a blink shows the lit image whatever the last tick did";
    EXPECT_TRUE(WinStartTimer(hab, lamp, 7, 1)) << "a timer of the test's own to wait with";
    // The test's own ticks, known by id 7, are counted but not dispatched, since the lamp inverts
    // on a WM_TIMER during a blink. Other ticks are passed on, so a leftover blink tick would
    // reach the lamp and show up in the state checked below.
    for (int ticks = 0; ticks < 3 && WinGetMsg(hab, &qmsg, NULLHANDLE, WM_TIMER, WM_TIMER);)
        if (qmsg.hwnd == lamp && qmsg.mp1 == 7)
            ++ticks;
        else
            WinDispatchMsg(hab, &qmsg);
    WinStopTimer(hab, lamp, 7);
    EXPECT_EQ(WinQueryWindowUShort(lamp, QWS_LEDSTATE), LED_ON);
    WinDestroyWindow(lamp);
}

// The label is drawn again, without erasing, at every state change: the pixels it leaves
// must be the same whether it was drawn once or many times, and the same a repaint gives.
TEST_F(Lamp, TheLabelKeepsItsPixelsThroughManyStateChanges)
{
    for (PSZ text : {"SUS", "PB "}) {
        const HWND lamp = make_lamp(text, 1002);
        ASSERT_NE(lamp, NULLHANDLE);
        WinSendMsg(lamp, WM_PAINT, 0, 0);
        WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
        // The copy owns its pixels; the backing image itself goes on changing as the lamp is
        // redrawn.
        const QImage once = pm::backing_image(lamp)->copy();
        for (int i = 0; i < 10; ++i) {
            WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_OFF), 0);
            WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
        }
        // The loop ends lit, the blink darkens the lamp and the tick lights it again. Both
        // pictures thus show the lit state, and a difference can only come from the repeated
        // drawing.
        WinSendMsg(lamp, WM_ENABLE, MPFROMSHORT(LED_BLINK), 0);
        WinSendMsg(lamp, WM_TIMER, 0, 0);
        const QImage many = pm::backing_image(lamp)->copy();
        int changed = 0;
        for (int y = 0; y < once.height(); ++y)
            for (int x = 0; x < once.width(); ++x)
                changed += once.pixel(x, y) != many.pixel(x, y);
        EXPECT_EQ(changed, 0) << text << ": pixels that 21 more drawings of the label changed";
        WinSendMsg(lamp, WM_PAINT, 0, 0);
        EXPECT_TRUE(*pm::backing_image(lamp) == many) << text << ": a repaint draws what the changes left";
        WinDestroyWindow(lamp);
    }
}

TEST_F(Lamp, AllLampsShareOneBitmapLoadedByTheFirstAndDeletedWithTheLast)
{
    // This holds only if the lamps of the tests before are gone; otherwise the first lamp here
    // would not be the one that loads the bitmap.
    ASSERT_EQ(ledRefCount, 0);
    const HWND first = make_lamp("SUS", 1002);
    const HBITMAP shared = ledBitmap;
    ASSERT_NE(shared, NULLHANDLE);
    BITMAPINFOHEADER info{};
    info.cbFix = sizeof info;
    ASSERT_TRUE(GpiQueryBitmapParameters(shared, &info));
    // Two 20 x 8 images, the dark and the lit one, stand side by side: 2 * 20 = 40.
    EXPECT_EQ(info.cx, 40);
    EXPECT_EQ(info.cy, 8);

    const HWND second = make_lamp("PB ", 1003);
    EXPECT_EQ(ledBitmap, shared) << "the second lamp does not load it again";
    EXPECT_EQ(ledRefCount, 2);
    // The lamp that loaded the bitmap goes first, which shows that its life hangs on the count and
    // not on its creator.
    WinDestroyWindow(first);
    EXPECT_EQ(ledBitmap, shared) << "one lamp left keeps it";
    // Drawing from the bitmap proves that it still exists; an unchanged handle alone would not.
    WinSendMsg(second, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
    EXPECT_EQ(lamp_face(second), lit);
    WinDestroyWindow(second);
    EXPECT_EQ(ledRefCount, 0);
    EXPECT_FALSE(GpiQueryBitmapParameters(shared, &info)) << "the last lamp deleted the bitmap";
}

}  // namespace
