#pragma once
// SIGINT, SIGTERM and SIGHUP for tarnelio-play, read by a thread of their own and handed to
// the message loop as posted messages (WinPostMsg is not safe in a signal handler).

#include "platform/pm/pm.h"

namespace play {

// Blocks the three signals in the calling thread and in every thread it starts afterwards;
// call it in main before any thread exists.
void block_stop_signals();
// Starts the thread that posts msg to hwnd, with the signal's number as mp1, for each signal.
void start_signal_watch(HWND hwnd, ULONG msg);
void stop_signal_watch();

}  // namespace play
