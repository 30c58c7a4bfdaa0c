// The frame's accelerator table: keys taken before the focused widget sees them, brought up
// to date through WM_INITMENU, letters whatever Shift and Caps Lock, nothing during a modal
// window.
#include "platform/pm/controls.h"
#include "platform/pm/host.h"
#include "platform/pm/menus.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <optional>
#include <string>
#include <vector>

namespace {

// One message as the client saw it. source is filled in for WM_COMMAND and is 0 for WM_INITMENU;
// the defaulted comparison lets a test check a whole sequence, order included.
struct received {
    ULONG msg;
    USHORT id;
    USHORT source;
    bool operator==(const received&) const = default;
};

std::ostream& operator<<(std::ostream& out, const received& r)
{
    // hex stays in force on a stream, so dec has to come back before the id and source are
    // printed.
    return out << "{msg " << std::hex << r.msg << std::dec << ", id " << r.id << ", source "
               << r.source << "}";
}

// Shared by the plain window procedure and the tests; SetUp empties it after the previous test,
// and the procedure appends in order of arrival.
std::vector<received> seen;
HWND frame = NULLHANDLE;
// What the client's WM_INITMENU does to the items, as a window enabling its commands does.
std::vector<std::pair<USHORT, bool>> enable_at_init;

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITMENU:
        seen.push_back({msg, SHORT1FROMMP(mp1), 0});
        // TRUE makes the menu look for the item in its pull-downs as well as on the bar.
        // MIA_DISABLED is the mask, so no other attribute changes, and a value of 0 enables the
        // item.
        for (auto [id, on] : enable_at_init)
            WinSendMsg(WinWindowFromID(frame, FID_MENU), MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
                       MPFROM2SHORT(MIA_DISABLED, on ? 0 : MIA_DISABLED));
        return 0;
    case WM_COMMAND:
        seen.push_back({msg, SHORT1FROMMP(mp1), SHORT1FROMMP(mp2)});
        return 0;
    case WM_CLOSE:
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

received init(USHORT menu) { return {WM_INITMENU, menu, 0}; }
// Fixes the source as an accelerator, so the same command chosen from a menu would not compare
// equal.
received command(USHORT id) { return {WM_COMMAND, id, CMDSRC_ACCELERATOR}; }

class Accelerators : public ::testing::Test {
protected:
    // Anchor block, message queue and window class last for the whole suite; the frame and its
    // spin button are made anew for each test.
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "AccelTestClient", ClientWndProc, 0, 0);
    }

    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    void SetUp() override
    {
        seen.clear();
        enable_at_init.clear();
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_ACCELTABLE;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "AccelTestClient", "Keys", 0, 0,
                                   1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        // A spin button in the client, as the window's channel and program fields are.
        const HWND hwndSpin = WinCreateWindow(client, WC_SPINBUTTON, nullptr,
                                              WS_VISIBLE | SPBS_MASTER | SPBS_NUMERICONLY, 10, 10, 60, 20,
                                              client, HWND_TOP, 1000, nullptr, nullptr);
        ASSERT_NE(hwndSpin, NULLHANDLE);
        WinSendMsg(hwndSpin, SPBM_SETLIMITS, 100, 0);
        // 42 lies within the limits 0 to 100 and serves as a marker: a key that edits the field
        // would change it.
        WinSendMsg(hwndSpin, SPBM_SETCURRENTVALUE, 42, 0);
        // The window's widget may hold the spin box or be the spin box itself; findChild looks
        // only at descendants, hence the cast as a second try.
        spin = pm::widget_of(hwndSpin)->findChild<QSpinBox*>();
        if (!spin)
            spin = qobject_cast<QSpinBox*>(pm::widget_of(hwndSpin));
        ASSERT_NE(spin, nullptr);
        spin->setFocus();
    }

    void TearDown() override { WinDestroyWindow(frame); }

    // Sends the release as well, so a table that acted on both halves of a keystroke would show up
    // as a doubled command.
    static void press(QWidget* to, Qt::Key key, Qt::KeyboardModifiers mods, const QString& text)
    {
        QTest::sendKeyEvent(QTest::Press, to, key, text, mods);
        QTest::sendKeyEvent(QTest::Release, to, key, text, mods);
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND client = NULLHANDLE;
    QSpinBox* spin = nullptr;
};

