#pragma once
// The keys and the keyboard focus, seen from the layer's key filter (accelerators.cpp).
// Internal to platform/pm.

#include "platform/pm/pm.h"

class QFocusEvent;
class QKeyEvent;
class QWidget;

namespace pm {

// The VK_ code of a Qt key, or 0 for a key without one.
USHORT virtual_key(int qt_key);
// A key press or release that no accelerator took, as the receiving widget got it: WM_CHAR
// in the loop's input for a window of an application class that has the focus.
void key_input(QWidget* receiver, const QKeyEvent& e);
// A widget gained or lost the focus: WM_SETFOCUS for a window of an application class.
void focus_input(QWidget* receiver, const QFocusEvent& e);

}  // namespace pm
