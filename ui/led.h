#pragma once
// The "LED" control: a lamp with a label of up to three characters above it, dark, lit or
// blinking. WM_ENABLE with the state in mp1's low word sets it; the window's real enabled
// state never changes through it. Assistive technology hears its label and state as its
// name ("SUS on") and the state alone ("on", "off" or "blinking") as its value.

#include "platform/pm/pm.h"

constexpr USHORT LED_OFF = 0;
constexpr USHORT LED_ON = 1;
constexpr USHORT LED_BLINK = 2;  // invert now and every 500 ms

// Window words: the state last drawn (16 bits at byte 0), the packed label (32 bits at 2).
constexpr LONG QWS_LEDSTATE = 0;
constexpr LONG QWL_LEDLABEL = 2;
constexpr ULONG LED_WINDOW_WORDS = 6;

constexpr PSZ LED_CLASS = "LED";

BOOL RegisterLedClass(HAB hab);
MRESULT LedWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Draws the label and the lamp image for state (LED_BLINK: the inverse of the stored
// state) without erasing first, and stores the state drawn. hps NULLHANDLE: the lamp's own.
void DrawLed(HWND hwnd, HPS hps, USHORT state);

// The bitmap all lamps share, and how many lamps hold it (for tests).
extern HBITMAP ledBitmap;
extern int ledRefCount;
