// What the standard controls share: the notifications to the owner, texts, and the
// registration of their classes.

#include "platform/pm/control_widgets.h"

#include "platform/pm/window.h"

#include <QWidget>

namespace pm {

QWidget* owner_widget(HWND owner)
{
    // A frame not yet on the screen (an error box at startup) is no place to centre on.
    QWidget* widget = widget_of(owner);
    return widget && widget->window()->isVisible() ? widget->window() : nullptr;
}

void notify_owner(HWND control, USHORT code)
{
    std::shared_ptr<window> w = find_window(control);
    if (!w || w->destroying)
        return;
    WinSendMsg(w->owner, WM_CONTROL, MPFROM2SHORT(static_cast<USHORT>(w->id), code),
               MPFROMHWND(control));
}

void post_command(HWND control)
{
    std::shared_ptr<window> w = find_window(control);
    if (!w || w->destroying)
        return;
    WinPostMsg(w->owner, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(w->id)),
               MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0));
}

QString widget_text(PSZ text)
{
    QString in = QString::fromUtf8(text ? text : "");
    QString out;
    out.reserve(in.size());
    for (QChar c : in) {
        if (c == u'&')
            out += u"&&";
        else if (c == u'~')
            out += u'&';
        else
            out += c;
    }
    return out;
}

MRESULT control_default(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_PAINT) {
        if (QWidget* widget = control_as<QWidget>(hwnd))
            widget->repaint();
        return 0;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

void register_controls()
{
    register_control_class(WC_SPINBUTTON, control_class{spin_button_proc, 0, make_spin_button});
    register_control_class(WC_SLIDER, control_class{slider_proc, 0, make_slider});
    register_control_class(WC_BUTTON, control_class{button_proc, 0, make_button});
    register_control_class(WC_STATIC, control_class{static_proc, 0, make_static});
    register_dialog_class();
}

}  // namespace pm
