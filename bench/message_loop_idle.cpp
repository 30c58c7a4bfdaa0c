// How the message loop behaves idle and how fast a post from another thread reaches it:
// the loop thread's CPU time and context switches over an idle stretch (a loop that polls
// shows both growing), then the time from WinPostMsg on a worker to WinGetMsg's return.

#include "platform/pm/pm.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr ULONG UM_STAMP = WM_USER + 1;
constexpr auto idle_time = std::chrono::seconds(3);
constexpr int posts = 2000;

// Adds nothing to the default handling; the loop in main() takes the stamps straight from the
// queue and dispatches no message to it.
MRESULT IdleWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct thread_usage {
    long long cpu_us;
    long switches;
};

// RUSAGE_THREAD covers the calling thread alone, so this must be called on the loop's thread. User
// and system time are added: 900 us and 300 us give 1200.
thread_usage loop_thread_usage()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
                u.ru_stime.tv_usec,
            u.ru_nvcsw + u.ru_nivcsw};
}

}  // namespace

int main()
{
    const HAB hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "Idle", IdleWndProc, 0, 0);
    const HWND hwnd = WinCreateWindow(HWND_OBJECT, "Idle", "", 0, 0, 0, 0, 0, NULLHANDLE,
                                      NULLHANDLE, 0, nullptr, nullptr);

    // Guards taken, which the loop raises and the worker waits on.
    std::mutex mutex;
    std::condition_variable taken_cv;
    int taken = 0;
    std::thread worker([&] {
        std::this_thread::sleep_for(idle_time);
        for (int i = 0; i < posts; ++i) {
            WinPostMsg(hwnd, UM_STAMP, static_cast<MPARAM>(now_ns()), 0);
            std::unique_lock lock(mutex);
            // Holds back the next post until this one is taken, so no stamp waits behind another.
            // For i = 0 it waits until taken is 1, and the condition also holds if the loop was
            // quicker.
            taken_cv.wait(lock, [&] { return taken > i; });
            lock.unlock();
            // Let the loop fall asleep again before the next post.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Makes WinGetMsg() return false, which ends the loop without adding a latency.
        WinPostMsg(hwnd, WM_QUIT, 0, 0);
    });

    // Read after the window is made, so the setup does not count as idle cost.
    const thread_usage before = loop_thread_usage();
    thread_usage idle_end{};
    std::vector<long long> latency_ns;
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
        const long long received = now_ns();
        // The first stamp ends the idle stretch, so the idle figures include this one wake-up.
        if (latency_ns.empty())
            idle_end = loop_thread_usage();
        latency_ns.push_back(received - static_cast<long long>(qmsg.mp1));
        {
            std::lock_guard lock(mutex);
            ++taken;
        }
        taken_cv.notify_one();
    }
    // The worker uses the window and this function's locals, so it has to end before they go.
    worker.join();
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);

    std::sort(latency_ns.begin(), latency_ns.end());
    // The index is rounded down: with 2000 samples, 0.99 * 1999 = 1979.01 picks element 1979. The
    // division turns nanoseconds into whole microseconds.
    auto at = [&](double q) { return latency_ns[static_cast<size_t>(q * (latency_ns.size() - 1))] / 1000; };
    std::printf("message_loop_idle: idle_s=%lld idle_cpu_us=%lld idle_switches=%ld posts=%zu "
                "post_to_get_p50_us=%lld p99_us=%lld max_us=%lld\n",
                static_cast<long long>(idle_time.count()), idle_end.cpu_us - before.cpu_us,
                idle_end.switches - before.switches, latency_ns.size(), at(0.5), at(0.99),
                latency_ns.back() / 1000);
    return 0;
}
