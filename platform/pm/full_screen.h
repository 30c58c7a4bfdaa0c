#pragma once
// A frame over the whole of its screen, without decorations: the old platform had no such
// state, and a window for reading at a distance needs it.

#include "platform/pm/pm.h"

namespace pm {

// Puts the frame over its screen, or back to its placement before. False for a window that
// is no top-level one. While it is full screen its style has WS_MAXIMIZED, so the stored
// placement stays the one to come back to.
bool set_full_screen(HWND frame, bool on);
bool is_full_screen(HWND frame);

}  // namespace pm
