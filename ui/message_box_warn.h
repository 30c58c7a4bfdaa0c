#pragma once
// The window's MessageBoxWarn, and the message that carries a box to the window thread.

#include "platform/pm/pm.h"

// Posted to the client by MessageBoxWarn called off the window thread: mp1 is the
// heap-allocated box to show and free.
constexpr ULONG UM_SHOW_WARNING = WM_USER + 0x100;
// Shows the posted box of UM_SHOW_WARNING and frees it.
void ShowPostedWarning(MPARAM mp1);
// Installs the window's MessageBoxWarn; after WindowMessageBoxesEnd (the queue is going),
// boxes go to standard error.
void InstallWindowMessageBoxes();
void WindowMessageBoxesEnd();
