// The piano as assistive technology and the keyboard reach it, in the program's own window:
// through Qt's accessibility interface of the client (a control named "Piano" with a child
// per key, named by its note, pressed while it sounds; the lamps with their state), and
// through the keys that choose a key and play it (WM_CHAR as the windowing layer sends it).
#include "playing_window.h"

#include "platform/pm/resources.h"
#include "ui/note_lights.h"
#include "ui/piano_access.h"

#include <QAccessible>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <string>
#include <vector>

namespace {

using playing_window::PlayingWindow;

constexpr int WAIT_MS = 20000;
constexpr int C4 = 60 - BASE_NOTE;

// The events of the piano's keys and of the lamps, as a screen reader's bridge gets them.
struct heard {
    QAccessible::Event type;
    QObject* object;  // the lamp's widget; null for a key
    int key;          // the key's index among the piano's children; -1 for a lamp
};
std::vector<heard> events;

void Hear(QAccessibleEvent* event)
{
    QAccessibleInterface* iface = event->accessibleInterface();
    if (!iface)
        return;
    if (!iface->object() && iface->parent())
        events.push_back({event->type(), nullptr, iface->parent()->indexOfChild(iface)});
    else if (iface->object() && pm::window_of(qobject_cast<QWidget*>(iface->object())) != NULLHANDLE &&
             (iface->object() == pm::widget_of(hwndSustainLamp) || iface->object() == pm::widget_of(hwndPlayLamp)))
        events.push_back({event->type(), iface->object(), -1});
}

bool HeardKey(QAccessible::Event type, int key)
{
    for (const heard& h : events)
        if (h.type == type && h.key == key)
            return true;
    return false;
}

class PianoAccess : public PlayingWindow {
protected:
    static void SetUpTestSuite()
    {
        PlayingWindow::SetUpTestSuite();
        // What the desktop's bridge does once a screen reader asks for the application.
        QAccessible::installUpdateHandler(Hear);
        QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        ASSERT_NE(platform, nullptr);
        platform->setActive(true);
    }
    static void TearDownTestSuite()
    {
        QAccessible::installUpdateHandler(nullptr);
        PlayingWindow::TearDownTestSuite();
    }
    void SetUp() override
    {
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        PlayingWindow::SetUp();
        focusKey = C4;
        events.clear();
    }
    void TearDown() override
    {
        AllKeysOff();
        PlayingWindow::TearDown();
    }

    static QAccessibleInterface* Piano() { return QAccessible::queryAccessibleInterface(pm::widget_of(hwndClient)); }

    // The client takes the focus as the windowing layer gives it: the widget, then the message.
    static void FocusPiano()
    {
        ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, hwndClient));
        ASSERT_TRUE(QTest::qWaitFor([] { return WinQueryFocus(HWND_DESKTOP) == hwndClient; }, 5000));
        WinSendMsg(hwndClient, WM_SETFOCUS, MPFROMHWND(hwndChannelSpin), MPFROMSHORT(TRUE));
    }
    static void FocusElsewhere()
    {
        ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, hwndChannelSpin));
        ASSERT_TRUE(QTest::qWaitFor([] { return WinQueryFocus(HWND_DESKTOP) != hwndClient; }, 5000));
        WinSendMsg(hwndClient, WM_SETFOCUS, MPFROMHWND(hwndChannelSpin), MPFROMSHORT(FALSE));
    }

    // A key as the windowing layer reports it: a press (repeat: a press of a key held
    // down) or a release, with the shift key held or not.
    static MRESULT Key(USHORT vkey, BYTE scan, bool shift, bool up, bool repeat = false)
    {
        USHORT flags = KC_VIRTUALKEY | KC_SCANCODE;
        if (shift)
            flags |= KC_SHIFT;
        if (up)
            flags |= KC_KEYUP;
        if (repeat)
            flags |= KC_PREVDOWN;
        const MPARAM mp1 = static_cast<MPARAM>(flags) | (MPARAM{1} << 16) | (static_cast<MPARAM>(scan) << 24);
        const MPARAM mp2 = MPFROM2SHORT(vkey == VK_NEWLINE ? '\r' : 0, vkey);
        return PianoFocusChar(hwndClient, mp1, mp2);
    }
    static constexpr BYTE SCAN_LEFT = 0x4B;
    static constexpr BYTE SCAN_RIGHT = 0x4D;
    static constexpr BYTE SCAN_ENTER = 0x1C;

    static QRgb Pixel(LONG x, LONG y)
    {
        const QImage* image = pm::backing_image(hwndClient);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }
    static void Repaint()
    {
        WinInvalidateRect(hwndClient, nullptr, FALSE);
        WinSendMsg(hwndClient, WM_PAINT, 0, 0);
    }
    // Black pixels on the left edge of key k's face below the black keys, inside its
    // outline: the focus frame, which a resting white key never has there.
    static int FramePixels(int k)
    {
        const RECTL key = KeyRect(k);
        int black = 0;
        for (LONG y = 2; y < KeyboardHeight() * BLACK_KEY_BOTTOM - 2; ++y)
            if (Pixel(key.xLeft + 2, y) == 0x000000)
                ++black;
        return black;
    }
};

