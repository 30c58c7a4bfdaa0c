/*
 * Runs the layer's thread calls against real threads: creating, waiting, killing, sleeping and
 * setting priority. Thread bodies hand their results back through atomics, latches or plain locals
 * captured by reference, so a test has to see the thread end before it reads a plain local or
 * leaves its scope. Calls that might hang go through must_return, which ends the whole process
 * when the time limit passes. The kill tests share a fixture whose event is never posted and whose
 * mutex stays held, so that a thread blocked there can leave only by being killed. The
 * refused-priority test runs in a separate process and is judged by its exit code.
 */
#include "platform/os/device.h"
#include "platform/os/os.h"
#include "tests/os/latch.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using os_test::latch;
using os_test::must_return;
using os_test::start_thread;

namespace {

TEST(Threads, StackIsAtLeast256KiBWhateverIsAsked)
{
    std::atomic<size_t> stack_bytes{0};
    std::atomic<int> checksum{0};
    latch done;
    const TID tid = start_thread(
        [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            stack_bytes = size;
            // Far more than the 8 KiB asked for; it faults unless the stack is really there.
            volatile unsigned char big[192 * 1024];
            // Touches the array every 512 bytes, so no page of it is skipped. The 384 samples hold
            // 0 to 255 and then 0 to 127, which add up to 32640 + 8128 = 40768; volatile keeps the
            // compiler from dropping the writes and reads.
            for (size_t i = 0; i < sizeof big; i += 512)
                big[i] = static_cast<unsigned char>(i >> 9);
            int sum = 0;
            for (size_t i = 0; i < sizeof big; i += 512)
                sum += big[i];
            checksum = sum;
            done.set();
        },
        8192);
    ASSERT_NE(tid, 0u);
    ASSERT_TRUE(done.wait());
    // DosWaitThread takes a pointer to the ID, so the constant is copied into a variable first.
    EXPECT_EQ(must_return("DosWaitThread", [&] { TID t = tid; return DosWaitThread(&t, DCWW_WAIT); }),
              NO_ERROR);
    EXPECT_GE(stack_bytes.load(), 256u * 1024);
    int expected = 0;
    for (size_t i = 0; i < 192 * 1024; i += 512)
        expected += static_cast<unsigned char>(i >> 9);
    EXPECT_EQ(checksum.load(), expected);
}

// An ended thread's ID stays valid for waiting, however often, but no longer for killing. Only an
// ID that was never issued is refused by both calls.
TEST(Threads, WaitTwiceAndWaitForAnEndedThreadReturnAtOnce)
{
    latch ran;
    TID tid = start_thread([&] { ran.set(); });
    ASSERT_NE(tid, 0u);
    ASSERT_TRUE(ran.wait());
    // The latch is set inside the body, so the thread may still be on its way out here; after this
    // wait it has surely ended, which the second wait and the kill depend on.
    EXPECT_EQ(must_return("first wait", [&] { TID t = tid; return DosWaitThread(&t, DCWW_WAIT); }),
              NO_ERROR);
    EXPECT_EQ(must_return("second wait", [&] { TID t = tid; return DosWaitThread(&t, DCWW_WAIT); }),
              NO_ERROR);
    EXPECT_EQ(must_return("kill of an ended thread", [&] { return DosKillThread(tid); }),
              ERROR_INVALID_THREADID);

    TID never_issued = 0x7FFFFFF0;
    EXPECT_EQ(DosWaitThread(&never_issued, DCWW_WAIT), ERROR_INVALID_THREADID);
    EXPECT_EQ(DosKillThread(never_issued), ERROR_INVALID_THREADID);
}

TEST(Threads, IdsAreNotReused)
{
    std::vector<TID> ids;
    for (int i = 0; i < 20; ++i) {
        TID tid = start_thread([] {});
        ASSERT_NE(tid, 0u);
        // Each thread has ended and been waited for before the next one starts, which is when an
        // implementation that recycles IDs would hand the same one out again.
        must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
        for (TID earlier : ids)
            EXPECT_NE(tid, earlier);
        ids.push_back(tid);
    }
}

TEST(Threads, NoWaitReportsARunningThread)
{
    HEV go = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &go, 0, 0), NO_ERROR);
    TID tid = start_thread([&] { DosWaitEventSem(go, SEM_INDEFINITE_WAIT); });
    TID t = tid;
    // The event has not been posted yet, so the thread cannot have ended, even if it has not begun
    // to run.
    EXPECT_EQ(DosWaitThread(&t, DCWW_NOWAIT), ERROR_THREAD_NOT_TERMINATED);
    DosPostEventSem(go);
    EXPECT_EQ(must_return("DosWaitThread", [&] { return DosWaitThread(&t, DCWW_WAIT); }), NO_ERROR);
    EXPECT_EQ(DosWaitThread(&t, DCWW_NOWAIT), NO_ERROR);
    DosCloseEventSem(go);
}

