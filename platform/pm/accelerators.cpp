// Keys before any widget sees them: a frame's accelerator table, and F1 for context help;
// and the keyboard focus a frame gives its client when it activates.
// One application-wide event filter takes every key press first, so a focused spin field
// never gets Ctrl+C as copy when Ctrl+c is a command. What it leaves, and the focus changes,
// go on to the keyboard input of the windows (keyboard_input.cpp).

#include "platform/pm/help_manager.h"
#include "platform/pm/host.h"
#include "platform/pm/keyboard_input.h"
#include "platform/pm/menus_host.h"
#include "platform/pm/resources.h"
#include "platform/pm/window.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QWidget>

#include <cstdio>
#include <map>

namespace {

// Frame -> accelerator table id.
std::map<HWND, ULONG>& tables()
{
    static auto* m = new std::map<HWND, ULONG>;
    return *m;
}

// The character a key stands for. Letters come from the key, not the text: with Ctrl held
// the text is a control code, and Shift or Caps Lock would make it a capital.
char32_t character_of(const QKeyEvent& k)
{
    const int key = k.key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return U'a' + (key - Qt::Key_A);
    const QString text = k.text();
    if (!text.isEmpty() && text.at(0).isPrint())
        return text.toUcs4().value(0);
    if (key >= 0x20 && key < 0x7F)
        return static_cast<char32_t>(key);
    return 0;
}

char32_t lower(char32_t c)
{
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

bool matches(const pm::accel_entry& a, const QKeyEvent& k)
{
    const Qt::KeyboardModifiers mods = k.modifiers();
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    const bool shift = mods & Qt::ShiftModifier;
    if (((a.flags & AF_CONTROL) != 0) != ctrl || ((a.flags & AF_ALT) != 0) != alt)
        return false;
    if (a.flags & AF_VIRTUALKEY)
        return ((a.flags & AF_SHIFT) != 0) == shift && pm::virtual_key(k.key()) == a.key;
    if (a.flags & AF_CHAR) {
        // Shift is part of the character typed; it only has to be there when asked for.
        if ((a.flags & AF_SHIFT) && !shift)
            return false;
        const char32_t c = character_of(k);
        return c != 0 && lower(c) == lower(a.key);
    }
    return false;
}

// Carries out a matched entry as the old platform's translation does, brought up to date
// first: the owner hears WM_INITMENU, and a command whose menu item is disabled then
// does nothing.
void run_command(HWND frame, USHORT command)
{
    USHORT attributes = 0;
    USHORT menu_id = FID_MENU;
    pm::find_menu_item(frame, command, &attributes, &menu_id);
    pm::send_init_menu(frame, menu_id);
    if (pm::find_menu_item(frame, command, &attributes, &menu_id) && (attributes & MIA_DISABLED))
        return;
    WinSendMsg(frame, WM_COMMAND, MPFROMSHORT(command), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
}

bool context_help(const QWidget* target)
{
    HWND frame = NULLHANDLE;
    USHORT item = 0;
    if (pm::selected_menu_item(target, &frame, &item)) {
        if (const HWND instance = pm::help_instance_of(frame)) {
            pm::show_context_help(instance, frame, item, true);
            return true;
        }
        return false;
    }
    const HWND active = WinQueryActiveWindow(HWND_DESKTOP);
    const HWND instance = pm::help_instance_of(active);
    if (!instance)
        return false;
    const HWND focus = WinQueryFocus(HWND_DESKTOP);
    std::shared_ptr<pm::window> w = pm::find_window(focus);
    pm::show_context_help(instance, active, w ? static_cast<USHORT>(w->id) : 0, false);
    return true;
}

// As on the old platform, an activated frame gives the keyboard to its client unless
// something in it had the focus before. Qt would pick the first widget that takes focus,
// a spin field, and its digits and arrows would then eat the keys meant for the window.
void focus_client(QWidget* top)
{
    if (top->focusWidget())
        return;
    const HWND client = WinWindowFromID(pm::window_of(top), FID_CLIENT);
    if (QWidget* widget = pm::widget_of(client))
        widget->setFocus(Qt::ActiveWindowFocusReason);
}

// Whether an accelerator or F1 takes the key press.
bool accelerator(const QWidget* widget, const QKeyEvent& k)
{
    // F1 is the help manager's where a window has help; elsewhere it is a key like any.
    if (k.key() == Qt::Key_F1 && (k.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        context_help(widget))
        return true;
    // A frame's accelerators act only while it is the active window: not while a modal
    // window runs or a pull-down has the keyboard.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return false;
    const HWND frame = pm::window_of(widget->window());
    auto it = tables().find(frame);
    if (it == tables().end())
        return false;
    if (!WinIsWindow(0, frame)) {
        tables().erase(it);
        return false;
    }
    const pm::accel_table* table = pm::find_resource<pm::accel_table>(it->second);
    if (!table)
        return false;
    for (const pm::accel_entry& a : table->entries)
        if (matches(a, k)) {
            run_command(frame, a.command);
            return true;
        }
    return false;
}

struct key_filter : QObject {
    bool eventFilter(QObject* receiver, QEvent* e) override
    {
        if (!receiver->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(receiver);
        switch (e->type()) {
        case QEvent::WindowActivate:
            if (widget->isWindow())
                focus_client(widget);
            return false;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            pm::focus_input(widget, static_cast<const QFocusEvent&>(*e));
            return false;
        case QEvent::KeyPress:
            if (accelerator(widget, static_cast<const QKeyEvent&>(*e)))
                return true;
            pm::key_input(widget, static_cast<const QKeyEvent&>(*e));
            return false;
        case QEvent::KeyRelease:
            pm::key_input(widget, static_cast<const QKeyEvent&>(*e));
            return false;
        default:
            return false;
        }
    }
};

}  // namespace

namespace pm {

void start_accelerators()
{
    // Installed again on each application object a process makes.
    static auto* filter = new key_filter;
    qApp->installEventFilter(filter);
}

void attach_accelerator_table(HWND frame, ULONG id)
{
    if (!find_resource<accel_table>(id))
        std::fprintf(stderr, "accelerators: there is no accelerator table %u for the frame\n", id);
    tables()[frame] = id;
}

}  // namespace pm