TEST_F(PianoAccess, ThePianoIsAControlWithAChildPerKeyNamedByItsNote)
{
    QAccessibleInterface* piano = Piano();
    ASSERT_NE(piano, nullptr);
    EXPECT_EQ(piano->role(), QAccessible::Grouping);
    EXPECT_EQ(piano->text(QAccessible::Name).toStdString(), "Piano");
    EXPECT_NE(piano->text(QAccessible::Description).toStdString().find("Shift+Left"), std::string::npos);
    // The 85 keys, then the strip's controls: the two spin buttons, the two lamps and what
    // the strip shows beyond them.
    ASSERT_GE(piano->childCount(), KEY_COUNT + 4);
    struct row {
        int key;
        const char* name;
    };
    for (const row& r : {row{0, "C1"}, row{1, "C#1"}, row{C4, "C4"}, row{C4 + 1, "C#4"}, row{C4 + 9, "A4"},
                         row{KEY_COUNT - 1, "C8"}}) {
        SCOPED_TRACE(r.name);
        QAccessibleInterface* key = piano->child(r.key);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->role(), QAccessible::Button);
        EXPECT_EQ(key->text(QAccessible::Name).toStdString(), r.name);
        EXPECT_EQ(key->text(QAccessible::Value).toStdString(), "silent");
        EXPECT_FALSE(key->state().pressed);
        EXPECT_TRUE(key->state().focusable);
        EXPECT_EQ(piano->indexOfChild(key), r.key);
        // Where the key is on the screen, and the key found there.
        const RECTL rect = KeyRect(r.key);
        QWidget* widget = pm::widget_of(hwndClient);
        const QRect expected(widget->mapToGlobal(QPoint(rect.xLeft, clientHeight - rect.yTop)),
                             QSize(rect.xRight - rect.xLeft, rect.yTop - rect.yBottom));
        EXPECT_EQ(key->rect(), expected);
        // Below the black keys for a white one, the middle of its face for a black one.
        const bool black = keyTable[r.key].image == IDB_KEY_BLACK;
        const POINTL at = black ? POINTL{(rect.xLeft + rect.xRight) / 2, (rect.yBottom + rect.yTop) / 2}
                                : PointOnKey(r.key);
        const QPoint global = widget->mapToGlobal(QPoint(at.x, clientHeight - 1 - at.y));
        EXPECT_EQ(piano->childAt(global.x(), global.y()), key);
    }
    const QAccessibleInterface* lamp = piano->child(KEY_COUNT + 2);
    ASSERT_NE(lamp, nullptr);
    EXPECT_EQ(lamp->object(), pm::widget_of(hwndSustainLamp));
}

