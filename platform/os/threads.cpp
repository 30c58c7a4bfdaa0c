// Threads over pthreads, with a cooperative DosKillThread.
//
// A kill never touches the thread asynchronously (that would leave locks held and the heap
// half-updated). The killer sets the thread's killed flag and wakes the condition variable
// the thread is blocked on, which the thread registers in its record for the length of every
// wait of this layer (os::wait_until). The woken wait sees the flag and throws
// os::thread_killed, which unwinds to the entry wrapper. The killer never takes the
// waiter's own mutex, so it cannot catch the waiter between its check of the flag and its
// sleep; it repeats the wake-up every millisecond until the thread has ended.

#include "platform/os/device.h"
#include "platform/os/os.h"
#include "platform/os/realtime_kit.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr size_t min_stack_bytes = 256 * 1024;
// 1 is the first thread of a process on the old platform; ids are never reused.
constexpr TID first_tid = 2;
constexpr auto kill_wake_interval = std::chrono::milliseconds(1);
constexpr unsigned long min_timer_slack_ns = 1;

struct thread_record {
    TID tid = 0;
    PFNTHREAD entry = nullptr;
    ULONG param = 0;
    pthread_t handle{};
    std::atomic<bool> killed{false};
    // Set when another thread asked for the timer slack fallback; prctl only changes the
    // calling thread, so the thread applies it as it enters or leaves a wait.
    std::atomic<bool> wants_timer_slack{false};

    std::mutex state_mutex;
    std::condition_variable state_cv;
    pid_t kernel_tid = 0;  // set as the thread starts
    bool ended = false;
    bool joining = false;  // one caller has claimed the pthread_join
    bool joined = false;

    // Innermost lock: nothing else is taken while it is held.
    std::mutex wait_mutex;
    std::condition_variable* waiting_on = nullptr;
};

struct thread_table {
    std::mutex mutex;
    std::map<TID, std::shared_ptr<thread_record>> threads;
    TID next_tid = first_tid;
};

// Never destroyed: threads may still run while static destructors do.
thread_table& table()
{
    static thread_table* t = new thread_table;
    return *t;
}

thread_local thread_record* current = nullptr;

std::shared_ptr<thread_record> find_thread(TID tid)
{
    thread_table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.threads.find(tid);
    return it == t.threads.end() ? nullptr : it->second;
}

bool was_issued(TID tid)
{
    thread_table& t = table();
    std::lock_guard lock(t.mutex);
    return tid >= first_tid && tid < t.next_tid;
}

void forget_thread(TID tid)
{
    thread_table& t = table();
    std::lock_guard lock(t.mutex);
    t.threads.erase(tid);
}

void apply_timer_slack(thread_record* self)
{
    if (self && self->wants_timer_slack.exchange(false))
        prctl(PR_SET_TIMERSLACK, min_timer_slack_ns, 0, 0, 0);
}

void* thread_main(void* arg)
{
    auto* start = static_cast<std::shared_ptr<thread_record>*>(arg);
    std::shared_ptr<thread_record> self = std::move(*start);
    delete start;
    current = self.get();
    {
        std::lock_guard lock(self->state_mutex);
        self->kernel_tid = gettid();
    }
    self->state_cv.notify_all();
    try {
        self->entry(self->param);
    } catch (const os::thread_killed&) {
    }
    current = nullptr;
    {
        std::lock_guard lock(self->state_mutex);
        self->ended = true;
    }
    self->state_cv.notify_all();
    return nullptr;
}

// Waits until the thread has ended and its pthread has been joined; the first caller to see
// it ended does the join, the others wait for that.
void join_thread(thread_record& rec)
{
    std::unique_lock lock(rec.state_mutex);
    os::wait_until(lock, rec.state_cv, std::chrono::steady_clock::time_point::max(),
                   [&] { return rec.ended; });
    if (!rec.joining) {
        rec.joining = true;
        lock.unlock();
        pthread_join(rec.handle, nullptr);
        lock.lock();
        rec.joined = true;
        rec.state_cv.notify_all();
        return;
    }
    os::wait_until(lock, rec.state_cv, std::chrono::steady_clock::time_point::max(),
                   [&] { return rec.joined; });
}

