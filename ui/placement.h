#pragma once
// Where the main frame and the dialogs were left: stored at every move, read when they open.

#include "platform/pm/pm.h"

// x, y of the lower-left corner on the screen, then the size; as stored, least significant
// byte first.
struct Placement {
    LONG x;
    LONG y;
    LONG cx;
    LONG cy;
};

// Reads a stored placement. False when there is none, and for one that nobody could reach:
// a size that is not positive, or a rectangle wholly off every screen. A size larger than
// all the screens together is shrunk to theirs.
bool QueryPlacement(PSZ key, Placement& placement);
// Stores the placement of a frame or dialog: its lower-left corner mapped to the desktop and
// its size; nothing while it is maximized or minimized.
void WritePlacement(PSZ key, HWND hwnd);
// Places the frame at its stored placement, else as a full-width strip a quarter of the
// screen high, centred vertically, and shows it.
void PlaceMainFrame();