TEST(Threads, TwoThreadsWaitingForTheSameThreadBothReturn)
{
    HEV go = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &go, 0, 0), NO_ERROR);
    // Set as the last step of the target's body. A waiter that returns and finds it unset came
    // back before the thread had ended, and clears saw_end_first.
    latch target_ended;
    const TID target = start_thread([&] {
        DosWaitEventSem(go, SEM_INDEFINITE_WAIT);
        target_ended.set();
    });
    ASSERT_NE(target, 0u);

    std::atomic<int> returned{0};
    std::atomic<bool> saw_end_first{true};
    latch started[2];
    TID waiters[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread may still be
        // starting.
        waiters[i] = start_thread([&, i] {
            started[i].set();
            TID t = target;
            if (DosWaitThread(&t, DCWW_WAIT) == NO_ERROR) {
                if (!target_ended.peek())
                    saw_end_first = false;
                ++returned;
            }
        });
        ASSERT_NE(waiters[i], 0u);
        // The latch is set just before the wait, so a waiter may be inside DosWaitThread or about
        // to enter it when the target is let go; it has to return either way.
        ASSERT_TRUE(started[i].wait());
    }
    DosPostEventSem(go);
    for (TID& w : waiters)
        EXPECT_EQ(must_return("waiter", [&] { return DosWaitThread(&w, DCWW_WAIT); }), NO_ERROR);
    EXPECT_EQ(returned.load(), 2);
    EXPECT_TRUE(saw_end_first.load());
    DosCloseEventSem(go);
}

// What a killed thread was blocked in when the kill came.
struct blocking_case {
    const char* name;
    std::function<void()> block;
};

// What the blocking cases wait on. Nothing notifies driver_cv, and the predicates used with it
// stay false.
struct kill_resources {
    HEV never_posted = 0;
    HMTX held_by_test = 0;
    std::mutex driver_mutex;
    std::condition_variable driver_cv;
};

class KillThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(DosCreateEventSem(nullptr, &res.never_posted, 0, 0), NO_ERROR);
        // The last argument makes the test's own thread the owner from the start, so another
        // thread's request blocks. SetUp and TearDown run on the same thread, which lets TearDown
        // release it.
        ASSERT_EQ(DosCreateMutexSem(nullptr, &res.held_by_test, 0, 1), NO_ERROR);
    }
    void TearDown() override
    {
        DosReleaseMutexSem(res.held_by_test);
        DosCloseMutexSem(res.held_by_test);
        DosCloseEventSem(res.never_posted);
    }
    kill_resources res;
};

