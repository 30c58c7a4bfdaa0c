#pragma once
// Playing the keyboard view with the mouse: button 1 plays and glides from key to key,
// button 2 is a sustain pedal; the "Ch:" and "Prog:" spin buttons choose the channel and the
// program. Notes go to the output path with timing 0. Window thread only.

#include "platform/pm/pm.h"

#include <cstdint>

extern int32_t midiChannel;  // 1..16, as the Ch: spin button shows it
extern int32_t midiProgram;  // 1..128, as the Prog: spin button shows it

// The key under a point of the keyboard area, or -1 where no key maps (outside the window,
// or a window too small for keys).
int KeyFromPoint(LONG x, LONG y);
// A note-off for every key that still sounds, in ascending key order.
void AllKeysOff();
// Key k (0..84) sounds on the Ch: channel at the key velocity, ended first if it sounds;
// and falls silent, when it sounds.
void SoundKey(int k);
void SilenceKey(int k);

// WM_BUTTON1DOWN/UP/DBLCLK, WM_BUTTON2DOWN/UP/DBLCLK and WM_MOUSEMOVE of the main window.
MRESULT KeyboardMouse(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// WM_CONTROL of the main window: the spin buttons' changes.
MRESULT KeyboardControl(HWND hwnd, MPARAM mp1, MPARAM mp2);
