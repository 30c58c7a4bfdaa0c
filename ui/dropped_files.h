#pragma once
// Files dropped on the window: the first opens as a file chosen in Open would.

#include "platform/pm/pm.h"

// WM_DROPFILES: mp1 the count, mp2 the items.
MRESULT OpenDroppedFiles(MPARAM mp1, MPARAM mp2);
