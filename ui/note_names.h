#pragma once
// Note names: "C4" for MIDI note 60, a sharp for each black key ("C#4"), and the Note Names
// option, which shows the name of every C on its key. Window thread only.

#include "platform/pm/pm.h"

#include <string>

// The name of a MIDI note (0..127): the pitch class, then the octave, -1 for the lowest.
std::string NoteName(int note);

extern bool showNoteNames;

// WM_CREATE: reads "NoteNames" (missing or not 0 or 1: off) and ticks the menu item.
void StartNoteNames(HWND hwnd);
// The Note Names command: toggles, stores it, ticks the menu item and repaints the keys.
void ToggleNoteNames(HWND hwnd);
// WM_SIZE, after the keyboard's layout: the largest text for the names that fits a key.
void LayoutNoteNames(HWND hwnd);
// From PaintKeyboardView, last over the keys (their lights, the focus mark): the name near
// the bottom of each C key, dark or light against what the key shows.
void PaintNoteNames(HWND hwnd, HPS hps);
