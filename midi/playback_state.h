#pragma once
// The playback state that the window, the player thread and tarnelio-play share. It lives
// here rather than with the window because the player may not reach up into ui/.

#include "platform/pm/pm.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// The open MIDI file ("rb"), or null. Opened and closed only on the main thread while no
// player thread runs; the player thread reads it only while it loads.
extern FILE* midiFile;

// 1 from right before a player thread starts until the thread (or Stop) clears it.
extern std::atomic<uint32_t> playerActive;
// 0 while a stopped song can be continued; 1 at start and after a song has played out.
extern std::atomic<uint32_t> songFinished;
// Filter bits (FILTER_* in decoder.h): a set bit leaves that kind of message out.
extern std::atomic<uint16_t> filterFlags;
// Velocity of the notes played on the keyboard view, 0..127.
extern int32_t keyVelocity;

// The window that receives the player reports (UM_PLAYER_DONE...): the main window's client,
// or tarnelio-play's object window. Set before the first Play.
extern HWND hwndPlayer;
