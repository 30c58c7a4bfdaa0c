// Keys and the keyboard focus: WM_CHAR with its flags, repeat count, scan code, character and
// virtual key for the window with the focus, and WM_SETFOCUS when that window gains or loses
// it. Keys are QKeyEvents with the X keycode a keyboard gives, sent to the widget with the
// focus as Qt delivers them.
#include "platform/pm/controls.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/resources.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include <ostream>
#include <utility>
#include <vector>

namespace {

// drain() stops at the first WM_TIMER that carries this number, so another timer on the queue with
// the same number would end it too early.
constexpr ULONG ID_DRAINED = 78;
// key() adds it to build the event, so scan code 0x2C (44) goes out as keycode 52.
constexpr quint32 X_KEYCODE_OFFSET = 8;  // an X keycode is the set-1 scan code plus 8 here

struct message {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    // Compares all four members, so comparing two lists checks the window, every packed field and
    // the order of arrival at once.
    bool operator==(const message&) const = default;
};

// GoogleTest prints a failing list through this. The last branch takes whatever is left for
// WM_SETFOCUS, which holds because KeysWndProc records three kinds of message; a fourth kind needs
// its own branch here. The int() casts keep byte-sized fields from being printed as characters,
// and std::dec at the end undoes the hex for whatever is printed next.
std::ostream& operator<<(std::ostream& out, const message& m)
{
    out << "{hwnd " << std::hex << m.hwnd;
    if (m.msg == WM_CHAR)
        out << ", WM_CHAR flags 0x" << CHARMSG_FLAGS(m.mp1) << std::dec << " repeat "
            << int(CHARMSG_REPEAT(m.mp1)) << std::hex << " scan 0x" << int(CHARMSG_SCANCODE(m.mp1))
            << " chr 0x" << CHARMSG_CHR(m.mp2) << " vk 0x" << CHARMSG_VKEY(m.mp2);
    else if (m.msg == WM_COMMAND)
        out << ", WM_COMMAND " << std::dec << SHORT1FROMMP(m.mp1);
    else
        out << ", WM_SETFOCUS other " << HWNDFROMMP(m.mp1) << " gained " << SHORT1FROMMP(m.mp2);
    return out << std::dec << "}";
}

// Shared by every window of class "Keys", so one list shows the order of messages across two
// clients. drain() hands it over and empties it.
std::vector<message> seen;

MRESULT KeysWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_CHAR || msg == WM_SETFOCUS || msg == WM_COMMAND) {
        seen.push_back({hwnd, msg, mp1, mp2});
        return 0;
    }
    // The default answer to WM_CLOSE in PM is to post WM_QUIT, which would make WinGetMsg return
    // FALSE and end drain() before its timer.
    if (msg == WM_CLOSE)
        return 0;
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

message char_msg(HWND hwnd, USHORT flags, BYTE scan, USHORT chr, USHORT vk = 0)
{
    // Flags take the low 16 bits, the repeat count, 1 here, the next eight and the scan code the
    // top eight: scan 0x2C gives 0x2C010000 plus the flags. The cast to ULONG comes before the
    // shift, because a code from 0x80 up would otherwise move into the sign bit of an int.
    return {hwnd, WM_CHAR, static_cast<MPARAM>(flags | (1u << 16) | (ULONG(scan) << 24)), MPFROM2SHORT(chr, vk)};
}

// "other" is the window at the far end of the change: the one that had the focus before when
// gained is true, the one that gets it when gained is false.
message focus_msg(HWND hwnd, HWND other, bool gained)
{
    return {hwnd, WM_SETFOCUS, MPFROMHWND(other), MPFROMSHORT(gained ? TRUE : FALSE)};
}

