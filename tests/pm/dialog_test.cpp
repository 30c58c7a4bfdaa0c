// Dialogs from templates: where their controls land, how they end (Enter, Escape, Close,
// buttons), where they come back, and the rest of the program while one runs.

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/host.h"
#include "platform/pm/resources.h"
#include "platform/pm/window.h"

#include "tests/pm/modal_driver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr ULONG UM_REPORT = WM_USER + 6;
constexpr ULONG ID_BLINK = 1;

struct received {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
};

// Everything the dialog procedures and the owner's windows were sent.
std::vector<received> log_of;

bool logged(HWND hwnd, ULONG msg)
{
    return std::any_of(log_of.begin(), log_of.end(),
                       [&](const received& r) { return r.hwnd == hwnd && r.msg == msg; });
}

std::vector<USHORT> commands_to(HWND hwnd)
{
    std::vector<USHORT> ids;
    for (const received& r : log_of)
        if (r.hwnd == hwnd && r.msg == WM_COMMAND)
            ids.push_back(SHORT1FROMMP(r.mp1));
    return ids;
}

MRESULT RecorderProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    log_of.push_back({hwnd, msg, mp1});
    if (msg == WM_CLOSE)
        return 0;
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// A procedure that leaves everything to the default one, as About does.
HWND last_dialog = NULLHANDLE;
HWND initdlg_focus = NULLHANDLE;
MRESULT PlainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    log_of.push_back({hwnd, msg, mp1});
    if (msg == WM_INITDLG) {
        last_dialog = hwnd;
        initdlg_focus = HWNDFROMMP(mp1);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// The position handling of a dialog that remembers where it was: restored in WM_INITDLG,
// saved on every later move, as the program's velocity dialog does.
struct saved_position {
    bool stored = false;
    LONG x = 0, y = 0;
} saved;
bool position_ready = false;
int moves_while_initialising = 0;

MRESULT RememberingDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        last_dialog = hwnd;
        if (saved.stored)
            WinSetWindowPos(hwnd, HWND_TOP, saved.x, saved.y, 0, 0, SWP_MOVE);
        position_ready = true;
        break;
    case WM_MOVE:
        if (!position_ready) {
            ++moves_while_initialising;
            break;
        }
        {
            RECTL rect;
            WinQueryWindowRect(hwnd, &rect);
            POINTL corner{rect.xLeft, rect.yBottom};
            WinMapWindowPoints(hwnd, HWND_DESKTOP, &corner, 1);
            saved = {true, corner.x, corner.y};
        }
        break;
    case WM_COMMAND:
        position_ready = false;
        WinDismissDlg(hwnd, SHORT1FROMMP(mp1));
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

int app_argc = 1;
char app_name[] = "dialog_test";
char* app_argv[] = {app_name, nullptr};

class Dialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        new QApplication(app_argc, app_argv);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "Recorder", RecorderProc, 0, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        delete qApp;
    }

    void SetUp() override
    {
        ULONG flags = FCF_TITLEBAR | FCF_SIZEBORDER;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, "Recorder", "Owner", 0, 0, 1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 100, 80, 500, 300, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        lamp = WinCreateWindow(client, "Recorder", "SUS", WS_VISIBLE, 10, 10, 40, 20, client, HWND_TOP,
                               1002, nullptr, nullptr);
        ASSERT_NE(lamp, NULLHANDLE);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pm::widget_of(frame)));
        log_of.clear();
        last_dialog = NULLHANDLE;
    }
    void TearDown() override { WinDestroyWindow(frame); }

    static QRect client_rect_of(HWND dialog, HWND control)
    {
        RECTL r;
        WinQueryWindowRect(control, &r);
        POINTL corner{0, 0};
        WinMapWindowPoints(control, dialog, &corner, 1);
        return QRect(corner.x, corner.y, r.xRight, r.yTop);
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND lamp = NULLHANDLE;
};

