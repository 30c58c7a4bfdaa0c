// What the standard controls share: the widget behind each control window, the
// notifications to the owner, and the registration of their classes.

#include "platform/pm/control_widgets.h"

#include "platform/pm/window.h"

#include <QWidget>

#include <unordered_map>

namespace {

// Loop thread only, like the widgets themselves.
std::unordered_map<HWND, QWidget*>& bound()
{
    static auto* m = new std::unordered_map<HWND, QWidget*>;
    return *m;
}

}  // namespace

namespace pm {

void bind_control(HWND hwnd, QWidget* widget)
{
    bound()[hwnd] = widget;
}

QWidget* control_widget(HWND hwnd)
{
    auto it = bound().find(hwnd);
    return it == bound().end() ? nullptr : it->second;
}

void unbind_control(HWND hwnd)
{
    bound().erase(hwnd);
}

QWidget* parent_widget(HWND /*parent*/)
{
    return nullptr;
}

void notify_owner(HWND control, USHORT code)
{
    std::shared_ptr<window> w = find_window(control);
    if (!w || w->destroying)
        return;
    WinSendMsg(w->owner, WM_CONTROL, MPFROM2SHORT(static_cast<USHORT>(w->id), code),
               static_cast<MPARAM>(control));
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

void register_controls()
{
    WinRegisterClass(0, WC_SPINBUTTON, spin_button_proc, 0, 0);
    WinRegisterClass(0, WC_SLIDER, slider_proc, 0, 0);
    WinRegisterClass(0, WC_BUTTON, button_proc, 0, 0);
    WinRegisterClass(0, WC_STATIC, static_proc, 0, 0);
}

}  // namespace pm
