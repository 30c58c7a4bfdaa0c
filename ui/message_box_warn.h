#pragma once
// The window's MessageBoxWarn, and the message that carries a box to the window thread.

#include "platform/pm/pm.h"

// Posted to the client by MessageBoxWarn called off the window thread: the next box handed
// over waits in MessageBoxWarn's own list.
constexpr ULONG UM_SHOW_WARNING = WM_USER + 0x100;
// Shows the next box handed over (UM_SHOW_WARNING).
void ShowPostedWarning();
// Installs the window's MessageBoxWarn on the calling thread, the window thread. Until a
// client is named, and after WindowMessageBoxesEnd, boxes go to standard error.
void InstallWindowMessageBoxes();
// The client that shows the boxes of other threads (the main window's, once it exists);
// boxes still waiting for an earlier client go to standard error.
void WindowMessageBoxesShowOn(HWND client);
// Before the client is destroyed: boxes go to standard error from now on, and those handed
// over but not yet shown are written there.
void WindowMessageBoxesEnd();