// A key is pressed while it sounds, whoever plays it, and the bridge hears of each change.
TEST_F(PianoAccess, AKeysStateFollowsItsNoteAndIsHeard)
{
    QAccessibleInterface* c4 = Piano()->child(C4);
    Mouse(WM_BUTTON1DOWN, PointOnKey(C4));
    EXPECT_TRUE(c4->state().pressed);
    EXPECT_EQ(c4->text(QAccessible::Value).toStdString(), "sounding");
    EXPECT_TRUE(HeardKey(QAccessible::StateChanged, C4));
    // The note as the driver reports it, lit on the piano, is heard too.
    events.clear();
    ASSERT_TRUE(QTest::qWaitFor([] { return litKeys[60] != 0; }, WAIT_MS));
    EXPECT_TRUE(HeardKey(QAccessible::StateChanged, C4));
    EXPECT_FALSE(Piano()->child(C4 + 2)->state().pressed) << "D4 sounds";
    events.clear();
    Mouse(WM_BUTTON1UP, PointOnKey(C4));
    ASSERT_TRUE(QTest::qWaitFor([] { return litKeys[60] == 0; }, WAIT_MS));
    EXPECT_FALSE(c4->state().pressed);
    EXPECT_EQ(c4->text(QAccessible::Value).toStdString(), "silent");
    EXPECT_TRUE(HeardKey(QAccessible::StateChanged, C4));
}

TEST_F(PianoAccess, TheLampsTellTheirState)
{
    QAccessibleInterface* sus = QAccessible::queryAccessibleInterface(pm::widget_of(hwndSustainLamp));
    QAccessibleInterface* pb = QAccessible::queryAccessibleInterface(pm::widget_of(hwndPlayLamp));
    ASSERT_NE(sus, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(sus->role(), QAccessible::StaticText);
    EXPECT_EQ(sus->text(QAccessible::Name).toStdString(), "SUS off");
    EXPECT_EQ(pb->text(QAccessible::Name).toStdString(), "PB off");
    EXPECT_EQ(sus->text(QAccessible::Value).toStdString(), "off");
    EXPECT_EQ(pb->text(QAccessible::Value).toStdString(), "off");
    Mouse(WM_BUTTON2DOWN, PointOnKey(C4));
    EXPECT_EQ(sus->text(QAccessible::Value).toStdString(), "on");
    EXPECT_EQ(sus->text(QAccessible::Name).toStdString(), "SUS on");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, QAccessible::ValueChanged);
    EXPECT_EQ(events.back().object, pm::widget_of(hwndSustainLamp));
    Mouse(WM_BUTTON2UP, PointOnKey(C4));
    EXPECT_EQ(sus->text(QAccessible::Value).toStdString(), "off");
    // Blinking, the lamp says so, not each flash.
    WinSendMsg(hwndPlayLamp, WM_ENABLE, MPFROMSHORT(LED_BLINK), 0);
    EXPECT_EQ(pb->text(QAccessible::Value).toStdString(), "blinking");
    EXPECT_EQ(pb->text(QAccessible::Name).toStdString(), "PB blinking");
    WinSendMsg(hwndPlayLamp, WM_TIMER, 0, 0);
    EXPECT_EQ(pb->text(QAccessible::Value).toStdString(), "blinking");
    WinSendMsg(hwndPlayLamp, WM_ENABLE, MPFROMSHORT(LED_OFF), 0);
    EXPECT_EQ(pb->text(QAccessible::Value).toStdString(), "off");
}