TEST_F(KillThread, EndsTheThreadInEveryBlockingCallAndRunsItsCleanup)
{
    HEV h = res.never_posted;
    HMTX m = res.held_by_test;
    kill_resources* r = &res;
    const std::vector<blocking_case> cases = {
        {"DosWaitEventSem indefinite", [h] { DosWaitEventSem(h, SEM_INDEFINITE_WAIT); }},
        {"DosWaitEventSem long timeout", [h] { DosWaitEventSem(h, 600000); }},
        {"DosWaitEventSem short timeouts in a loop",
         [h] {
             // Each wait ends by itself after a millisecond, so the kill may arrive between two of
             // them, and the next wait then has to end the thread.
             for (;;)
                 DosWaitEventSem(h, 1);
         }},
        {"DosSleep", [] { DosSleep(600000); }},
        {"DosRequestMutexSem", [m] { DosRequestMutexSem(m, SEM_INDEFINITE_WAIT); }},
        {"os::wait_until",
         [r] {
             std::unique_lock lock(r->driver_mutex);
             // The largest time point stands for no deadline. The case holds driver_mutex through
             // a unique_lock, which the unwinding has to release for the next case to lock it.
             os::wait_until(lock, r->driver_cv, std::chrono::steady_clock::time_point::max(),
                            [] { return false; });
         }},
        {"os::wait_until with deadline",
         [r] {
             std::unique_lock lock(r->driver_mutex);
             os::wait_until(lock, r->driver_cv,
                            std::chrono::steady_clock::now() + std::chrono::minutes(10),
                            [] { return false; });
         }},
        {"wait inside catch of std::exception",
         [h] {
             // The kill must pass through a handler for std::exception. If it were caught here,
             // block would return and returned_normally would become true.
             try {
                 DosWaitEventSem(h, SEM_INDEFINITE_WAIT);
             } catch (const std::exception&) {
             }
         }},
    };
    for (const blocking_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands for the cleanup in a thread's own frames: its destructor runs only if the kill
        // unwinds the stack instead of just stopping the thread.
        struct cleanup {
            std::atomic<bool>* ran;
            ~cleanup() { *ran = true; }
        };
        std::atomic<bool> cleanup_ran{false};
        std::atomic<bool> returned_normally{false};
        latch about_to_block;
        const TID tid = start_thread([&] {
            // The guard exists before the latch is set, so a kill that follows the latch finds
            // something to clean up.
            cleanup guard{&cleanup_ran};
            about_to_block.set();
            c.block();
            returned_normally = true;
        });
        ASSERT_NE(tid, 0u);
        ASSERT_TRUE(about_to_block.wait());
        EXPECT_EQ(must_return(c.name, [&] { return DosKillThread(tid); }), NO_ERROR);
        // DosKillThread returned, so the thread has unwound completely by now.
        EXPECT_TRUE(cleanup_ran.load());
        EXPECT_FALSE(returned_normally.load());
        TID t = tid;
        EXPECT_EQ(must_return("wait after kill", [&] { return DosWaitThread(&t, DCWW_WAIT); }),
                  NO_ERROR);
    }
}

// There is no latch here on purpose: over 300 rounds the kill can land before the body starts,
// just before the wait or inside it, and each time the thread has to end.
TEST_F(KillThread, KillRightAfterCreateNeverLosesTheWakeUp)
{
    HEV h = res.never_posted;
    for (int i = 0; i < 300; ++i) {
        const TID tid = start_thread([h] { DosWaitEventSem(h, SEM_INDEFINITE_WAIT); });
        ASSERT_NE(tid, 0u);
        ASSERT_EQ(must_return("DosKillThread", [&] { return DosKillThread(tid); }), NO_ERROR);
    }
}

TEST_F(KillThread, ThreadWaitingForAnotherThreadIsKilled)
{
    HEV h = res.never_posted;
    const TID endless = start_thread([h] { DosWaitEventSem(h, SEM_INDEFINITE_WAIT); });
    latch waiting;
    const TID waiter = start_thread([&] {
        waiting.set();
        TID t = endless;
        DosWaitThread(&t, DCWW_WAIT);
    });
    ASSERT_TRUE(waiting.wait());
    // The waiter is killed while the thread it waits for is still alive, so only the kill can end
    // its wait. The endless thread goes second, before TearDown closes the event it is blocked on.
    EXPECT_EQ(must_return("kill waiter", [&] { return DosKillThread(waiter); }), NO_ERROR);
    EXPECT_EQ(must_return("kill endless", [&] { return DosKillThread(endless); }), NO_ERROR);
}

TEST_F(KillThread, AKillAndAWaitForTheSameThreadBothReturn)
{
    HEV h = res.never_posted;
    const TID target = start_thread([h] { DosWaitEventSem(h, SEM_INDEFINITE_WAIT); });
    latch waiting;
    // Starts at a value other than NO_ERROR, so a waiter that never stored its result fails the
    // check.
    std::atomic<APIRET> wait_rc{0xFFFF};
    TID waiter = start_thread([&] {
        waiting.set();
        TID t = target;
        wait_rc = DosWaitThread(&t, DCWW_WAIT);
    });
    ASSERT_TRUE(waiting.wait());
    // The waiter may have entered its wait already or reach it only after the kill; NO_ERROR is
    // expected in both orders.
    EXPECT_EQ(must_return("DosKillThread", [&] { return DosKillThread(target); }), NO_ERROR);
    EXPECT_EQ(must_return("waiter", [&] { return DosWaitThread(&waiter, DCWW_WAIT); }), NO_ERROR);
    EXPECT_EQ(wait_rc.load(), NO_ERROR);
}