// The anchor block, queue and classes serve the whole suite, while each test gets its own frame,
// client and spin button. A test sends keys or moves the focus, then compares what drain() returns
// with the full list it expects, so a surplus message fails it as much as a lacking one.
class KeyboardInput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Keys", KeysWndProc, 0, 0);
        // Windows of this class go straight to the default procedure and leave nothing in seen, so
        // whatever a test finds there came to a "Keys" window.
        WinRegisterClass(hab, "Quiet", WinDefWindowProc, 0, 0);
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
        spin = WinCreateWindow(client, WC_SPINBUTTON, nullptr, WS_VISIBLE | SPBS_MASTER | SPBS_NUMERICONLY, 10,
                               10, 60, 20, client, HWND_TOP, 1000, nullptr, nullptr);
        ASSERT_NE(spin, NULLHANDLE);
        // The range runs from 0 to 999 and is set before the value, so that the 4 falls inside it.
        WinSendMsg(spin, SPBM_SETLIMITS, 999, 0);
        WinSendMsg(spin, SPBM_SETCURRENTVALUE, 4, 0);
        activate(frame);
        ASSERT_EQ(WinQueryFocus(HWND_DESKTOP), client) << "an activated frame gives its client the focus";
        // Throws away the focus messages of this activation, and whatever the windows of the test
        // before recorded while they were destroyed.
        drain();
    }
    void TearDown() override
    {
        WinDestroyWindow(frame);
        // Set by the one test that makes a second frame; GoogleTest builds a new fixture object
        // per test, so it is NULLHANDLE in the others.
        if (other != NULLHANDLE)
            WinDestroyWindow(other);
    }

    HWND make_frame(LONG x, HWND* client_out)
    {
        // The menu and accelerators of the accelerator tests (Ctrl+o is 2001, F5 2040).
        ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER | FCF_MENU | FCF_ACCELTABLE;
        const HWND f = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Keys", "", 0, 0, 1, client_out);
        // Frames are 300 wide, so the second one at x 320 stands clear of the first at 0.
        WinSetWindowPos(f, HWND_TOP, x, 100, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a handle.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(pm::widget_of(f)));
        return f;
    }
    static void activate(HWND f)
    {
        WinSetActiveWindow(HWND_DESKTOP, f);
        // The window system activates in its own time, so the wait runs Qt's loop until it has
        // happened. A failed ASSERT leaves this helper but not its caller; SetUp therefore checks
        // the focus itself afterwards.
        ASSERT_TRUE(QTest::qWaitForWindowActive(pm::widget_of(f)));
    }

    // A key as the keyboard gives it (scan: its set-1 code), to the widget with the focus.
    static void key(QEvent::Type type, Qt::Key qt_key, BYTE scan, const QString& text,
                    Qt::KeyboardModifiers mods = Qt::NoModifier, bool autorepeat = false)
    {
        // The two zeros are the native virtual key and native modifiers, so the message has to be
        // worked out from the Qt key, the modifiers, the text and the scan code.
        QKeyEvent e(type, qt_key, mods, scan + X_KEYCODE_OFFSET, 0, 0, text, autorepeat);
        // Looked up for each event, so a press and its release go to different widgets when the
        // focus moves in between.
        QWidget* to = QApplication::focusWidget();
        ASSERT_NE(to, nullptr);
        // sendEvent delivers before it returns, which is why the event can live on the stack.
        QApplication::sendEvent(to, &e);
    }
    static void stroke(Qt::Key qt_key, BYTE scan, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        key(QEvent::KeyPress, qt_key, scan, text, mods);
        key(QEvent::KeyRelease, qt_key, scan, text, mods);
    }

    // Every message the windows got since the last drain.
    std::vector<message> drain()
    {
        // WinGetMsg waits while the queue is empty, so the timer is what ends the loop once the
        // windows have had their messages.
        WinStartTimer(hab, client, ID_DRAINED, 1);
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            if (qmsg.msg == WM_TIMER && LONGFROMMP(qmsg.mp1) == ID_DRAINED)
                break;
            WinDispatchMsg(hab, &qmsg);
        }
        // A PM timer goes on firing until stopped, and a late tick would end the next drain() too
        // soon.
        WinStopTimer(hab, client, ID_DRAINED);
        // Returns the list and leaves an empty one, so each drain() starts from nothing.
        return std::exchange(seen, {});
    }

    static inline HAB hab = NULLHANDLE;
    static inline HMQ hmq = NULLHANDLE;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND spin = NULLHANDLE;
    HWND other = NULLHANDLE;
};

