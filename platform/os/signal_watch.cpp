/*
 * Takes stop signals synchronously on one thread, which waits in sigwaitinfo and hands each to the
 * callback. block_stop_signals has to run first, because threads inherit the mask and an unblocked
 * signal would act on the process instead of waiting for the watch.
 */
#include "platform/os/signal_watch.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

namespace os {

namespace {

// Ends the watch thread when stop_signal_watch sends it; one sent from outside is ignored,
// so the program still hears Ctrl-C after it.
constexpr int WATCH_END_SIGNAL = SIGUSR1;

std::thread watch_thread;
std::atomic<bool> watch_ending{false};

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

void start_signal_watch(std::function<void(int signal_number)> on_signal) {
    watch_ending.store(false);
    watch_thread = std::thread([on_signal = std::move(on_signal)] {
        sigset_t set = watched_signals();
        for (;;) {
            int signal_number = sigwaitinfo(&set, nullptr);
            if (signal_number < 0) continue;  // EINTR
            if (signal_number == WATCH_END_SIGNAL) {
                if (watch_ending.load()) return;
                continue;
            }
            on_signal(signal_number);
        }
    });
}

void stop_signal_watch() {
    // Makes a stop without a start, or a second stop, harmless.
    if (!watch_thread.joinable()) return;
    // Set before the signal is sent: a watch thread that woke and still saw false would wait
    // again, and the join would hang.
    watch_ending.store(true);
    pthread_kill(watch_thread.native_handle(), WATCH_END_SIGNAL);
    watch_thread.join();
}

}  // namespace os
