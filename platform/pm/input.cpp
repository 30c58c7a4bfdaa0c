// Mouse input and the capture. Qt's mouse events on a window's widget become WM_BUTTONn*
// and WM_MOUSEMOVE in the loop's input, each with the point in the receiving window's
// coordinates. Button 1 is the left button, button 2 the right one.

#include "platform/pm/host.h"

#include "platform/pm/message_queue.h"
#include "platform/pm/window.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace {

HWND capture = NULLHANDLE;
QPoint last_global;  // where the pointer was at the last mouse event, on the screen
// The window that got each button's press, while the button is down (index: button).
std::array<HWND, 3> held{};

int button_number(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 2;
    default:
        return 0;
    }
}

ULONG button_message(QEvent::Type type, int button)
{
    const bool second = button == 2;
    switch (type) {
    case QEvent::MouseButtonPress:
        return second ? WM_BUTTON2DOWN : WM_BUTTON1DOWN;
    case QEvent::MouseButtonDblClick:
        return second ? WM_BUTTON2DBLCLK : WM_BUTTON1DBLCLK;
    default:
        return second ? WM_BUTTON2UP : WM_BUTTON1UP;
    }
}

ULONG now_ms()
{
    using namespace std::chrono;
    return static_cast<ULONG>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

USHORT clamp_short(LONG v)
{
    return static_cast<USHORT>(static_cast<SHORT>(
        std::clamp<LONG>(v, std::numeric_limits<SHORT>::min(), std::numeric_limits<SHORT>::max())));
}

void queue_mouse(HWND hwnd, ULONG msg, QPoint global)
{
    QWidget* widget = pm::widget_of(hwnd);
    if (!widget)
        return;
    const POINTL p = pm::from_qt(hwnd, widget->mapFromGlobal(global));
    pm::queue_input(QMSG{hwnd, msg, MPFROM2SHORT(clamp_short(p.x), clamp_short(p.y)), 0, now_ms()});
}

// The window under a point of the screen that takes mouse messages.
HWND window_at(QPoint global)
{
    for (QWidget* w = QApplication::widgetAt(global); w; w = w->parentWidget())
        if (const HWND hwnd = pm::window_of(w))
            return hwnd;
    return NULLHANDLE;
}

// A button whose release will never come (a box took the pointer, the window manager took
// the grab, the window went away) is released where the pointer was last seen, so nothing
// pressed is left sounding.
void give_back(int button)
{
    const HWND hwnd = held[button];
    held[button] = NULLHANDLE;
    queue_mouse(hwnd, button_message(QEvent::MouseButtonRelease, button), last_global);
    if (capture == hwnd) {
        capture = NULLHANDLE;
        if (QWidget* widget = pm::widget_of(hwnd))
            widget->releaseMouse();
    }
}

struct capture_watch : QObject {
    bool eventFilter(QObject* object, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::WindowBlocked:
        case QEvent::WindowDeactivate:
        case QEvent::Hide:
        case QEvent::EnabledChange:
            break;
        default:
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(object);
        if (!widget)
            return false;
        for (int button = 1; button <= 2; ++button) {
            QWidget* pressed = pm::widget_of(held[button]);
            if (pressed && (pressed == widget || pressed->window() == widget))
                if (e->type() != QEvent::EnabledChange || !pressed->isEnabled())
                    give_back(button);
        }
        return false;
    }
};

capture_watch* watch = nullptr;

}  // namespace

namespace pm {

void start_input()
{
    if (!watch) {
        watch = new capture_watch;
        QCoreApplication::instance()->installEventFilter(watch);
    }
}

void forget_input(HWND hwnd)
{
    if (capture == hwnd)
        capture = NULLHANDLE;
    for (HWND& h : held)
        if (h == hwnd)
            h = NULLHANDLE;
}

void mouse_input(QWidget* widget, QMouseEvent* e)
{
    const HWND own = window_of(widget);
    if (own == NULLHANDLE)
        return;
    last_global = e->globalPosition().toPoint();
    const HWND target = capture != NULLHANDLE ? capture : own;
    if (e->type() == QEvent::MouseMove) {
        queue_mouse(target, WM_MOUSEMOVE, last_global);
        return;
    }
    const int button = button_number(e->button());
    if (button == 0)
        return;
    if (e->type() == QEvent::MouseButtonRelease) {
        // Its press was given back already, or went to no window of ours.
        if (held[button] == NULLHANDLE)
            return;
        held[button] = NULLHANDLE;
    } else {
        held[button] = target;
    }
    queue_mouse(target, button_message(e->type(), button), last_global);
}

}  // namespace pm

BOOL WinSetCapture(HWND /*desktop*/, HWND hwnd)
{
    if (hwnd == NULLHANDLE) {
        if (capture == NULLHANDLE)
            return TRUE;
        const HWND released = capture;
        capture = NULLHANDLE;
        if (QWidget* widget = pm::widget_of(released))
            widget->releaseMouse();
        // The window under the pointer hears where it is, moved or not.
        const HWND under = window_at(last_global);
        queue_mouse(under != NULLHANDLE ? under : released, WM_MOUSEMOVE, last_global);
        return TRUE;
    }
    if (capture != NULLHANDLE && capture != hwnd)
        return FALSE;
    QWidget* widget = pm::widget_of(hwnd);
    if (!widget)
        return FALSE;
    capture = hwnd;
    widget->grabMouse();
    return TRUE;
}

HWND WinQueryCapture(HWND /*desktop*/)
{
    return capture;
}
