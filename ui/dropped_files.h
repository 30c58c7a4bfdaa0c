#pragma once
// Files dropped on the window: one opens as a file chosen in Open would; several, or a
// folder, make a play list (ui/play_list.h).

#include "platform/pm/pm.h"

// WM_DROPFILES: mp1 the count, mp2 the items.
MRESULT OpenDroppedFiles(MPARAM mp1, MPARAM mp2);
