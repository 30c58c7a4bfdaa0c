#pragma once
// The lyrics window: the line being sung, its sung part marked, and the next line below it,
// large enough to read at a distance (full screen with F11 or a double click, Escape back).
// Its place, size and full-screen state are kept in the profile; its Encoding menu reads the
// file's words in another encoding than the detected one.

#include "platform/pm/pm.h"

#include <cstdio>
#include <cstdint>
#include <string>

constexpr ULONG TID_LYRICS = 0x4C59;
constexpr ULONG LYRICS_PERIOD_MS = 40;

MRESULT LyricsWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Options > Lyrics: shows the window (made at its first showing, where it was left) or
// hides it; the menu item's tick follows.
void ToggleLyricsWindow();
HWND LyricsFrame();  // NULLHANDLE until first shown
HWND LyricsClient();
// At the main window's close.
void DestroyLyricsWindow();

// At a file's open, the file's words; null forgets them. Reads file from its start and
// rewinds it. The encoding chosen for the file before is forgotten too: the detected one is
// used until SetLyricsEncodingOverride says otherwise.
void LoadLyrics(FILE* file);

// The song's position in file ticks (the file's own division, from its start): the line
// shown and the syllables marked as sung. Repaints only what changed.
void ShowLyricsAt(uint32_t tick);

// The encoding to read the open file's words in, as an iconv name ("CP932", "WINDOWS-1252",
// ...); empty for the detected one. Set by the program for a file it remembers, and by the
// Encoding menu, which then calls the hook with it.
void SetLyricsEncodingOverride(const std::string& encoding);
std::string LyricsEncodingOverride();
using LyricsEncodingHook = void (*)(const std::string& encoding);
void SetLyricsEncodingHook(LyricsEncodingHook hook);

// The player's reports (UM_PLAYER_LOADING, _PLAYING, _DONE), which start and stop the
// window's timer.
void LyricsPlayerProgress(ULONG msg);
