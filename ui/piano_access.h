#pragma once
// The piano without a mouse: a focus key that Shift+Left and Shift+Right move and Enter
// plays while it is held, marked on the piano while the window has the focus; and what
// assistive technology is told of the piano (a control of 85 keys, each with its note name
// and whether it sounds) and of its changes. Window thread only.

#include "platform/pm/pm.h"

extern int focusKey;  // the key Enter plays; C4 at start

// WM_CHAR of the client: TRUE when the key was the piano focus's (Shift+Left, Shift+Right,
// Enter, their releases and repeats), FALSE to leave it to the next taker.
BOOL PianoFocusChar(HWND hwnd, MPARAM mp1, MPARAM mp2);
// WM_SETFOCUS of the client: the focus mark shows only while the client has the focus.
void PianoFocusChanged(HWND hwnd, bool gained);
// WM_QUERYACCESSIBLE of the client: part 0 is the piano, parts 1..85 its keys; and
// WM_QUERYACCESSIBLEPART: the key under a point, as the mouse finds it.
MRESULT PianoAccessible(HWND hwnd, MPARAM mp1, MPARAM mp2);
MRESULT PianoAccessiblePart(MPARAM mp1);
// Key k (0..84) may sound or fall silent now: assistive technology hears of it.
void AnnounceKey(HWND hwnd, int k);
// From PaintKeyboardView, over the keys and their lights: the frame around the focus key's
// face.
void PaintFocusMark(HWND hwnd, HPS hps);