TEST_F(Dialog, ControlsSitAtTheirTemplatePositionsInPixels)
{
    const QFontMetrics fm(QApplication::font());
    const auto px_x = [&](int du) { return du * fm.averageCharWidth() / 4; };
    const auto px_y = [&](int du) { return du * fm.height() / 8; };
    struct row {
        const char* name;
        ULONG id;
        int x, y, cx, cy;  // dialog units
    };
    const row rows[] = {
        {"group box", 1405, 5, 26, 138, 103},
        {"first check box", 1406, 9, 111, 126, 10},
        {"indented check box", 1407, 24, 100, 104, 10},
        {"OK", 1, 5, 5, 40, 14},
        {"Cancel", 2, 50, 5, 40, 14},
    };
    when_modal([&](QWidget* modal) {
        const HWND dlg = last_dialog;
        ASSERT_NE(dlg, NULLHANDLE);
        EXPECT_EQ(pm::find_window(dlg)->id, 1404u);
        EXPECT_EQ(modal->windowTitle(), "Boxes");
        // A template without a system menu gives no Close button.
        EXPECT_FALSE(modal->windowFlags() & Qt::WindowCloseButtonHint);
        // The template's size is the client area, its position counts from the owner's
        // lower-left corner.
        EXPECT_EQ(modal->size(), QSize(px_x(148), px_y(131)));
        POINTL corner{0, 0};
        WinMapWindowPoints(dlg, HWND_DESKTOP, &corner, 1);
        EXPECT_EQ(corner.x, 100 + px_x(64));
        EXPECT_EQ(corner.y, 80 + px_y(9));
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            const HWND control = WinWindowFromID(dlg, r.id);
            ASSERT_NE(control, NULLHANDLE);
            EXPECT_EQ(client_rect_of(dlg, control), QRect(px_x(r.x), px_y(r.y), px_x(r.cx), px_y(r.cy)));
            // The same place seen from Qt, whose origin is the top-left corner.
            const QRect qt = pm::widget_of(control)->geometry();
            EXPECT_EQ(qt, QRect(px_x(r.x), modal->height() - px_y(r.y) - px_y(r.cy), px_x(r.cx), px_y(r.cy)));
        }
        // WM_INITDLG offered the first tab stop, and it has the focus.
        EXPECT_EQ(initdlg_focus, WinWindowFromID(dlg, 1406));
        EXPECT_EQ(modal->focusWidget(), pm::widget_of(initdlg_focus));
        EXPECT_EQ(WinSendDlgItemMsg(dlg, 1406, BM_SETCHECK, MPFROMSHORT(1), 0), 0u);
        EXPECT_EQ(WinSendDlgItemMsg(dlg, 1406, BM_QUERYCHECK, 0, 0), 1u);
        WinPostMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_OK), 0);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlainDlgProc, 0, 1404, nullptr), DID_OK);
    // The dialog and its controls are gone with it.
    EXPECT_FALSE(WinIsWindow(hab, initdlg_focus));
    EXPECT_FALSE(WinIsWindow(hab, last_dialog));
}

TEST_F(Dialog, EnterEscapeAndCloseEndAsCommands)
{
    enum class act { enter_on_box, enter_on_cancel, escape, close };
    struct row {
        const char* name;
        act action;
        std::vector<USHORT> commands;  // what the procedure is sent
        ULONG result;
    };
    const row rows[] = {
        {"Enter presses the default button", act::enter_on_box, {1}, 1},
        {"Enter presses a focused push button", act::enter_on_cancel, {2}, 2},
        {"Escape is Cancel", act::escape, {2}, 2},
        {"the frame's Close is Cancel", act::close, {2}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_of.clear();
        when_modal([&](QWidget* modal) {
            const HWND dlg = last_dialog;
            switch (r.action) {
            case act::enter_on_box:
                WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, 1406));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                break;
            case act::enter_on_cancel:
                WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, 2));
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                break;
            case act::escape:
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : modal, Qt::Key_Escape);
                break;
            case act::close:
                modal->close();
                break;
            }
        });
        EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlainDlgProc, 0, 1404, nullptr), r.result);
        EXPECT_EQ(commands_to(last_dialog), r.commands);
        // Nothing reached the owner: the dialog's keys and Close are the dialog's.
        EXPECT_FALSE(logged(client, WM_CLOSE));
        EXPECT_TRUE(commands_to(client).empty());
    }
}

TEST_F(Dialog, AMovedDialogComesBackWhereItWas)
{
    saved = {};
    moves_while_initialising = 0;
    QPoint left_at;
    // First run: the user drags the dialog elsewhere and cancels.
    when_modal([&](QWidget* modal) {
        EXPECT_TRUE(modal->windowFlags() & Qt::WindowCloseButtonHint);
        modal->move(modal->pos() + QPoint(37, 23));
        left_at = modal->pos();
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : modal, Qt::Key_Escape);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, RememberingDlgProc, 0, 1400, nullptr), DID_CANCEL);
    ASSERT_TRUE(saved.stored);
    const saved_position first = saved;

    // Second run: WM_INITDLG moves it back, which is a move too.
    QPoint came_back_at;
    POINTL corner{0, 0};
    when_modal([&](QWidget* modal) {
        came_back_at = modal->pos();
        WinMapWindowPoints(last_dialog, HWND_DESKTOP, &corner, 1);
        WinPostMsg(last_dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), 0);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, RememberingDlgProc, 0, 1400, nullptr), DID_CANCEL);
    EXPECT_EQ(moves_while_initialising, 1);
    EXPECT_EQ(came_back_at, left_at);
    EXPECT_EQ(corner.x, first.x);
    EXPECT_EQ(corner.y, first.y);
    EXPECT_EQ(saved.x, first.x);
    EXPECT_EQ(saved.y, first.y);
}