TEST_F(KeyboardInput, APressAndItsReleaseCarryWhatTheKeyIs)
{
    constexpr USHORT SC = KC_SCANCODE;
    struct row {
        const char* name;
        Qt::Key qt_key;
        Qt::KeyboardModifiers mods;
        BYTE scan;
        QString text;
        USHORT flags;  // of the press; the release adds KC_KEYUP and KC_LONEKEY
        USHORT chr;
        USHORT vk;
    };
    // The expected character does not simply follow the text: Ctrl+Z brings text 0x1A and must
    // give 'z'. The space bar has both a character and a virtual key, Page Up and F6 have no
    // character, and the keypad minus has no virtual key.
    const row rows[] = {
        {"a letter", Qt::Key_Z, Qt::NoModifier, 0x2C, "z", KC_CHAR | SC, 'z', 0},
        {"Shift and a letter", Qt::Key_Z, Qt::ShiftModifier, 0x2C, "Z", KC_CHAR | SC | KC_SHIFT, 'Z', 0},
        {"Ctrl and a letter: the letter, not the control code", Qt::Key_Z, Qt::ControlModifier, 0x2C,
         QString(QChar(0x1A)), KC_CHAR | SC | KC_CTRL, 'z', 0},
        {"Alt and a digit", Qt::Key_3, Qt::AltModifier, 0x04, "3", KC_CHAR | SC | KC_ALT, '3', 0},
        {"the space bar: a character and a virtual key", Qt::Key_Space, Qt::NoModifier, 0x39, " ",
         KC_CHAR | KC_VIRTUALKEY | SC, ' ', VK_SPACE},
        {"Page Up", Qt::Key_PageUp, Qt::NoModifier, 0x68, "", KC_VIRTUALKEY | SC, 0, VK_PAGEUP},
        {"keypad minus", Qt::Key_Minus, Qt::KeypadModifier, 0x4A, "-", KC_CHAR | SC, '-', 0},
        {"F6", Qt::Key_F6, Qt::NoModifier, 0x40, "", KC_VIRTUALKEY | SC, 0, VK_F6},
        {"a letter beyond ASCII", Qt::Key_Udiaeresis, Qt::NoModifier, 0x1A, QString(QChar(0xFC)),
         KC_CHAR | SC, 0xFC, 0},
    };
    for (const row& r : rows) {
        stroke(r.qt_key, r.scan, r.text, r.mods);
        const std::vector<message> want{char_msg(client, r.flags, r.scan, r.chr, r.vk),
                                        char_msg(client, r.flags | KC_KEYUP | KC_LONEKEY, r.scan, r.chr, r.vk)};
        // Drained row by row, so a failure names its key and leaves nothing over for the next row.
        EXPECT_EQ(drain(), want) << r.name;
    }
}

TEST_F(KeyboardInput, OnePlaceGivesOneScanCodeWhateverTheLayoutPrintsOnIt)
{
    // The key right of left Shift and the first letter of the upper row, as each layout has them.
    struct row {
        const char* layout;
        Qt::Key qt_key;
        QString text;
        BYTE scan;
    };
    const row rows[] = {
        {"QWERTY Z", Qt::Key_Z, "z", 0x2C},       {"QWERTZ Y", Qt::Key_Y, "y", 0x2C},
        {"AZERTY W", Qt::Key_W, "w", 0x2C},       {"Dvorak ;", Qt::Key_Semicolon, ";", 0x2C},
        {"QWERTY Q", Qt::Key_Q, "q", 0x10},       {"AZERTY A", Qt::Key_A, "a", 0x10},
        {"Dvorak '", Qt::Key_Apostrophe, "'", 0x10},
    };
    for (const row& r : rows) {
        key(QEvent::KeyPress, r.qt_key, r.scan, r.text);
        const std::vector<message> got = drain();
        // An ASSERT, since the next lines read got[0].
        ASSERT_EQ(got.size(), 1u) << r.layout;
        EXPECT_EQ(CHARMSG_SCANCODE(got[0].mp1), r.scan) << r.layout;
        EXPECT_EQ(CHARMSG_CHR(got[0].mp2), r.text.at(0).unicode()) << r.layout;
        // Lets the key up and discards that message, so no key is still held when the next row
        // presses the same place.
        key(QEvent::KeyRelease, r.qt_key, r.scan, r.text);
        drain();
    }
}

