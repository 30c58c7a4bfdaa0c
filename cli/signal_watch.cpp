/*
 * Receives the stop signals on a thread of its own and posts each to a window as a message;
 * sigwaitinfo needs them blocked beforehand, which block_stop_signals does.
 */
#include "cli/signal_watch.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace play {

namespace {

// SIGUSR1 only ends the watch thread.
constexpr int WATCH_END_SIGNAL = SIGUSR1;

std::thread watch_thread;

sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, WATCH_END_SIGNAL);
    return set;
}

}  // namespace

void block_stop_signals() {
    sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_watch(HWND hwnd, ULONG msg) {
    watch_thread = std::thread([hwnd, msg] {
        sigset_t set = watched_signals();
        for (;;) {
            int signal_number = sigwaitinfo(&set, nullptr);
            if (signal_number < 0) continue;  // EINTR
            if (signal_number == WATCH_END_SIGNAL) return;
            WinPostMsg(hwnd, msg, MPFROMLONG(signal_number), 0);
        }
    });
}

void stop_signal_watch() {
    // Joining a thread that was never started or is already joined would throw.
    if (!watch_thread.joinable()) return;
    // With the signal blocked by block_stop_signals, it stays pending if the thread is not waiting
    // yet.
    pthread_kill(watch_thread.native_handle(), WATCH_END_SIGNAL);
    watch_thread.join();
}

}  // namespace play
