#pragma once
// The position in the strip, right of the lamps: a slider over the whole song, the time as
// "m:ss / m:ss" and the bar and beat. While a song plays a timer follows the device's clock;
// while stopped nothing runs. The slider and the keys Left, Right (a bar back, a bar on) and
// Home (the start) move playback there, playing or stopped. The A-B loop (ui/loop.h) shows
// beside them by its bars.

#include "platform/pm/pm.h"

#include <cstddef>

constexpr ULONG ID_POSITION_SLIDER = 1600;
constexpr ULONG ID_POSITION_TIME = 1601;
constexpr ULONG ID_POSITION_BAR = 1602;
constexpr ULONG ID_POSITION_LOOP = 1603;
constexpr ULONG TID_POSITION = 0x504F;  // the client's timer while a song plays
constexpr ULONG POSITION_PERIOD_MS = 100;
constexpr USHORT POSITION_STEPS = 1000;  // the slider's increments past its left end

// Creates the controls on the first call, then places them in the strip of the client.
void LayoutTransport(HWND hwnd);
// The player's reports (UM_PLAYER_PLAYING starts the timer, UM_PLAYER_DONE stops it).
void TransportProgress(HWND hwnd, ULONG msg);
// WM_TIMER with TID_POSITION.
void TransportTimer();
// WM_CONTROL from the slider: TRUE when it was the slider's.
BOOL TransportControl(HWND hwnd, MPARAM mp1);
// WM_CHAR: TRUE for the keys that move the position (taken on press and release).
BOOL TransportChar(HWND hwnd, MPARAM mp1, MPARAM mp2);
// A file has been opened: the position goes back to the start and shows no song.
void TransportFileOpened();
// The loop has changed: the strip shows it.
void ShowTransportLoop();

// "m:ss / m:ss" for a position and a song length in microseconds.
void FormatSongTime(char* text, size_t size, double position_us, double length_us);