TEST_F(KeyboardInput, AnAutoRepeatIsAPressThatWasDownBeforeAndNoRelease)
{
    key(QEvent::KeyPress, Qt::Key_X, 0x2D, "x");
    // Qt tells each repeat as a release and a press, both marked.
    for (int i = 0; i < 2; ++i) {
        key(QEvent::KeyRelease, Qt::Key_X, 0x2D, "x", Qt::NoModifier, true);
        key(QEvent::KeyPress, Qt::Key_X, 0x2D, "x", Qt::NoModifier, true);
    }
    key(QEvent::KeyRelease, Qt::Key_X, 0x2D, "x");
    // Six events make four messages: the two releases marked as repeats vanish and their presses
    // carry KC_PREVDOWN. The repeats are of the same key, so the last release still counts as a
    // lone key.
    const std::vector<message> want{
        char_msg(client, KC_CHAR | KC_SCANCODE, 0x2D, 'x'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_PREVDOWN, 0x2D, 'x'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_PREVDOWN, 0x2D, 'x'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_KEYUP | KC_LONEKEY, 0x2D, 'x'),
    };
    EXPECT_EQ(drain(), want);
}

TEST_F(KeyboardInput, AReleaseAfterAnotherPressIsNoLoneKey)
{
    // A modifier key's own event carries the state from before it, as X tells it.
    key(QEvent::KeyPress, Qt::Key_Shift, 0x2A, "");
    stroke(Qt::Key_Z, 0x2C, "Z", Qt::ShiftModifier);
    key(QEvent::KeyRelease, Qt::Key_Shift, 0x2A, "", Qt::ShiftModifier);
    // KC_SHIFT tells the state after the event, the reverse of what the event carries: the Shift
    // press comes without the modifier and is expected with the flag, its release the other way
    // round. Z went down in between, so Shift loses KC_LONEKEY, while Z, with nothing pressed
    // during its stroke, keeps it.
    const std::vector<message> want{
        char_msg(client, KC_SCANCODE | KC_SHIFT, 0x2A, 0),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_SHIFT, 0x2C, 'Z'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_SHIFT | KC_KEYUP | KC_LONEKEY, 0x2C, 'Z'),
        char_msg(client, KC_SCANCODE | KC_KEYUP, 0x2A, 0),
    };
    EXPECT_EQ(drain(), want);
}

TEST_F(KeyboardInput, AnAcceleratorTakesItsPressFirstAndLeavesTheRelease)
{
    stroke(Qt::Key_O, 0x18, QString(QChar(0x0F)), Qt::ControlModifier);
    // The command stands in place of the press. Since the client never got that press as a
    // WM_CHAR, the release comes without KC_LONEKEY.
    const std::vector<message> ctrl_o{
        {client, WM_COMMAND, MPFROMSHORT(2001), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE)},
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_CTRL | KC_KEYUP, 0x18, 'o'),
    };
    EXPECT_EQ(drain(), ctrl_o);
    // The same for an accelerator on a virtual key without modifiers; its release carries VK_F5
    // and no character.
    stroke(Qt::Key_F5, 0x3F, "");
    const std::vector<message> f5{
        {client, WM_COMMAND, MPFROMSHORT(2040), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE)},
        char_msg(client, KC_VIRTUALKEY | KC_SCANCODE | KC_KEYUP, 0x3F, 0, VK_F5),
    };
    EXPECT_EQ(drain(), f5);
}

TEST_F(KeyboardInput, AFocusedSpinFieldGetsTheTypingAndTheClientNothing)
{
    WinSetFocus(HWND_DESKTOP, spin);
    ASSERT_EQ(WinQueryFocus(HWND_DESKTOP), spin);
    // The spin button is not of class "Keys", so its own gain is not recorded and the client's
    // loss stands alone.
    EXPECT_EQ(drain(), (std::vector<message>{focus_msg(client, spin, false)}));
    auto* field = pm::widget_of(spin)->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    // The field holds the 4 from SetUp; with it selected the 7 replaces it, where otherwise the
    // text could become 47.
    field->selectAll();
    // A digit the field takes, a letter and the space bar it refuses, and F6, which it leaves
    // and Qt hands on to the client's widget around it.
    stroke(Qt::Key_7, 0x08, "7");
    stroke(Qt::Key_Z, 0x2C, "z");
    stroke(Qt::Key_Space, 0x39, " ");
    stroke(Qt::Key_F6, 0x40, "");
    EXPECT_EQ(field->text().toStdString(), "7") << "the field has the typing";
    // The client is the spin button's owner as well as its parent, so this also shows that keys
    // the field refuses are not passed up to the owner.
    EXPECT_EQ(drain(), std::vector<message>{}) << "the client got none of it";

    WinSetFocus(HWND_DESKTOP, client);
    stroke(Qt::Key_Z, 0x2C, "z");
    const std::vector<message> want{
        focus_msg(client, spin, true),
        char_msg(client, KC_CHAR | KC_SCANCODE, 0x2C, 'z'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_KEYUP | KC_LONEKEY, 0x2C, 'z'),
    };
    EXPECT_EQ(drain(), want) << "back on the client, keys reach it again";
}

