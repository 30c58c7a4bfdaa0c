#pragma once
// The Key Velocity, Filters and About dialogs, opened by the main window with WinDlgBox.

#include "platform/pm/pm.h"

MRESULT VelocityDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT FiltersDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
