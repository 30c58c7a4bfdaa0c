#pragma once
// The A-B loop from the window (midi/loop.h plays it): F5 sets A and F6 sets B where the
// song is, F7 turns the loop on and off, F8 clears it; the Practice menu has the same and
// two more, the loop by bars (IDD_LOOP) and the file's own loop markers. A, B and on/off are
// kept for each file (ui/file_memory.h). Everything here runs on the window thread.

#include "midi/loop.h"
#include "midi/song_map.h"
#include "platform/pm/pm.h"

#include <string>

// Keys of the per-file memory: the ends in file ticks, and "1" while on.
constexpr const char* MEMORY_LOOP_A = "loop_a";
constexpr const char* MEMORY_LOOP_B = "loop_b";
constexpr const char* MEMORY_LOOP_ON = "loop_on";

// A file was opened (after PracticeFileOpened, which knows its key): its loop comes back, or
// none. Values that are no numbers give no loop; ends beyond the song are dropped at Play.
void LoopFileOpened();
// The file's settings were forgotten: no loop.
void LoopForgotten();

// IDM_LOOP_START .. IDM_LOOP_MARKERS; false for any other command.
bool LoopCommand(HWND client, USHORT id);
// F5 .. F8 on the client, without Shift, Ctrl or Alt; TRUE when the key was one of them
// (releases included), FALSE to leave it to the next taker.
BOOL LoopChar(HWND client, MPARAM mp1, MPARAM mp2);
// Enables the items that can act and ticks Loop A-B while the loop is on.
void LoopInitMenu(HWND menu);

// The loop from bar from_bar to bar to_bar, both counted from 1 and both played: A at the
// first's start, B at the start of the bar after the second (the song's end past the last).
loop_range LoopFromBars(const midi::song_map& map, int64_t from_bar, int64_t to_bar);
// The bars a loop shows as, the last the one B's end lies in.
void LoopBars(const midi::song_map& map, const loop_range& range, uint32_t& from_bar, uint32_t& to_bar);
// What the strip shows: "A-B 3-5" while on, "(A-B 3-5)" while off, "A 3" with only A set,
// nothing without a loop or a song map.
std::string LoopStripText(const midi::song_map* map, const loop_range& range);

MRESULT LoopDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