TEST_F(KeyboardInput, KeysAWindowLeavesGoToItsOwner)
{
    // A child window of the client's, owned by it, that takes the focus when clicked.
    const HWND lamp = WinCreateWindow(client, "Quiet", nullptr, WS_VISIBLE, 100, 10, 30, 20, client, HWND_TOP,
                                      1001, nullptr, nullptr);
    ASSERT_NE(lamp, NULLHANDLE);
    // The lamp's default procedure passes on the WM_CHAR it has no use for. The messages below
    // bear the client's handle, since it is the client's procedure that records them.
    WinSetFocus(HWND_DESKTOP, lamp);
    stroke(Qt::Key_Z, 0x2C, "z");
    const std::vector<message> want{
        focus_msg(client, lamp, false),
        char_msg(client, KC_CHAR | KC_SCANCODE, 0x2C, 'z'),
        char_msg(client, KC_CHAR | KC_SCANCODE | KC_KEYUP | KC_LONEKEY, 0x2C, 'z'),
    };
    EXPECT_EQ(drain(), want);
}

TEST_F(KeyboardInput, TheFocusLeavesWithTheFrameAndComesBackWithIt)
{
    HWND other_client = NULLHANDLE;
    // Kept in the fixture's member, so TearDown destroys the frame even if an assertion ends the
    // test early.
    other = make_frame(320, &other_client);
    ASSERT_NE(other, NULLHANDLE);
    // A newly shown frame may have taken the activation, so the first one is made active again and
    // the messages of that are dropped.
    activate(frame);
    drain();

    // A key goes down, then another window activates before it comes up: the client hears the
    // press, then the loss; the release goes to the window that has the focus then.
    key(QEvent::KeyPress, Qt::Key_C, 0x2E, "c");
    activate(other);
    key(QEvent::KeyRelease, Qt::Key_C, 0x2E, "c");
    // The loss comes before the gain, and each names the other client. The release is a lone key
    // although its press went to another window: the last key pressed is tracked across windows.
    const std::vector<message> want{
        char_msg(client, KC_CHAR | KC_SCANCODE, 0x2E, 'c'),
        focus_msg(client, other_client, false),
        focus_msg(other_client, client, true),
        char_msg(other_client, KC_CHAR | KC_SCANCODE | KC_KEYUP | KC_LONEKEY, 0x2E, 'c'),
    };
    EXPECT_EQ(drain(), want);

    activate(frame);
    const std::vector<message> back{focus_msg(other_client, client, false), focus_msg(client, other_client, true)};
    EXPECT_EQ(drain(), back);
}

TEST_F(KeyboardInput, AModalDialogTakesTheFocusUntilItEnds)
{
    // A child of the frame's widget, so it goes with the frame if an assertion fails before the
    // delete below.
    QDialog* dialog = new QDialog(pm::widget_of(frame));
    dialog->setModal(true);
    auto* edit = new QLineEdit(dialog);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }));
    edit->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), edit);
    stroke(Qt::Key_A, 0x1E, "a");
    // The dialog is made by Qt alone and has no window handle, so the client is told NULLHANDLE
    // for the window that took the focus. The "a" adds no message.
    EXPECT_EQ(drain(), (std::vector<message>{focus_msg(client, NULLHANDLE, false)}))
        << "typing in the dialog is the dialog's";
    delete dialog;
    activate(frame);
    // NULLHANDLE again, now as the window the focus came from.
    EXPECT_EQ(drain(), (std::vector<message>{focus_msg(client, NULLHANDLE, true)}));
}

}  // namespace