TEST_F(KillThread, KilledThreadSeesTheFlagAndItsNextCallThrows)
{
    std::atomic<bool> stop_spinning{false};
    std::atomic<bool> saw_killed{false};
    latch spinning;
    std::atomic<bool> sleep_returned{false};
    const TID tid = start_thread([&] {
        spinning.set();
        // Busy in code of its own, as a driver loop would be: the kill shows in the flag,
        // and the next blocking call of the layer ends the thread.
        while (!os::current_thread_killed() && !stop_spinning)
            std::this_thread::yield();
        saw_killed = os::current_thread_killed();
        // Even a sleep of zero has to notice the kill, so the line after it must not be reached.
        DosSleep(0);
        sleep_returned = true;
    });
    ASSERT_TRUE(spinning.wait());
    EXPECT_EQ(must_return("DosKillThread", [&] { return DosKillThread(tid); }), NO_ERROR);
    EXPECT_TRUE(saw_killed.load());
    EXPECT_FALSE(sleep_returned.load());
    // The flag belongs to the killed thread and must not show in the one that did the killing.
    EXPECT_FALSE(os::current_thread_killed());
}

TEST(Threads, SleepWaitsAtLeastItsTime)
{
    std::atomic<long long> slept_ms{0};
    TID tid = start_thread([&] {
        const auto start = std::chrono::steady_clock::now();
        DosSleep(20);
        slept_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    });
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    // Only the lower bound is checked, since a busy machine can make a sleep longer. The cast cuts
    // off fractions, so 19.9 ms would count as 19 and fail.
    EXPECT_GE(slept_ms.load(), 20);
}

TEST(Threads, KillingItselfIsRefused)
{
    std::atomic<APIRET> rc{NO_ERROR};
    std::atomic<TID> my_tid{0};
    latch id_known;
    // The thread learns its ID only from its creator, so it waits on the latch until my_tid has
    // been stored; otherwise it might pass 0 to the kill.
    TID tid = start_thread([&] {
        id_known.wait();
        rc = DosKillThread(my_tid.load());
    });
    ASSERT_NE(tid, 0u);
    my_tid = tid;
    id_known.set();
    EXPECT_EQ(must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); }),
              NO_ERROR);
    EXPECT_EQ(rc.load(), ERROR_INVALID_THREADID);
}

// The scheduling policy and timer slack a thread ends up with.
struct sched_state {
    int policy = -1;
    int timer_slack_ns = -1;
};

// Both values are those of the calling thread, so this has to run on the thread under test.
sched_state own_sched_state()
{
    sched_state s;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &s.policy, &p);
    s.timer_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return s;
}

// Linux keeps capabilities per thread, so only the caller loses this one. The effective bit alone
// is cleared; the permitted set is left as it was.
bool drop_own_cap_sys_nice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_SYS_NICE is number 23, which gives word 23 / 32 = 0 and bit 23 % 32 = 23.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Accepts any outcome the machine's rights allow: a real-time policy, or normal scheduling with
// the timer slack cut to 1 ns.
bool time_critical_granted(const sched_state& s)
{
    return s.policy == SCHED_FIFO || s.policy == SCHED_RR ||
           (s.policy == SCHED_OTHER && s.timer_slack_ns == 1);
}

