#pragma once
// The steps of startup that the benchmarks and tests repeat as the program takes them.

#include "platform/pm/pm.h"

// The help instance of the record startup gives it, showing `library`; hwndHelp. The
// record's return code (0, or why the library is missing) goes to *returnCode when asked.
// The help window's size is kept in the profile, which must be open before.
HWND CreateHelp(PSZ library, ULONG* returnCode = nullptr);
// The main window's class with `proc` (MainWndProc, or one that wraps it).
BOOL RegisterMainClass(PFNWP proc);
// The frame with its menu, accelerators and icon, and its client (which receives the
// player's reports); then the lamps' class, which must exist before the first size.
// Sets hwndFrame, hwndClient and hwndPlayer; NULLHANDLE when the frame cannot be made.
HWND CreateMainFrame();