TEST_F(Accelerators, KeysMatchLettersWhateverShiftAndCapsLock)
{
    struct row {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        QString text;
        // Empty means that nothing at all may arrive, not even WM_INITMENU.
        std::optional<USHORT> command;
    };
    const row rows[] = {
        {"Ctrl+o", Qt::Key_O, Qt::ControlModifier, QString(QChar(0x0F)), 2001},
        {"Ctrl+Shift+o", Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier, "O", 2001},
        {"Ctrl+o with Caps Lock", Qt::Key_O, Qt::ControlModifier, "O", 2001},
        {"Ctrl+Alt+o", Qt::Key_O, Qt::ControlModifier | Qt::AltModifier, "o", std::nullopt},
        {"o alone", Qt::Key_O, Qt::NoModifier, "o", std::nullopt},
        {"Ctrl+r has no entry", Qt::Key_R, Qt::ControlModifier, "r", std::nullopt},
        {"F5, a virtual key", Qt::Key_F5, Qt::NoModifier, "", 2040},
        {"Shift+F5", Qt::Key_F5, Qt::ShiftModifier, "", std::nullopt},
        {"F1 in a window without help", Qt::Key_F1, Qt::NoModifier, "", 2041},
    };
    for (const row& r : rows) {
        seen.clear();
        press(spin, r.key, r.mods, r.text);
        std::vector<received> want;
        if (r.command) {
            // Open sits in File; F5's command is in no pull-down, so the bar is brought up
            // to date.
            want = {init(*r.command == 2001 ? 2000 : FID_MENU), command(*r.command)};
        }
        EXPECT_EQ(seen, want) << r.name;
    }
    EXPECT_EQ(spin->value(), 42) << "no key reached the field";
}

TEST_F(Accelerators, CtrlCAndCtrlVReachTheirCommandsNotTheFocusedSpinField)
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText("77");
    // With 42 selected, a copy by the field would replace "77" on the clipboard, and a paste would
    // turn the value into 77, which the limits allow. Either one would show below.
    spin->selectAll();

    press(spin, Qt::Key_C, Qt::ControlModifier, QString(QChar(0x03)));
    press(spin, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));

    // Each key brings up to date only the pull-down that holds its item: 2000 for command 2004,
    // 2010 for command 2011.
    const std::vector<received> want = {init(2000), command(2004), init(2010), command(2011)};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(clipboard->text().toStdString(), "77") << "Ctrl+c copied the field";
    EXPECT_EQ(spin->value(), 42) << "Ctrl+v pasted into the field";
}

TEST_F(Accelerators, ItemStateAtInitMenuDecidesWhetherTheShortcutActs)
{
    // The window disables Play and enables Stop (disabled in the resource) when asked.
    enable_at_init = {{2002, false}, {2003, true}};
    press(spin, Qt::Key_P, Qt::ControlModifier, "p");
    press(spin, Qt::Key_S, Qt::ControlModifier, "s");
    // Ctrl+p yields only its WM_INITMENU, because the handler disables 2002 while it runs; Ctrl+s
    // gets its command, because 2003 was enabled the same way. The item's state must therefore be
    // read after the message has been handled.
    const std::vector<received> want = {init(2000), init(2000), command(2003)};
    EXPECT_EQ(seen, want);

    // Auto-repeat asks again each time.
    seen.clear();
    enable_at_init = {{2002, true}};
    QTest::sendKeyEvent(QTest::Press, spin, Qt::Key_P, "p", Qt::ControlModifier);
    enable_at_init = {{2002, false}};
    // Built by hand to set the auto-repeat flag, the last argument. The key is still down from the
    // press above, but the item is disabled by now, so only WM_INITMENU follows.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_P, Qt::ControlModifier, "p", true);
    QApplication::sendEvent(spin, &repeat);
    const std::vector<received> repeated = {init(2000), command(2002), init(2000)};
    EXPECT_EQ(seen, repeated);
}

TEST_F(Accelerators, NoFrameAcceleratorWhileAModalWindowRuns)
{
    QDialog dialog;
    dialog.setModal(true);
    // Fires once dialog.exec() is running its event loop, so the key is sent while the modal
    // window is up; reject() then lets exec() return.
    QTimer::singleShot(0, &dialog, [&] {
        press(spin, Qt::Key_O, Qt::ControlModifier, "o");
        dialog.reject();
    });
    dialog.exec();
    EXPECT_TRUE(seen.empty());

    press(spin, Qt::Key_O, Qt::ControlModifier, "o");
    const std::vector<received> after = {init(2000), command(2001)};
    EXPECT_EQ(seen, after) << "the accelerators are back once it ends";
}

TEST_F(Accelerators, ClientHasTheFocusWhenTheFrameActivates)
{
    // A fresh frame, nothing focused in it yet: the spin field is the first widget that
    // takes focus, but the keys belong to the client.
    spin->clearFocus();
    QWidget* top = pm::widget_of(frame);
    top->activateWindow();
    // Activation is asynchronous, so the focus can be checked only after the window system has
    // confirmed it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    // Qt's view of the focus and the window layer's own must name the same window.
    EXPECT_EQ(QApplication::focusWidget(), pm::widget_of(client));
    EXPECT_EQ(WinQueryFocus(HWND_DESKTOP), client);
}

}  // namespace
