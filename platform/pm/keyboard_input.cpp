// Keys and the keyboard focus. A key that no accelerator took becomes WM_CHAR for the window
// of an application class that has the focus; WM_SETFOCUS tells such a window when it gains
// or loses the focus, also when its frame is deactivated or a pull-down takes the keyboard.
// Both go through the loop's input in the order Qt tells them, so a key pressed before the
// focus left reaches the window before the loss does.

#include "platform/pm/keyboard_input.h"

#include "platform/pm/host.h"
#include "platform/pm/message_queue.h"
#include "platform/pm/resources.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QWidget>

#include <algorithm>
#include <chrono>

namespace {

// Qt gives the X keycode, which is the kernel's key code plus 8; for the keys of the main
// block and the keypad the kernel's codes are the PC's set-1 scan codes the old platform
// reports, which name the key's place whatever the layout prints on it.
constexpr quint32 keycode_offset = 8;

// The window that last lost the focus: the other window of the next gain.
HWND focus_left = NULLHANDLE;
// The scan code of the last key pressed, for KC_LONEKEY on its release.
BYTE last_pressed = 0;

ULONG now_ms()
{
    using namespace std::chrono;
    return static_cast<ULONG>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

BYTE scan_code(const QKeyEvent& k)
{
    const quint32 native = k.nativeScanCode();
    return native > keycode_offset && native - keycode_offset <= 0xFF
               ? static_cast<BYTE>(native - keycode_offset)
               : 0;
}

// What the key types, Shift and the layout included, as a code point of the 16 bits the
// message has room for. With Ctrl held the text is a control code: the letter stands in.
USHORT character_of(const QKeyEvent& k)
{
    const QString text = k.text();
    if (!text.isEmpty() && text.at(0).isPrint()) {
        const char32_t c = text.toUcs4().value(0);
        return c <= 0xFFFF ? static_cast<USHORT>(c) : 0;
    }
    const int key = k.key();
    if ((k.modifiers() & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z)
        return static_cast<USHORT>(((k.modifiers() & Qt::ShiftModifier) ? 'A' : 'a') + (key - Qt::Key_A));
    return 0;
}

// The window of the widget or of the nearest widget around it inside its top-level widget
// (a dialog of Qt's own over a frame is no part of the frame).
HWND window_around(const QWidget* widget)
{
    for (; widget; widget = widget->parentWidget()) {
        if (const HWND hwnd = pm::window_of(widget))
            return hwnd;
        if (widget->isWindow())
            break;
    }
    return NULLHANDLE;
}

// A window that paints itself: the application's own, which take keys as messages. The
// controls' widgets take theirs as Qt has them.
HWND own_window(const QWidget* widget)
{
    const HWND hwnd = pm::window_of(widget);
    const pm::host_window* h = pm::host_of(hwnd);
    return h && h->paints_itself ? hwnd : NULLHANDLE;
}

}  // namespace

namespace pm {

USHORT virtual_key(int key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<USHORT>(VK_F1 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Backspace: return VK_BACKSPACE;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return: return VK_NEWLINE;
    case Qt::Key_Enter: return VK_ENTER;
    case Qt::Key_Escape: return VK_ESC;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PAGEUP;
    case Qt::Key_PageDown: return VK_PAGEDOWN;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
    }
}

void key_input(QWidget* receiver, const QKeyEvent& k)
{
    // A key that a focused control left unused goes on to its parents: it was the control's.
    if (receiver != QApplication::focusWidget())
        return;
    const HWND hwnd = own_window(receiver);
    if (hwnd == NULLHANDLE)
        return;
    const bool release = k.type() == QEvent::KeyRelease;
    // Qt tells an auto-repeat as a release and a press; the old platform as a press alone.
    if (release && k.isAutoRepeat())
        return;
    const BYTE scan = scan_code(k);
    const USHORT vkey = virtual_key(k.key());
    const USHORT chr = character_of(k);
    USHORT flags = 0;
    if (chr != 0)
        flags |= KC_CHAR;
    if (vkey != 0)
        flags |= KC_VIRTUALKEY;
    if (scan != 0)
        flags |= KC_SCANCODE;
    const Qt::KeyboardModifiers mods = k.modifiers();
    if (mods & Qt::ShiftModifier)
        flags |= KC_SHIFT;
    if (mods & Qt::ControlModifier)
        flags |= KC_CTRL;
    if (mods & Qt::AltModifier)
        flags |= KC_ALT;
    if (release) {
        flags |= KC_KEYUP;
        if (scan != 0 && scan == last_pressed)
            flags |= KC_LONEKEY;
        last_pressed = 0;
    } else {
        if (k.isAutoRepeat())
            flags |= KC_PREVDOWN;
        last_pressed = scan;
    }
    const auto repeat = static_cast<ULONG>(std::clamp(k.count(), 1, 0xFF));
    const MPARAM mp1 = static_cast<MPARAM>(flags | (repeat << 16) | (static_cast<ULONG>(scan) << 24));
    queue_input(QMSG{hwnd, WM_CHAR, mp1, MPFROM2SHORT(chr, vkey), now_ms()});
}

void focus_input(QWidget* receiver, const QFocusEvent& e)
{
    const HWND hwnd = own_window(receiver);
    if (e.type() == QEvent::FocusOut) {
        const HWND lost = window_around(receiver);
        if (lost != NULLHANDLE)
            focus_left = lost;
        if (hwnd == NULLHANDLE)
            return;
        // A pull-down takes the keyboard without taking Qt's focus widget.
        HWND gained = window_around(QApplication::focusWidget());
        if (gained == hwnd)
            gained = NULLHANDLE;
        queue_input(QMSG{hwnd, WM_SETFOCUS, MPFROMHWND(gained), MPFROMSHORT(FALSE), now_ms()});
        return;
    }
    if (hwnd == NULLHANDLE)
        return;
    const HWND other = focus_left != hwnd ? focus_left : NULLHANDLE;
    queue_input(QMSG{hwnd, WM_SETFOCUS, MPFROMHWND(other), MPFROMSHORT(TRUE), now_ms()});
}

}  // namespace pm