// Shift+Left and Shift+Right move the focus key, which is the piano's focus child and,
// once the keys have moved it, wears the frame while the piano has the focus; Enter plays it
// while held.
TEST_F(PianoAccess, TheKeyboardChoosesAKeyAndPlaysIt)
{
    QAccessibleInterface* piano = Piano();
    FocusPiano();
    Repaint();
    EXPECT_EQ(FramePixels(C4), 0) << "a focus gained by the mouse shows no mark";
    EXPECT_EQ(piano->focusChild(), piano->child(C4));
    EXPECT_TRUE(piano->child(C4)->state().focused);

    events.clear();
    EXPECT_TRUE(Key(VK_RIGHT, SCAN_RIGHT, true, false));
    EXPECT_TRUE(Key(VK_RIGHT, SCAN_RIGHT, true, false, true)) << "a repeat moves on";
    EXPECT_TRUE(Key(VK_RIGHT, SCAN_RIGHT, true, true));
    EXPECT_EQ(focusKey, C4 + 2);
    EXPECT_TRUE(HeardKey(QAccessible::Focus, C4 + 2));
    EXPECT_EQ(piano->focusChild(), piano->child(C4 + 2));
    EXPECT_FALSE(piano->child(C4)->state().focused);
    Repaint();
    EXPECT_EQ(FramePixels(C4), 0) << "the mark stays on C4";
    EXPECT_GT(FramePixels(C4 + 2), 4) << "no focus mark on D4";

    // Enter sounds the key until its release; a repeat strikes it no second time.
    EXPECT_TRUE(Key(VK_NEWLINE, SCAN_ENTER, false, false));
    EXPECT_EQ(keyTable[C4 + 2].sounding, 1);
    EXPECT_TRUE(piano->child(C4 + 2)->state().pressed);
    EXPECT_TRUE(QTest::qWaitFor([] { return litKeys[62] != 0; }, WAIT_MS)) << "D4 is not heard";
    const BYTE lit = litKeys[62];
    EXPECT_TRUE(Key(VK_NEWLINE, SCAN_ENTER, false, false, true));
    EXPECT_TRUE(Key(VK_NEWLINE, SCAN_ENTER, false, true));
    EXPECT_EQ(keyTable[C4 + 2].sounding, 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return litKeys[62] == 0; }, WAIT_MS));
    EXPECT_NE(lit, 0);

    // The ends hold, and the keys without Shift, or with Ctrl, are left to others.
    for (int i = 0; i < KEY_COUNT + 5; ++i)
        Key(VK_LEFT, SCAN_LEFT, true, false);
    EXPECT_EQ(focusKey, 0);
    EXPECT_FALSE(Key(VK_RIGHT, SCAN_RIGHT, false, false));
    EXPECT_EQ(focusKey, 0);
    const MPARAM ctrl = static_cast<MPARAM>(KC_VIRTUALKEY | KC_SHIFT | KC_CTRL) | (MPARAM{1} << 16);
    EXPECT_FALSE(PianoFocusChar(hwndClient, ctrl, MPFROM2SHORT(0, VK_RIGHT)));
    EXPECT_EQ(focusKey, 0);

    // Without the focus, no mark, and the focus child is the control that has it.
    FocusElsewhere();
    Repaint();
    EXPECT_EQ(FramePixels(0), 0);
    ASSERT_NE(piano->focusChild(), nullptr);
    EXPECT_EQ(piano->focusChild()->object(), pm::widget_of(hwndChannelSpin));
    EXPECT_FALSE(piano->child(0)->state().focused);
}

// The piano is reached from the keyboard alone: Tab goes round the strip's controls and the
// piano.
TEST_F(PianoAccess, TabReachesThePiano)
{
    ASSERT_TRUE(WinSetFocus(HWND_DESKTOP, hwndChannelSpin));
    ASSERT_TRUE(QTest::qWaitFor([] { return WinQueryFocus(HWND_DESKTOP) == hwndChannelSpin; }, 5000));
    bool reached = false;
    for (int i = 0; i < 4 && !reached; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = WinQueryFocus(HWND_DESKTOP) == hwndClient;
    }
    EXPECT_TRUE(reached) << "Tab never reaches the piano";
}

// Enter held while the focus leaves the piano ends its note: the release goes elsewhere.
TEST_F(PianoAccess, ANoteHeldByEnterEndsWhenThePianoLosesTheFocus)
{
    FocusPiano();
    EXPECT_TRUE(Key(VK_ENTER, SCAN_ENTER, false, false));
    EXPECT_EQ(keyTable[C4].sounding, 1);
    FocusElsewhere();
    EXPECT_EQ(keyTable[C4].sounding, 0);
}

}  // namespace
