#pragma once
// The MIDI Outputs dialog (Options, MIDI Outputs...): where MIDI OUT goes, several outputs at
// once, and what plays into MIDI IN, from what the machine has now. Each change applies at
// once, while a song plays; Close only closes.

#include "platform/pm/pm.h"

MRESULT OutputsDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
