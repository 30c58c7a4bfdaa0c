#pragma once
// The Qt side of the standard controls: the widget behind each control window and what the
// controls share (how they tell their owner about the user's doings). Loop thread only.

#include "platform/pm/controls.h"
#include "platform/pm/event_loop.h"
#include "platform/pm/host.h"

#include <QString>

class QWidget;

namespace pm {

// The widget behind a control window, as its class made it; null for another kind, and
// on any thread but the loop's, where no widget may be touched.
template <class W>
W* control_as(HWND hwnd)
{
    return on_loop_thread() ? dynamic_cast<W*>(widget_of(hwnd)) : nullptr;
}

// The top-level widget of the owner's window (its frame), which a box or dialog opens
// over; null without an owner, or while that frame is not shown.
QWidget* owner_widget(HWND owner);

// Sends WM_CONTROL (the control's id, code) with the control as mp2 to its owner.
void notify_owner(HWND control, USHORT code);
// Posts WM_COMMAND (the control's id) from a push button to its owner.
void post_command(HWND control);

// PM texts mark a mnemonic with '~'; Qt with '&'.
QString widget_text(PSZ text);

// The predefined classes: each makes its widget before its WM_CREATE.
QWidget* make_spin_button(HWND hwnd, const CREATESTRUCT& create, QWidget* parent);
MRESULT spin_button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
QWidget* make_slider(HWND hwnd, const CREATESTRUCT& create, QWidget* parent);
MRESULT slider_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
QWidget* make_button(HWND hwnd, const CREATESTRUCT& create, QWidget* parent);
MRESULT button_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
QWidget* make_static(HWND hwnd, const CREATESTRUCT& create, QWidget* parent);
MRESULT static_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// What every control does with the messages its class leaves: a WM_PAINT sent to it
// repaints it at once.
MRESULT control_default(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Registers WC_SPINBUTTON, WC_SLIDER, WC_BUTTON and WC_STATIC, and the dialog class.
void register_controls();
void register_dialog_class();

}  // namespace pm