// Joins the threads that have ended without anyone waiting for them, so their stacks do
// not pile up.
void reap_ended_threads()
{
    std::vector<std::shared_ptr<thread_record>> ended;
    {
        thread_table& t = table();
        std::lock_guard lock(t.mutex);
        for (auto it = t.threads.begin(); it != t.threads.end();) {
            thread_record& rec = *it->second;
            std::lock_guard state(rec.state_mutex);
            if (rec.ended && !rec.joining) {
                rec.joining = true;
                ended.push_back(it->second);
                it = t.threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& rec : ended) {
        pthread_join(rec->handle, nullptr);
        std::lock_guard state(rec->state_mutex);
        rec->joined = true;
        rec->state_cv.notify_all();
    }
}

// glibc carves the static TLS blocks out of a thread's stack (under ThreadSanitizer most of a
// megabyte), so that much comes on top of the stack the thread is to have.
size_t stack_reserve_bytes(const pthread_attr_t* attr)
{
    using minstack_fn = size_t (*)(const pthread_attr_t*);
    static const auto minstack =
        reinterpret_cast<minstack_fn>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    return minstack ? minstack(attr) : PTHREAD_STACK_MIN;
}

// Said once, with each way that was tried.
void warn_no_realtime(int error, const std::string& realtime_kit_error)
{
    static std::atomic<bool> warned{false};
    if (warned.exchange(true))
        return;
    std::fprintf(stderr,
                 "tarnelio: real-time priority was not granted (SCHED_FIFO: %s; RealtimeKit: %s); "
                 "MIDI timing may be less steady. To allow it, raise the rtprio limit for your user "
                 "(for example \"@audio - rtprio 95\" in /etc/security/limits.d/ and membership of "
                 "group audio), give the program CAP_SYS_NICE, or run RealtimeKit (rtkit-daemon).\n",
                 std::strerror(error), realtime_kit_error.c_str());
}

}  // namespace

namespace os {

bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done)
{
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    thread_record* self = current;
    if (!self) {
        if (forever) {
            cv.wait(lock, done);
            return true;
        }
        return cv.wait_until(lock, deadline, done);
    }
    enter_wait();
    {
        std::lock_guard w(self->wait_mutex);
        self->waiting_on = &cv;
    }
    // The slack asked for while the thread waited is taken on the way out, before its next
    // timed wait.
    struct unregister {
        thread_record* self;
        ~unregister()
        {
            {
                std::lock_guard w(self->wait_mutex);
                self->waiting_on = nullptr;
            }
            apply_timer_slack(self);
        }
    } guard{self};
    while (!done()) {
        if (self->killed)
            throw thread_killed{};
        if (forever)
            cv.wait(lock);
        else if (cv.wait_until(lock, deadline) == std::cv_status::timeout)
            return done();
    }
    return true;
}

void enter_wait()
{
    thread_record* self = current;
    if (!self)
        return;
    if (self->killed)
        throw thread_killed{};
    apply_timer_slack(self);
}

bool current_thread_killed()
{
    return current && current->killed;
}

}  // namespace os

