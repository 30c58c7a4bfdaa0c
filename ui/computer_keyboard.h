#pragma once
// Playing the piano from the computer keyboard. Keys are taken by their place on the keyboard
// (the scan code), not by the letter printed on them, so one hand position plays alike on
// every layout: the row above the space bar from the key right of left Shift gives the white
// keys of an octave with the row above it for the black keys, the upper letter row and the
// digits above it the next octave. Page Up / Page Down and the keypad's + / - move both an
// octave; the space bar is a sustain pedal. The notes go the mouse's way (channel, velocity,
// one note-off per note-on), on the piano's 85 keys. Window thread only.

#include "platform/pm/pm.h"

#include <cstdint>

// The octave of the note that the key right of left Shift plays (Z on an American keyboard),
// octave 4 beginning at middle C (MIDI 60).
constexpr int32_t KEY_OCTAVE_LOWEST = 1;
constexpr int32_t KEY_OCTAVE_HIGHEST = 6;
constexpr int32_t KEY_OCTAVE_DEFAULT = 3;
extern int32_t keyOctave;

// The piano key (0..84) that the key with this scan code plays in an octave, or -1 when the
// key plays no note or its note lies beyond the piano.
int KeyOfScanCode(BYTE scan, int32_t octave);

// WM_CREATE: reads "KeyOctave" (missing or out of range: the default).
void LoadKeyOctave();
// WM_CHAR of the client: TRUE when the key is one of the computer keyboard's.
BOOL ComputerKeyboardChar(HWND hwnd, MPARAM mp1, MPARAM mp2);
// Whether a computer key still down plays piano key k (0..84).
bool ComputerKeyboardHolds(int k);
// WM_SETFOCUS of the client: on the loss every note it holds ends, and its pedal.
void ComputerKeyboardFocus(MPARAM mp2);
// The "Oct:" field of the strip, its text's bottom at y0.
void PaintKeyOctave(HPS hps, LONG y0);
