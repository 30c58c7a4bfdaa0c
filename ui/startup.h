#pragma once
// The steps of startup that the benchmarks and tests repeat as the program takes them.

#include "platform/pm/pm.h"

#include <string>

// The help instance of the record startup gives it, showing `library`; hwndHelp. The
// record's return code (0, or why the library is missing) goes to *returnCode when asked.
// The help window's size is kept in the profile, which must be open before.
HWND CreateHelp(PSZ library, ULONG* returnCode = nullptr);
// The main window's class with `proc` (MainWndProc, or one that wraps it).
BOOL RegisterMainClass(PFNWP proc);
// The frame with its menu, accelerators and icon, and its client (which receives the
// player's reports); then the lamps' class, which must exist before the first size.
// Sets hwndFrame, hwndClient and hwndPlayer, and the client shows the boxes of other
// threads; NULLHANDLE when the frame cannot be made.
HWND CreateMainFrame();

// The driver's report hook while startup opens the output path: each line goes to standard
// error and is kept, as the reason of a start that fails. Any thread may report.
void CollectStartupReport(const std::string& text);
// What CollectStartupReport kept, one line each.
std::string StartupReport();
// The report hook once the output path is open: each line is a warning box.
void WarnReport(const std::string& text);
