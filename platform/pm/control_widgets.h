#pragma once
// The Qt side of the standard controls: the widget behind each control window and what the
// controls share (how they tell their owner about the user's doings). Loop thread only.

#include "platform/pm/controls.h"

#include <QString>

class QWidget;

namespace pm {

// Remembers the widget behind a control window, and forgets it at WM_DESTROY.
void bind_control(HWND hwnd, QWidget* widget);
QWidget* control_widget(HWND hwnd);
void unbind_control(HWND hwnd);

template <class W>
W* control_as(HWND hwnd)
{
    return dynamic_cast<W*>(control_widget(hwnd));
}

// The widget a new control goes into: the one behind its parent window, or none.
QWidget* parent_widget(HWND parent);

// Sends WM_CONTROL (the control's id, code) with the control as mp2 to its owner.
void notify_owner(HWND control, USHORT code);
// Posts WM_COMMAND (the control's id) from a push button to its owner.
void post_command(HWND control);

// PM texts mark a mnemonic with '~'; Qt with '&'.
QString widget_text(PSZ text);

// The predefined classes' window procedures; each makes its widget at WM_CREATE.
MRESULT spin_button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT slider_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT static_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Registers WC_SPINBUTTON, WC_SLIDER, WC_BUTTON and WC_STATIC.
void register_controls();

}  // namespace pm