APIRET DosCreateThread(TID* ptid, PFNTHREAD pfn, ULONG param, ULONG /*flags*/, ULONG cbStack)
{
    if (!ptid || !pfn)
        return ERROR_INVALID_PARAMETER;
    reap_ended_threads();

    auto rec = std::make_shared<thread_record>();
    rec->entry = pfn;
    rec->param = param;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t stack_bytes = std::max<size_t>(cbStack, min_stack_bytes) + stack_reserve_bytes(&attr);
    stack_bytes = (stack_bytes + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, stack_bytes);

    thread_table& t = table();
    std::lock_guard lock(t.mutex);
    rec->tid = t.next_tid;
    // The record is in the table before the thread runs, so the thread can be waited for
    // or killed from its first instruction.
    auto* start = new std::shared_ptr<thread_record>(rec);
    const int rc = pthread_create(&rec->handle, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ++t.next_tid;
    t.threads.emplace(rec->tid, rec);
    *ptid = rec->tid;
    return NO_ERROR;
}

APIRET DosWaitThread(TID* ptid, ULONG option)
{
    if (!ptid)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<thread_record> rec = find_thread(*ptid);
    if (!rec)
        return was_issued(*ptid) ? NO_ERROR : ERROR_INVALID_THREADID;
    if (rec.get() == current)
        return ERROR_INVALID_THREADID;
    if (option == DCWW_NOWAIT) {
        std::lock_guard lock(rec->state_mutex);
        if (!rec->ended)
            return ERROR_THREAD_NOT_TERMINATED;
    }
    join_thread(*rec);
    forget_thread(rec->tid);
    return NO_ERROR;
}

APIRET DosKillThread(TID tid)
{
    std::shared_ptr<thread_record> rec = find_thread(tid);
    if (!rec || rec.get() == current)
        return ERROR_INVALID_THREADID;
    rec->killed = true;
    {
        std::unique_lock lock(rec->state_mutex);
        while (!rec->ended) {
            {
                std::lock_guard w(rec->wait_mutex);
                if (rec->waiting_on)
                    rec->waiting_on->notify_all();
            }
            rec->state_cv.wait_for(lock, kill_wake_interval);
        }
    }
    join_thread(*rec);
    forget_thread(rec->tid);
    return NO_ERROR;
}

APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG /*delta*/, ULONG id)
{
    if (scope != PRTYS_THREAD)
        return ERROR_INVALID_PARAMETER;
    if (priorityClass == PRTYC_NOCHANGE)
        return NO_ERROR;

    std::shared_ptr<thread_record> rec;
    if (id != 0 && !(current && current->tid == id)) {
        rec = find_thread(id);
        if (!rec)
            return ERROR_INVALID_THREADID;
    }
    // Holding the state lock keeps the pthread from being joined meanwhile.
    std::unique_lock<std::mutex> lock;
    pthread_t handle = pthread_self();
    if (rec) {
        lock = std::unique_lock(rec->state_mutex);
        if (rec->joining)
            return ERROR_INVALID_THREADID;
        handle = rec->handle;
    }

    if (priorityClass == PRTYC_TIMECRITICAL) {
        sched_param fifo{};
        fifo.sched_priority =
            (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
        const int rc = pthread_setschedparam(handle, SCHED_FIFO, &fifo);
        if (rc == 0)
            return NO_ERROR;
        // Without the rights, the desktop's RealtimeKit may grant it, as it does for audio
        // programs; it needs the kernel's id of the thread, known once the thread runs.
        pid_t kernel_tid = gettid();
        if (rec) {
            rec->state_cv.wait(lock, [&] { return rec->kernel_tid != 0 || rec->ended; });
            kernel_tid = rec->ended ? 0 : rec->kernel_tid;
        }
        std::string kit_error = "the thread has ended";
        if (kernel_tid != 0 && os::realtime_kit_make_realtime(kernel_tid, fifo.sched_priority, kit_error) > 0)
            return NO_ERROR;
        warn_no_realtime(rc, kit_error);
        if (rec)
            rec->wants_timer_slack = true;
        else
            prctl(PR_SET_TIMERSLACK, min_timer_slack_ns, 0, 0, 0);
    }
    sched_param normal{};
    pthread_setschedparam(handle, SCHED_OTHER, &normal);
    return NO_ERROR;
}

APIRET DosSleep(ULONG msec)
{
    thread_record* self = current;
    if (!self) {
        if (msec == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(msec));
        return NO_ERROR;
    }
    if (self->killed)
        throw os::thread_killed{};
    if (msec == 0) {
        std::this_thread::yield();
        return NO_ERROR;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    os::wait_until(lock, cv, std::chrono::steady_clock::now() + std::chrono::milliseconds(msec),
                   [] { return false; });
    return NO_ERROR;
}
