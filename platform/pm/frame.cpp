// Frame windows: the top-level window with its title bar, menu bar and client. The frame's
// rectangle is the outer one; the menu bar runs along the top inside the decorations and the
// client fills the rest.

#include "platform/pm/host.h"

#include "platform/pm/window.h"

#include <QWidget>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// What the frame procedure does not answer itself goes to the client: its Close (from
// the title bar, the system menu or the window manager), commands and menu notices.
MRESULT FrameWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CLOSE:
    case WM_COMMAND:
    case WM_INITMENU:
    case WM_CONTROL:
        if (HWND client = WinWindowFromID(hwnd, FID_CLIENT))
            return WinSendMsg(client, msg, mp1, mp2);
        break;
    default:
        break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

Qt::WindowFlags window_flags(ULONG fcf)
{
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (fcf & FCF_TITLEBAR)
        flags |= Qt::WindowTitleHint;
    if (fcf & FCF_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (fcf & FCF_MINBUTTON)
        flags |= Qt::WindowMinimizeButtonHint;
    if (fcf & FCF_MAXBUTTON)
        flags |= Qt::WindowMaximizeButtonHint;
    return flags;
}

}  // namespace

namespace pm {

void register_frame_class()
{
    register_control_class(WC_FRAME, control_class{
        FrameWndProc, 0, [](HWND, const CREATESTRUCT& create, QWidget*) -> QWidget* {
            const ULONG fcf = create.pCtlData ? *static_cast<const ULONG*>(create.pCtlData) : 0;
            auto* widget = new QWidget(nullptr, window_flags(fcf));
            widget->setAttribute(Qt::WA_DeleteOnClose, false);
            accept_file_drops(widget);
            return widget;
        }});
}

void layout_frame(HWND frame)
{
    const host_window* f = host_of(frame);
    if (!f)
        return;
    const QMargins m = f->margins;
    const LONG frame_cx = f->cx;
    const LONG frame_cy = f->cy;
    const LONG inner_cx = std::max<LONG>(0, frame_cx - m.left() - m.right());
    const LONG inner_cy = std::max<LONG>(0, frame_cy - m.top() - m.bottom());
    LONG menu_cy = 0;
    const HWND menu = WinWindowFromID(frame, FID_MENU);
    if (QWidget* bar = widget_of(menu)) {
        const int wanted = bar->hasHeightForWidth() ? bar->heightForWidth(inner_cx) : bar->sizeHint().height();
        menu_cy = std::clamp<LONG>(wanted, 0, inner_cy);
        place_window(menu, m.left(), frame_cy - m.top() - menu_cy, inner_cx, menu_cy, false);
    }
    if (const HWND client = WinWindowFromID(frame, FID_CLIENT))
        place_window(client, m.left(), m.bottom(), inner_cx, inner_cy - menu_cy, false);
}

}  // namespace pm

HWND WinCreateStdWindow(HWND parent, ULONG flStyle, ULONG* pflCreateFlags, PSZ clientClass,
                        PSZ title, ULONG clientStyle, HMODULE /*resources*/, ULONG resourceId,
                        HWND* phwndClient)
{
    if (phwndClient)
        *phwndClient = NULLHANDLE;
    if (parent != HWND_DESKTOP)
        return NULLHANDLE;
    ULONG fcf = pflCreateFlags ? *pflCreateFlags : 0;
    const HWND frame = WinCreateWindow(HWND_DESKTOP, WC_FRAME, title, flStyle, 0, 0, 0, 0,
                                       NULLHANDLE, HWND_TOP, resourceId, &fcf, nullptr);
    if (frame == NULLHANDLE)
        return NULLHANDLE;
    const pm::frame_services& services = pm::frame_hooks();
    if ((fcf & FCF_MENU) && services.make_menu)
        services.make_menu(frame, resourceId);
    if ((fcf & FCF_ACCELTABLE) && services.attach_accelerators)
        services.attach_accelerators(frame, resourceId);
    if ((fcf & FCF_ICON) && services.load_icon)
        pm::widget_of(frame)->setWindowIcon(services.load_icon(resourceId));
    if (clientClass) {
        // The client shows with its frame whatever its style says.
        const HWND client = WinCreateWindow(frame, clientClass, nullptr, clientStyle | WS_VISIBLE,
                                            0, 0, 0, 0, frame, HWND_TOP, FID_CLIENT, nullptr,
                                            nullptr);
        if (client == NULLHANDLE) {
            WinDestroyWindow(frame);
            return NULLHANDLE;
        }
        // The keyboard reaches the client with Tab too, among the controls inside it: a
        // window that paints itself may be played from the keys (the piano).
        if (QWidget* widget = pm::widget_of(client); widget && widget->focusPolicy() == Qt::ClickFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        if (phwndClient)
            *phwndClient = client;
    }
    return frame;
}

HSWITCH WinAddSwitchEntry(const SWCNTRL* pswctl)
{
    if (!pswctl)
        return NULLHANDLE;
    const pm::host_window* h = pm::host_of(pswctl->hwnd);
    if (!h || !h->frame || !h->widget)
        return NULLHANDLE;
    // A frame is in the desktop's task list already, by its title and icon; a title of
    // the entry's own is the name the task list shows for it.
    const std::string title(pswctl->szSwtitle, strnlen(pswctl->szSwtitle, sizeof pswctl->szSwtitle));
    h->widget->setWindowIconText(QString::fromUtf8(title.c_str()));
    return pswctl->hwnd;
}
