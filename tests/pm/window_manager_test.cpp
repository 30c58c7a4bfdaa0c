// Under a real window manager (openbox on Xvfb), where a frame's decorations lie outside its
// widget: a frame placed from a stored rectangle, closed, and placed again from what it
// reported, comes back at the same outer rectangle, and minimizing and restoring it tell
// the client nothing; a dialog's client area is its template's, and moved, closed and opened
// again it comes back where it was. The layer picks xcb by itself when QT_QPA_PLATFORM is
// unset and DISPLAY is set.
#include "platform/pm/dialogs.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/window_manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

bool have(const char* tool)
{
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        pid = -1;
    return pid;
}

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& args)
{
    const pid_t pid = spawn(args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void stop(pid_t pid)
{
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Waits for a state, handling Qt's events, for at most ten seconds.
bool wait_for(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10000)
            return false;
        QGuiApplication::processEvents();
        QThread::msleep(20);
    }
    return true;
}

int placement_notices = 0;  // WM_SIZE and WM_MOVE to the client

MRESULT ClientWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_SIZE || msg == WM_MOVE)
        ++placement_notices;
    return msg == WM_CLOSE ? 0 : WinDefWindowProc(hwnd, msg, mp1, mp2);
}

struct placement {
    LONG x, y, cx, cy;
    bool operator==(const placement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const placement& p)
{
    return out << "(" << p.x << ", " << p.y << ", " << p.cx << " x " << p.cy << ")";
}

// What the program stores: the frame's lower-left corner on the screen and its size.
placement stored(HWND frame)
{
    POINTL corner{0, 0};
    WinMapWindowPoints(frame, HWND_DESKTOP, &corner, 1);
    RECTL r{};
    WinQueryWindowRect(frame, &r);
    return placement{corner.x, corner.y, r.xRight, r.yTop};
}

// Where the window manager really has the frame, decorations included.
placement on_screen(HWND frame)
{
    const QRect g = pm::widget_of(frame)->windowHandle()->frameGeometry();
    return placement{g.x(), pm::screen_height() - (g.y() + g.height()), g.width(), g.height()};
}

// A dialog that stores its lower-left corner at every move after WM_INITDLG and goes back
// there at the next WM_INITDLG, as the program's own dialogs do.
struct {
    bool stored = false;
    POINTL corner{0, 0};
    bool ready = false;
} dialog_place;

MRESULT PlacedDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        if (dialog_place.stored)
            WinSetWindowPos(hwnd, HWND_TOP, dialog_place.corner.x, dialog_place.corner.y, 0, 0, SWP_MOVE);
        dialog_place.ready = true;
        break;
    case WM_MOVE:
        if (dialog_place.ready) {
            dialog_place.corner = POINTL{0, 0};
            WinMapWindowPoints(hwnd, HWND_DESKTOP, &dialog_place.corner, 1);
            dialog_place.stored = true;
        }
        break;
    case WM_COMMAND:
        dialog_place.ready = false;
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Runs `step` on the dialog once the window manager shows it, framed, where it was placed,
// from inside its loop; a user's drag cannot come earlier.
void when_framed(const std::function<void(QWidget*)>& step)
{
    QTimer::singleShot(0, [step] {
        QWidget* dialog = nullptr;
        EXPECT_TRUE(wait_for([&] {
            dialog = QApplication::activeModalWidget();
            return dialog && dialog->windowHandle()->isExposed() && !dialog->windowHandle()->frameMargins().isNull() &&
                   pm::shown_where_placed(pm::window_of(dialog));
        })) << "the dialog was not framed";
        if (dialog)
            step(dialog);
    });
}

// Ends the dialog as its Cancel button does; the dialog need not be active yet.
void cancel(QWidget* dialog)
{
    WinPostMsg(pm::window_of(dialog), WM_COMMAND, MPFROMSHORT(DID_CANCEL), 0);
}

TEST(WindowManager, AFramePlacedAgainComesBackThereAndMinimizingTellsNothing)
{
    for (const char* tool : {"Xvfb", "openbox"})
        if (!have(tool))
            GTEST_SKIP() << tool << " is missing (scripts/setup installs Xvfb and openbox)";

    // A display number of its own, well away from those that xvfb-run and others take.
    pid_t xvfb = -1;
    std::string display;
    for (int attempt = 0; attempt < 10 && xvfb < 0; ++attempt) {
        const int number = 100 + (getpid() * 7 + attempt) % 800;
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (access(socket.c_str(), F_OK) == 0)
            continue;
        display = ":" + std::to_string(number);
        const pid_t pid = spawn({"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        bool up = false;
        for (int i = 0; i < 1000 && pid > 0 && !up; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                break;  // that display was taken after all
            up = access(socket.c_str(), F_OK) == 0;
            if (!up)
                usleep(10000);
        }
        if (up)
            xvfb = pid;
        else
            stop(pid);
    }
    ASSERT_GT(xvfb, 0) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    // openbox runs its startup command once it manages the screen.
    const std::string ready = testing::TempDir() + "/openbox-ready-" + std::to_string(getpid());
    std::remove(ready.c_str());
    const pid_t wm = spawn({"openbox", "--startup", "touch " + ready});
    ASSERT_GT(wm, 0);
    bool wm_up = false;
    for (int i = 0; i < 3000 && !wm_up; ++i) {
        wm_up = access(ready.c_str(), F_OK) == 0;
        if (!wm_up)
            usleep(10000);
    }
    if (!wm_up) {
        stop(wm);
        stop(xvfb);
        FAIL() << "openbox did not come up on " << display;
    }

    const HAB hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    WinRegisterClass(hab, "Placed", ClientWndProc, CS_MOVENOTIFY | CS_SIZEREDRAW, 0);

    auto place = [&](const placement& p) {
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX;
        HWND client = NULLHANDLE;
        const HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Placed", "Placed", 0, 0, 1, &client);
        EXPECT_NE(frame, NULLHANDLE);
        WinSetWindowPos(frame, HWND_TOP, p.x, p.y, p.cx, p.cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        const bool framed = wait_for([&] {
            const QWindow* window = pm::widget_of(frame)->windowHandle();
            return window->isExposed() && !window->frameMargins().isNull() && on_screen(frame) == p;
        });
        EXPECT_TRUE(framed) << "the window manager has it at " << on_screen(frame) << ", not " << p;
        return frame;
    };

    const placement from_storage{100, 200, 400, 300};
    HWND frame = place(from_storage);
    const placement kept = stored(frame);
    EXPECT_EQ(kept, from_storage) << "a rectangle that was set is what a query answers";
    const QMargins decorations = pm::decoration_margins(frame);
    EXPECT_GT(decorations.top(), 0) << "openbox adds a title bar";
    RECTL inside{};
    WinQueryWindowRect(WinWindowFromID(frame, FID_CLIENT), &inside);
    EXPECT_EQ(inside.yTop, from_storage.cy - decorations.top() - decorations.bottom())
        << "the decorations come out of the rectangle";
    WinDestroyWindow(frame);

    frame = place(kept);
    EXPECT_EQ(stored(frame), kept);
    EXPECT_EQ(on_screen(frame), kept) << "placed again, it comes back at the same outer rectangle";

    // Minimized and restored: the client hears nothing, so nothing stores the icon's place.
    placement_notices = 0;
    QWidget* widget = pm::widget_of(frame);
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_MINIMIZE);
    EXPECT_TRUE(wait_for([&] { return !widget->windowHandle()->isExposed(); })) << "not minimized";
    EXPECT_EQ(stored(frame), kept);
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_RESTORE);
    EXPECT_TRUE(wait_for([&] { return widget->windowHandle()->isExposed() && on_screen(frame) == kept; }))
        << "restored at " << on_screen(frame);
    EXPECT_EQ(placement_notices, 0);
    EXPECT_EQ(stored(frame), kept);

    // Maximized by the window manager, as its title-bar button does: the frame is where the
    // window manager has it and the client fills it, nothing asks for the old rectangle
    // back, and restored, the window manager brings that back.
    if (have("wmctrl")) {
        const std::string id = std::to_string(widget->winId());
        ASSERT_EQ(run({"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"}), 0);
        const LONG screen_cx = pm::widget_of(frame)->screen()->geometry().width();
        EXPECT_TRUE(wait_for([&] {
            return widget->isMaximized() && on_screen(frame).cx == screen_cx && stored(frame) == on_screen(frame);
        })) << "maximized at " << on_screen(frame) << ", the frame's rectangle " << stored(frame);
        EXPECT_TRUE(WinQueryWindowULong(frame, QWL_STYLE) & WS_MAXIMIZED);
        RECTL client{};
        WinQueryWindowRect(WinWindowFromID(frame, FID_CLIENT), &client);
        const QMargins m = pm::decoration_margins(frame);
        EXPECT_EQ(client.xRight, on_screen(frame).cx - m.left() - m.right()) << "the client fills the frame";
        EXPECT_EQ(client.yTop, on_screen(frame).cy - m.top() - m.bottom());
        ASSERT_EQ(run({"wmctrl", "-i", "-r", id, "-b", "remove,maximized_vert,maximized_horz"}), 0);
        EXPECT_TRUE(wait_for([&] { return !widget->isMaximized() && on_screen(frame) == kept && stored(frame) == kept; }))
            << "restored at " << on_screen(frame) << ", the frame's rectangle " << stored(frame);
        EXPECT_FALSE(WinQueryWindowULong(frame, QWL_STYLE) & WS_MAXIMIZED);
    }

    // A dialog over the frame, moved by the window manager as a user drags it, cancelled,
    // and opened again.
    const QFontMetrics fm(QApplication::font());
    const QSize template_client(179 * fm.averageCharWidth() / 4, 54 * fm.height() / 8);
    QRect moved_to;
    when_framed([&](QWidget* dialog) {
        EXPECT_EQ(dialog->size(), template_client) << "the decorations lie outside the client area";
        // A drag reaches the program as the window manager's move, which is where the X
        // server has the window already; a request of the window's own goes the same way.
        const QRect before = dialog->geometry();
        pm::request_server_geometry(dialog, before.translated(60, 40));
        EXPECT_TRUE(wait_for([&] { return dialog->geometry().topLeft() != before.topLeft() && dialog_place.stored; }))
            << "not moved";
        moved_to = dialog->geometry();
        cancel(dialog);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlacedDlgProc, 0, 1400, nullptr), DID_CANCEL);
    ASSERT_TRUE(dialog_place.stored) << "no WM_MOVE after the user's move";
    EXPECT_EQ(dialog_place.corner.x, moved_to.x());
    EXPECT_EQ(dialog_place.corner.y, pm::screen_height() - (moved_to.y() + moved_to.height()));
    QRect came_back_at;
    when_framed([&](QWidget* dialog) {
        came_back_at = dialog->geometry();
        cancel(dialog);
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, frame, PlacedDlgProc, 0, 1400, nullptr), DID_CANCEL);
    EXPECT_EQ(came_back_at, moved_to) << "opened again, the dialog comes back where it was left";
    WinDestroyWindow(frame);

    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    stop(wm);
    stop(xvfb);
}

}  // namespace
