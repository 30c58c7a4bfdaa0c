// The main thread's message queue. Any thread may post; the loop thread takes messages out
// in WinGetMsg, sleeping in Qt's event loop while the queue is empty. WinGetMsg takes, as
// the old platform does: posted messages, then input (mouse, keys), then WM_PAINT for a
// window with something to update, then WM_TIMER, the lowest. A post wakes the loop with
// one Qt event (not one per message). When that wake-up arrives in a loop other than
// WinGetMsg's own, for instance a modal dialog's loop run from inside a window procedure,
// the waiting messages are dispatched right there, as every message loop of the old
// platform dispatches the queue's messages.

#include "platform/pm/message_queue.h"

#include "platform/pm/event_loop.h"
#include "platform/pm/host.h"
#include "platform/pm/window.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

namespace {

// A handle for the one queue there is.
constexpr HMQ main_queue = 1;
constexpr HAB main_anchor = 1;
constexpr int not_waiting = -1;

struct message_queue {
    std::mutex mutex;
    std::deque<QMSG> messages;  // posted
    std::deque<QMSG> input;     // loop thread only
    // Timers that fell due, oldest first; one entry per timer at most, so a loop that
    // falls behind gets one message, not a burst.
    std::deque<std::pair<HWND, ULONG>> due_timers;
    bool exists = false;
    bool wake_pending = false;  // a wake-up event is on its way to the loop
};

message_queue& queue()
{
    static auto* q = new message_queue;
    return *q;
}

// The procedure depth at which the innermost WinGetMsg sleeps in Qt's loop.
int get_msg_depth = not_waiting;

ULONG now_ms()
{
    using namespace std::chrono;
    return static_cast<ULONG>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool matches(const QMSG& m, HWND hwndFilter, ULONG first, ULONG last)
{
    if (hwndFilter != NULLHANDLE && m.hwnd != hwndFilter)
        return false;
    if (first == 0 && last == 0)
        return true;
    return m.msg >= first && m.msg <= last;
}

bool take_message(QMSG* out, HWND hwndFilter, ULONG first, ULONG last, bool leave_quit = false)
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (leave_quit && it->msg == WM_QUIT)
            continue;
        if (matches(*it, hwndFilter, first, last)) {
            *out = *it;
            q.messages.erase(it);
            return true;
        }
    }
    return false;
}

bool in_range(ULONG msg, ULONG first, ULONG last)
{
    return (first == 0 && last == 0) || (msg >= first && msg <= last);
}

// Input, paints and timers: what the loop takes once no posted message waits.
bool take_generated(QMSG* out, HWND hwndFilter, ULONG first, ULONG last)
{
    message_queue& q = queue();
    {
        std::lock_guard lock(q.mutex);
        for (auto it = q.input.begin(); it != q.input.end(); ++it) {
            if (matches(*it, hwndFilter, first, last)) {
                *out = *it;
                q.input.erase(it);
                return true;
            }
        }
    }
    if (in_range(WM_PAINT, first, last)) {
        if (HWND hwnd = pm::next_paint(hwndFilter)) {
            *out = QMSG{hwnd, WM_PAINT, 0, 0, now_ms()};
            return true;
        }
    }
    if (!in_range(WM_TIMER, first, last))
        return false;
    std::lock_guard lock(q.mutex);
    for (auto it = q.due_timers.begin(); it != q.due_timers.end(); ++it) {
        if (hwndFilter == NULLHANDLE || it->first == hwndFilter) {
            *out = QMSG{it->first, WM_TIMER, MPFROMLONG(static_cast<LONG>(it->second)), 0, now_ms()};
            q.due_timers.erase(it);
            return true;
        }
    }
    return false;
}

// Posted first; Qt's waiting events are handled before the rest is looked at, so input
// that has arrived comes before paints and timers.
bool take_next(QMSG* out, HWND hwndFilter, ULONG first, ULONG last, bool leave_quit)
{
    if (take_message(out, hwndFilter, first, last, leave_quit))
        return true;
    const int outer = std::exchange(get_msg_depth, pm::procedure_depth());
    pm::process_pending_events();
    get_msg_depth = outer;
    if (take_message(out, hwndFilter, first, last, leave_quit))
        return true;
    return take_generated(out, hwndFilter, first, last);
}

bool quit_waiting()
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    return std::any_of(q.messages.begin(), q.messages.end(),
                       [](const QMSG& m) { return m.msg == WM_QUIT; });
}

// Queues the message for a live window (or for no window) under the queue's lock, so that
// a WinDestroyWindow that drops the window's messages afterwards cannot miss it. Caller
// holds q.mutex.
bool push_locked(message_queue& q, HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (!q.exists)
        return false;
    if (hwnd != NULLHANDLE && !pm::find_window(hwnd))
        return false;
    q.messages.push_back(QMSG{hwnd, msg, mp1, mp2, now_ms()});
    if (!q.wake_pending) {
        q.wake_pending = true;
        pm::wake_loop();
    }
    return true;
}

}  // namespace

