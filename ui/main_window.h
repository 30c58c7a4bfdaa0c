#pragma once
// The main window's procedure: the commands of the menu and the shortcut keys, the command
// enabling, the placement save, the player's reports and the close. Painting and the mouse
// belong to the keyboard view and its playing.

#include "platform/os/os.h"
#include "platform/pm/pm.h"

#include <string>

MRESULT MainWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Opens path (absolute) as the Open command does with a file chosen in its dialog.
void OpenChosenFile(const std::string& path);
// Opens path as OpenChosenFile does, but a file that cannot be opened or plainly is no MIDI
// file (neither "MThd" nor an RMID file's RIFF header at its start) is refused first, with the same box, and
// the file open before stays open.
void OpenOtherFile(const std::string& path);
// The encoding chosen in the lyrics window's menu, kept with the open file's other settings
// and set again when the file is opened again.
void RememberLyricsEncoding(const std::string& encoding);

// The player thread of the last Play or Continue, 0 when none may be running.
extern TID playerTid;
