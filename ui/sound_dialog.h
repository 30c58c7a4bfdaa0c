#pragma once
// The Sound dialog (Options, Sound...): the SoundFont, gain, reverb and chorus, audio output
// and reset at Play. Each change applies at once, while a song plays; Close only closes.

#include "platform/pm/pm.h"

MRESULT SoundDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
