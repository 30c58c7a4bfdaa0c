#pragma once
// SIGINT, SIGTERM and SIGHUP read by a thread of their own, so a program can end through its
// message loop (nothing but a few async-signal-safe calls may run in a signal handler).

#include <functional>

namespace os {

// Blocks the three signals (and SIGUSR1, which the watch uses to end) in the calling thread
// and in every thread it starts afterwards; call it in main before any thread exists.
void block_stop_signals();
// Starts the thread that calls on_signal with each signal's number, on that thread.
void start_signal_watch(std::function<void(int signal_number)> on_signal);
void stop_signal_watch();

}  // namespace os
