#pragma once
// SIGINT, SIGTERM and SIGHUP for tarnelio-play, read by a thread of their own and handed to
// the message loop as posted messages (WinPostMsg is not safe in a signal handler).

#include "platform/pm/pm.h"

namespace play {

// Blocks the three signals (and SIGUSR1, which the watch uses to end) in the calling thread
// and in every thread it starts afterwards; call it in main before any thread exists.
void block_stop_signals();
// Starts the thread that, for each signal, calls at_once with the signal's number on that
// thread (for what must not wait for the loop, which may be busy closing the device) and
// then posts msg to hwnd with the number as mp1.
void start_signal_watch(HWND hwnd, ULONG msg, void (*at_once)(int signal_number));
void stop_signal_watch();

}  // namespace play