TEST(Priority, TimeCriticalGivesFifoOrNormalWithOneNanosecondSlack)
{
    sched_state own, by_id;
    HEV priority_set = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &priority_set, 0, 0), NO_ERROR);
    latch waiting;
    TID self_set = start_thread([&] {
        EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, 0), NO_ERROR);
        own = own_sched_state();
    });
    // Set from another thread by id, as the output thread's creator does; the slack, if it
    // comes to that, is applied by the thread itself at its next wait.
    TID other_set = start_thread([&] {
        waiting.set();
        DosWaitEventSem(priority_set, SEM_INDEFINITE_WAIT);
        // The event is still posted, so this returns at once. The first wait may have begun before
        // the priority was set; this one surely begins after it, which gives the thread its chance
        // to apply the slack.
        DosWaitEventSem(priority_set, 0);
        by_id = own_sched_state();
    });
    ASSERT_TRUE(waiting.wait());
    // The latch shows that the thread is running, and the post comes only after this call, so the
    // thread cannot read its state too early.
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, other_set), NO_ERROR);
    DosPostEventSem(priority_set);
    must_return("DosWaitThread", [&] { return DosWaitThread(&self_set, DCWW_WAIT); });
    must_return("DosWaitThread", [&] { return DosWaitThread(&other_set, DCWW_WAIT); });
    EXPECT_TRUE(time_critical_granted(own)) << own.policy << " " << own.timer_slack_ns;
    EXPECT_TRUE(time_critical_granted(by_id)) << by_id.policy << " " << by_id.timer_slack_ns;
    DosCloseEventSem(priority_set);

    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0x7FFFFFF0), ERROR_INVALID_THREADID);
}

// True when a thread without CAP_SYS_NICE still gets SCHED_FIFO (an rtprio limit), or
// cannot drop the capability: then nothing here is refused.
bool realtime_cannot_be_refused()
{
    // Starts as true so that the early return, when the capability cannot be dropped, also counts
    // as not refusable and the test is skipped.
    bool granted = true;
    // The probe is a thread of its own, so neither the lost capability nor a granted SCHED_FIFO
    // stays with the test's thread.
    std::thread probe([&] {
        if (!drop_own_cap_sys_nice())
            return;
        sched_param fifo{};
        fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    });
    probe.join();
    return granted;
}

// The refusal in a fresh process: exits 0 when all is as it should be, else 1 with what
// went wrong on standard error.
[[noreturn]] void refused_realtime_in_this_process()
{
    sched_state first, second;
    // Nor may RealtimeKit grant it: there is no system bus at this address.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    testing::internal::CaptureStderr();
    TID tid = start_thread([&] {
        drop_own_cap_sys_nice();
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, 0);
        first = own_sched_state();
        // Going back to regular makes the next call a new request for real-time priority. It is
        // refused like the first, but must not print the notice again.
        DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0);
        DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, 0);
        second = own_sched_state();
    });
    // The captured text and both states are read only after the thread has ended.
    DosWaitThread(&tid, DCWW_WAIT);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string needle = "real-time priority was not granted";
    const size_t at = err.find(needle);
    std::string wrong;
    if (first.policy != SCHED_OTHER || first.timer_slack_ns != 1)
        wrong += "not normal priority with a 1 ns slack; ";
    if (second.policy != SCHED_OTHER)
        wrong += "the second refusal is not normal priority; ";
    // Looks for the notice again from one character past the first find, so a second copy anywhere
    // later counts as a repeat.
    if (at == std::string::npos)
        wrong += "no notice; ";
    else if (err.find(needle, at + 1) != std::string::npos)
        wrong += "the notice is said more than once; ";
    if (err.find("rtprio") == std::string::npos || err.find("CAP_SYS_NICE") == std::string::npos ||
        err.find("rtkit-daemon") == std::string::npos)
        wrong += "the notice does not say how to allow it; ";
    if (err.find("SCHED_FIFO: ") == std::string::npos || err.find("RealtimeKit: no system bus") == std::string::npos)
        wrong += "the notice does not say which ways were tried; ";
    // The capture kept the notice off standard error, so it is printed here after the list of
    // complaints, where the death test shows it on failure.
    std::fprintf(stderr, "%s[%s]", wrong.c_str(), err.c_str());
    std::_Exit(wrong.empty() ? 0 : 1);
}

// Run in a process of its own (a death test re-runs the program for it), so that whatever
// this process was refused before cannot have used up the notice that is said once.
TEST(Priority, RefusedRealTimeFallsBackAndSaysSoOnce)
{
    if (realtime_cannot_be_refused())
        GTEST_SKIP() << "real-time priority is granted here even without CAP_SYS_NICE";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(refused_realtime_in_this_process(), testing::ExitedWithCode(0), "");
}

}  // namespace
