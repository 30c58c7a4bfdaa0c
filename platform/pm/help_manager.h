#pragma once
// The help manager seen from the rest of the layer: where context help (F1) is routed.

#include "platform/pm/pm.h"

namespace pm {

// The help instance that serves window: the one associated with it or with a window up its
// owner chain (a dialog is owned by its frame); NULLHANDLE when there is none.
HWND help_instance_of(HWND window);

// Context help for F1 in the active window active (a frame or a dialog): item_id is the
// menu item with the selection (from_menu) or the id of the control with the focus.
void show_context_help(HWND instance, HWND active, USHORT item_id, bool from_menu);

}  // namespace pm