TEST_F(Dialog, TheProgramGoesOnWhileADialogRuns)
{
    ASSERT_NE(WinStartTimer(hab, lamp, ID_BLINK, 10), 0u);
    std::thread player;
    when_modal([&](QWidget* modal) {
        // A report from the player thread, the lamp's timer and a repaint of the owner.
        player = std::thread([this] { WinPostMsg(client, UM_REPORT, 0, 0); });
        WinInvalidateRect(client, nullptr, TRUE);
        // The owner takes no input meanwhile.
        // (Through the window system, where modality applies, as a real click would come.)
        QWidget* frame_widget = pm::widget_of(frame);
        const QPoint in_client = pm::widget_of(client)->mapTo(frame_widget, QPoint(200, 100));
        QTest::mouseClick(frame_widget->windowHandle(), Qt::LeftButton, {}, in_client);
        auto* check = new QTimer(modal);
        QObject::connect(check, &QTimer::timeout, modal, [this] {
            if (logged(client, UM_REPORT) && logged(lamp, WM_TIMER) && logged(client, WM_PAINT))
                WinPostMsg(last_dialog, WM_COMMAND, MPFROMSHORT(DID_OK), 0);
        });
        check->start(5);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlainDlgProc, 0, 1400, nullptr), DID_OK);
    player.join();
    WinStopTimer(hab, lamp, ID_BLINK);
    EXPECT_FALSE(logged(client, WM_BUTTON1DOWN));
    EXPECT_FALSE(logged(client, WM_BUTTON1UP));
    // The owner was out of reach without a word to its children: to a lamp, WM_ENABLE is
    // a state of its own.
    EXPECT_FALSE(logged(lamp, WM_ENABLE));
    EXPECT_FALSE(logged(client, WM_ENABLE));
}

TEST_F(Dialog, ABitmapStaticShowsItsWholeBitmap)
{
    QImage shown;
    QRect where;
    when_modal([&](QWidget* modal) {
        const HWND picture = WinWindowFromID(last_dialog, 1104);
        ASSERT_NE(picture, NULLHANDLE);
        where = client_rect_of(last_dialog, picture);
        shown = modal->grab().toImage();
        WinPostMsg(last_dialog, WM_COMMAND, MPFROMSHORT(DID_OK), 0);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlainDlgProc, 0, 1403, nullptr), DID_OK);
    const QFontMetrics fm(QApplication::font());
    const pm::bitmap_resource* bitmap = pm::find_resource<pm::bitmap_resource>(1104);
    ASSERT_NE(bitmap, nullptr);
    // Its own size, from the static's lower-left corner.
    EXPECT_EQ(where, QRect(35 * fm.averageCharWidth() / 4, 70 * fm.height() / 8, bitmap->cx, bitmap->cy));
    for (LONG y = 0; y < bitmap->cy; ++y)
        for (LONG x = 0; x < bitmap->cx; ++x) {
            const QPoint at(where.x() + x, shown.height() - where.y() - bitmap->cy + y);
            EXPECT_EQ(shown.pixel(at) & 0xFFFFFF, bitmap->rgb_at(x, y)) << "at " << x << "," << y;
        }
}

TEST_F(Dialog, AModelessDialogLeavesItsOwnerInUseUntilItIsDestroyed)
{
    const HWND dlg = WinLoadDlg(HWND_DESKTOP, frame, PlainDlgProc, 0, 1400, nullptr);
    ASSERT_NE(dlg, NULLHANDLE) << "made and answered at once, no loop run for it";
    EXPECT_EQ(last_dialog, dlg);
    EXPECT_TRUE(logged(dlg, WM_INITDLG));
    QWidget* widget = pm::widget_of(dlg);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_FALSE(widget->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The owner still takes input: a click on its lamp reaches it.
    QTest::mouseClick(pm::widget_of(lamp), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return logged(lamp, WM_BUTTON1DOWN); }, 10000));
    // A button's command reaches the procedure; the default one hides the dialog.
    QTest::mouseClick(qobject_cast<QPushButton*>(pm::widget_of(WinWindowFromID(dlg, DID_CANCEL))), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !commands_to(dlg).empty(); }, 10000));
    EXPECT_EQ(commands_to(dlg), std::vector<USHORT>{DID_CANCEL});
    EXPECT_FALSE(widget->isVisible());
    EXPECT_TRUE(WinDestroyWindow(dlg));
    EXPECT_EQ(pm::widget_of(dlg), nullptr);
}

}  // namespace
