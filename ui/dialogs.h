#pragma once
// The Key Velocity, Filters and About dialogs, opened by the main window with WinDlgBox.

#include "platform/pm/pm.h"

MRESULT VelocityDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT FiltersDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Set from the moment WM_INITDLG has placed the dialog until OK or Cancel: moves are stored
// only then, so the placement at opening is not.
extern bool velocityDlgReady;
extern bool filtersDlgReady;
