#pragma once
// The Key Velocity, Filters and About dialogs, opened by the main window with WinDlgBox.

#include "platform/pm/pm.h"

MRESULT VelocityDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// The text above the Key Velocity slider that shows the velocity it is set to; the dialog
// makes it when it opens.
constexpr ULONG IDC_VELOCITY_VALUE = 1420;
MRESULT FiltersDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Set from the moment WM_INITDLG has placed the dialog until OK or Cancel: moves are stored
// only then, so the placement at opening is not.
extern bool velocityDlgReady;
extern bool filtersDlgReady;