namespace pm {

void drop_messages(HWND hwnd)
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    std::erase_if(q.messages, [hwnd](const QMSG& m) { return m.hwnd == hwnd; });
    std::erase_if(q.input, [hwnd](const QMSG& m) { return m.hwnd == hwnd; });
    std::erase_if(q.due_timers, [hwnd](const auto& t) { return t.first == hwnd; });
}

void queue_input(const QMSG& qmsg)
{
    {
        message_queue& q = queue();
        std::lock_guard lock(q.mutex);
        if (!q.exists)
            return;
        q.input.push_back(qmsg);
    }
    wake_for_pending();
}

void wake_for_pending()
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.exists && !q.wake_pending) {
        q.wake_pending = true;
        wake_loop();
    }
}

void post_timer(HWND hwnd, ULONG id)
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (hwnd != NULLHANDLE && !find_window(hwnd)) {
        stop_timer(hwnd, id);
        return;
    }
    if (!q.exists)
        return;
    const auto timer = std::make_pair(hwnd, id);
    if (std::find(q.due_timers.begin(), q.due_timers.end(), timer) == q.due_timers.end())
        q.due_timers.push_back(timer);
    if (!q.wake_pending) {
        q.wake_pending = true;
        wake_loop();
    }
}

void wake_received()
{
    {
        message_queue& q = queue();
        std::lock_guard lock(q.mutex);
        q.wake_pending = false;
    }
    if (get_msg_depth == procedure_depth())
        return;  // WinGetMsg, right below on the stack, takes the messages
    // A loop nested inside a window procedure: dispatch here, but leave WM_QUIT where it
    // is for the application's own loop.
    QMSG m;
    while (take_message(&m, NULLHANDLE, 0, 0, true) || take_generated(&m, NULLHANDLE, 0, 0))
        WinDispatchMsg(main_anchor, &m);
}

bool quit_pending() { return quit_waiting(); }

bool run_nested_loop(const std::function<bool()>& done)
{
    while (!done()) {
        QMSG m;
        if (take_next(&m, NULLHANDLE, 0, 0, true)) {
            WinDispatchMsg(main_anchor, &m);
            continue;
        }
        if (quit_waiting())
            return false;
        const int outer = std::exchange(get_msg_depth, procedure_depth());
        run_loop_once();
        get_msg_depth = outer;
    }
    return true;
}

}  // namespace pm

HAB WinInitialize(ULONG /*options*/)
{
    return pm::start_loop() ? main_anchor : NULLHANDLE;
}

BOOL WinTerminate(HAB /*hab*/)
{
    WinDestroyMsgQueue(main_queue);
    pm::stop_loop();
    return TRUE;
}

HMQ WinCreateMsgQueue(HAB /*hab*/, LONG /*queueSize*/)
{
    if (!pm::on_loop_thread())
        return NULLHANDLE;
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.exists = true;
    // A wake-up still on its way to an earlier loop died with that loop.
    q.wake_pending = false;
    return main_queue;
}

BOOL WinDestroyMsgQueue(HMQ hmq)
{
    if (hmq != main_queue || !pm::on_loop_thread())
        return FALSE;
    pm::stop_all_timers();
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (!q.exists)
        return FALSE;
    q.exists = false;
    q.messages.clear();
    q.input.clear();
    q.due_timers.clear();
    return TRUE;
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    message_queue& q = queue();
    std::lock_guard lock(q.mutex);
    return push_locked(q, hwnd, msg, mp1, mp2) ? TRUE : FALSE;
}

BOOL WinGetMsg(HAB /*hab*/, QMSG* pqmsg, HWND hwndFilter, ULONG first, ULONG last)
{
    if (!pqmsg)
        return FALSE;
    if (!pm::on_loop_thread()) {
        *pqmsg = QMSG{NULLHANDLE, WM_QUIT, 0, 0, now_ms()};
        return FALSE;
    }
    for (;;) {
        if (take_next(pqmsg, hwndFilter, first, last, false))
            return pqmsg->msg == WM_QUIT ? FALSE : TRUE;
        {
            message_queue& q = queue();
            std::lock_guard lock(q.mutex);
            if (!q.exists) {
                *pqmsg = QMSG{NULLHANDLE, WM_QUIT, 0, 0, now_ms()};
                return FALSE;
            }
        }
        const int outer = std::exchange(get_msg_depth, pm::procedure_depth());
        pm::run_loop_once();
        get_msg_depth = outer;
    }
}

MRESULT WinDispatchMsg(HAB /*hab*/, QMSG* pqmsg)
{
    if (!pqmsg)
        return 0;
    std::shared_ptr<pm::window> w = pm::find_window(pqmsg->hwnd);
    if (!w)
        return 0;
    return pm::call_procedure(pqmsg->hwnd, *w, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}
