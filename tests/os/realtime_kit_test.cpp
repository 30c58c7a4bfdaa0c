// Real-time priority from RealtimeKit: a dbus-daemon with a system bus of the test's own and
// an rtkit-daemon on it, asked directly and as DosSetPriority's fallback in a process that
// may not take SCHED_FIFO itself.

#include "platform/os/os.h"
#include "platform/os/realtime_kit.h"
#include "tests/os/cap_sys_nice.h"
#include "tests/os/realtime_kit_bus.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A system bus and RealtimeKit of the test's own, for every test here.
class RealtimeKit : public testing::Test {
protected:
    // Runs once for the suite, so the tests share one bus and one pair of daemons on it. A start
    // that fails fills skip_reason, which SetUp turns into a skip of each test, and the
    // environment variable is then left unset here.
    static void SetUpTestSuite()
    {
        kit = new os_test::realtime_kit_bus;
        if (kit->start(skip_reason))
            setenv("DBUS_SYSTEM_BUS_ADDRESS", kit->address().c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        // The destructor stops the daemons and removes their directory, also after a start that
        // gave up half way.
        delete kit;
        kit = nullptr;
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    void SetUp() override
    {
        if (!skip_reason.empty())
            GTEST_SKIP() << skip_reason;
    }

    static inline os_test::realtime_kit_bus* kit = nullptr;
    static inline std::string skip_reason;
};

constexpr int MAX_PRIORITY = os_test::realtime_kit_bus::MAX_PRIORITY;
constexpr long RTTIME_USEC_MAX = os_test::realtime_kit_bus::RTTIME_USEC_MAX;

struct sched_seen {
    int granted = -1;
    int policy = -1;
    int priority = -1;
    std::string error;
};

sched_seen own_sched()
{
    sched_seen seen;
    // The kernel can report SCHED_RESET_ON_FORK as a flag inside the policy value; without the
    // mask such a thread would compare unequal to SCHED_RR and SCHED_FIFO.
    seen.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    sched_getparam(0, &param);
    seen.priority = param.sched_priority;
    return seen;
}

TEST_F(RealtimeKit, MakesAThreadRealtimeAtThePriorityAskedOrAtTheServicesMost)
{
    // 5 is below the service's limit and is granted as it is; 20 + 30 = 50 is above it, so min(50,
    // 20) = 20 is expected.
    for (int asked : {5, MAX_PRIORITY + 30}) {
        SCOPED_TRACE(asked);
        sched_seen seen;
        // A thread for each request keeps the test's own thread at its normal scheduling. It fills
        // seen by reference, so seen is read only after the join.
        std::thread thread([&] {
            seen.granted = os::realtime_kit_make_realtime(gettid(), asked, seen.error);
            const sched_seen after = own_sched();
            seen.policy = after.policy;
            seen.priority = after.priority;
        });
        thread.join();
        const int expected = std::min(asked, MAX_PRIORITY);
        EXPECT_EQ(seen.granted, expected) << seen.error;
        EXPECT_TRUE(seen.policy == SCHED_RR || seen.policy == SCHED_FIFO) << seen.policy;
        EXPECT_EQ(seen.priority, expected);
    }
    // RLIMIT_RTTIME belongs to the whole process, so it can still be read here after the threads
    // have ended. Its hard limit may be at most the 200000 microseconds the daemon was started
    // with.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
    EXPECT_LE(limit.rlim_max, static_cast<rlim_t>(RTTIME_USEC_MAX));
    EXPECT_LE(limit.rlim_cur, limit.rlim_max);
}

TEST_F(RealtimeKit, AThreadOfAnotherProcessIsRefused)
{
    // The child only waits to be killed. Its process ID is also the ID of its main thread, so it
    // can be passed where a thread ID is wanted.
    const pid_t other = fork();
    if (other == 0) {
        pause();
        _exit(0);
    }
    std::string error;
    EXPECT_EQ(os::realtime_kit_make_realtime(other, 5, error), 0);
    EXPECT_FALSE(error.empty());
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

void thread_reports(ULONG fd)
{
    // Waits for its priority to be set from outside, as the output thread's is.
    char go = 0;
    if (read(static_cast<int>(fd), &go, 1) != 1)
        return;
    const sched_seen seen = own_sched();
    std::printf("policy=%d priority=%d\n", seen.policy, seen.priority);
    // The child process ends with _exit, which does not flush stdio, and stdout is a pipe there:
    // without the flush the line would be lost.
    std::fflush(stdout);
}

// A status of -1 means that the pipes could not be made or that the child did not exit normally.
struct child_result {
    int status = -1;
    std::string out, err;
};

// DosSetPriority's time-critical class for another thread, in a child process that may not
// take SCHED_FIFO itself (no CAP_SYS_NICE, no rtprio limit).
child_result time_critical_without_rights(const std::string& bus_address)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const pid_t child = fork();
    // Each exit code from 2 to 7 names the step that failed, and 3 is the one a caller may turn
    // into a skip.
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
        // Either the capability or a non-zero rtprio limit is enough to get SCHED_FIFO, so both
        // have to go before the attempt below.
        const rlimit no_rtprio{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &no_rtprio) != 0 || !os_test::drop_cap_sys_nice())
            _exit(2);
        sched_param fifo{};
        fifo.sched_priority = 1;
        if (sched_setscheduler(0, SCHED_FIFO, &fifo) == 0)
            _exit(3);  // not refused after all
        int go[2];
        if (pipe(go) != 0)
            _exit(4);
        TID tid = 0;
        if (DosCreateThread(&tid, thread_reports, static_cast<ULONG>(go[0]), 0, 0) != NO_ERROR)
            _exit(5);
        // The thread is still held in its read, so the byte written afterwards makes it report the
        // state this call left. rc is judged only at the end, when the report is already out.
        const APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 31, tid);
        const char byte = 1;
        if (write(go[1], &byte, 1) != 1)
            _exit(6);
        DosWaitThread(&tid, DCWW_WAIT);
        _exit(rc == NO_ERROR ? 0 : 7);
    }
    // While the parent holds a write end open, the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    child_result result;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, size_t(got));
    for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, size_t(got));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(RealtimeKit, RefusedFifoFallsBackToRealtimeKitWithoutANotice)
{
    const child_result result = time_critical_without_rights(kit->address());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "policy=" + std::to_string(SCHED_RR) + " priority=" + std::to_string(MAX_PRIORITY) + "\n")
        << result.err;
    EXPECT_EQ(result.err, "");
}

// Needs no service: the notice names both ways and why each failed.
TEST(RealtimeKitAbsent, RefusedBothWaysTheNoticeSaysWhatWasTried)
{
    const std::string missing = "unix:path=" + testing::TempDir() + "/no_such_bus_socket";
    const child_result result = time_critical_without_rights(missing);
    if (result.status == 3)
        GTEST_SKIP() << "SCHED_FIFO is granted here even without CAP_SYS_NICE";
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "policy=" + std::to_string(SCHED_OTHER) + " priority=0\n");
    EXPECT_NE(result.err.find("real-time priority was not granted (SCHED_FIFO: Operation not permitted; "
                              "RealtimeKit: no system bus at " + missing),
              std::string::npos)
        << result.err;
}

}  // namespace
