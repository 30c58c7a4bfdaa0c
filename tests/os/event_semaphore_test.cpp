/*
 * Tests event semaphores through their post count: zero means reset, and a count above zero lets
 * waits through until a reset clears it. A table of short call sequences covers the counting on
 * one thread. The other tests add a second thread, closed or unknown handles, and listeners called
 * on posts. Where a thread or a listener captures locals by reference, the test joins the thread
 * or closes the semaphore before those locals go.
 */
#include "platform/os/device.h"
#include "platform/os/os.h"
#include "tests/os/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

using os_test::latch;
using os_test::must_return;
using os_test::start_thread;

namespace {

enum class op { post, wait_immediate, reset, query };

struct step {
    op what;
    APIRET rc;
    ULONG count;  // post count reported (reset, query) or found afterwards (post, wait)
};

// One sequence, run in order on a fresh semaphore; created_posted set to 1 makes it start with a
// count of one.
struct count_case {
    const char* name;
    BOOL32 created_posted;
    std::vector<step> steps;
};

// Names the operation in failure messages. The switch has no default, so compilers can warn when a
// new op is not handled.
const char* op_name(op o)
{
    switch (o) {
    case op::post: return "post";
    case op::wait_immediate: return "wait(0)";
    case op::reset: return "reset";
    case op::query: return "query";
    }
    return "?";
}

TEST(EventSemaphore, PostCounts)
{
    // In the row "reset reports and clears the count", two posts bring the count to 2, the reset
    // hands back that 2, the query then finds 0, and an immediate wait times out. An error code
    // does not mean that nothing happened: a post answered with ERROR_ALREADY_POSTED still adds
    // one.
    const std::vector<count_case> cases = {
        {"post on a reset semaphore", 0, {{op::post, NO_ERROR, 1}}},
        {"post on a posted one still counts", 0,
         {{op::post, NO_ERROR, 1}, {op::post, ERROR_ALREADY_POSTED, 2},
          {op::post, ERROR_ALREADY_POSTED, 3}}},
        {"created posted counts one", 1,
         {{op::query, NO_ERROR, 1}, {op::post, ERROR_ALREADY_POSTED, 2}}},
        {"wait does not consume", 0,
         {{op::post, NO_ERROR, 1}, {op::wait_immediate, NO_ERROR, 1},
          {op::wait_immediate, NO_ERROR, 1}}},
        {"reset reports and clears the count", 0,
         {{op::post, NO_ERROR, 1}, {op::post, ERROR_ALREADY_POSTED, 2},
          {op::reset, NO_ERROR, 2}, {op::query, NO_ERROR, 0},
          {op::wait_immediate, ERROR_TIMEOUT, 0}}},
        {"reset of a reset semaphore", 0,
         {{op::reset, ERROR_ALREADY_RESET, 0}, {op::reset, ERROR_ALREADY_RESET, 0}}},
        {"post after reset starts again at one", 1,
         {{op::reset, NO_ERROR, 1}, {op::post, NO_ERROR, 1}, {op::reset, NO_ERROR, 1}}},
        {"immediate wait on a reset semaphore times out", 0,
         {{op::wait_immediate, ERROR_TIMEOUT, 0}}},
    };
    for (const count_case& c : cases) {
        HEV hev = 0;
        ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, c.created_posted), NO_ERROR);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            // A marker no row expects. Reset and query have to overwrite it even when they return
            // an error, as ERROR_ALREADY_RESET must still report 0.
            ULONG count = 0xDEAD;
            APIRET rc = 0;
            switch (s.what) {
            // Posting and waiting report no count of their own, so it is read separately
            // afterwards.
            case op::post: rc = DosPostEventSem(hev); count = os::post_count(hev); break;
            case op::wait_immediate:
                rc = DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN);
                count = os::post_count(hev);
                break;
            case op::reset: rc = DosResetEventSem(hev, &count); break;
            case op::query: rc = DosQueryEventSem(hev, &count); break;
            }
            EXPECT_EQ(rc, s.rc) << c.name << ", step " << i << " " << op_name(s.what);
            EXPECT_EQ(count, s.count) << c.name << ", step " << i << " " << op_name(s.what);
        }
        EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
}

TEST(EventSemaphore, TimedWaitTimesOutAndAPostFromAnotherThreadEndsAWait)
{
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    // Taken before the call, so the measured span covers the whole wait. Only the lower bound is
    // checked, since a busy machine may wake the thread late.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosWaitEventSem(hev, 30), ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    latch waiting;
    std::atomic<APIRET> rc{0xFFFF};
    TID tid = start_thread([&] {
        // Set just before the wait, so the post may come before the wait has begun. Either order
        // ends in NO_ERROR, because a post stays in force until a reset.
        waiting.set();
        rc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    });
    ASSERT_TRUE(waiting.wait());
    DosPostEventSem(hev);
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    EXPECT_EQ(rc.load(), NO_ERROR);
    DosCloseEventSem(hev);
}

TEST(EventSemaphore, ClosedAndUnknownHandlesAreRefused)
{
    // Created posted, so a wait that wrongly reached it would return NO_ERROR and not look like a
    // refusal.
    HEV closed = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &closed, 0, 1), NO_ERROR);
    ASSERT_EQ(DosCloseEventSem(closed), NO_ERROR);
    HEV live = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &live, 0, 0), NO_ERROR);
    EXPECT_NE(live, closed);
    // The last value is the live handle with bit 16 flipped: close to a valid handle, but never
    // handed out.
    for (HEV bad : {closed, HEV{0}, HEV{0xFFFFFFFF}, live ^ 0x10000u}) {
        ULONG count = 0;
        EXPECT_EQ(DosPostEventSem(bad), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosWaitEventSem(bad, 0), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosResetEventSem(bad, &count), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosQueryEventSem(bad, &count), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosCloseEventSem(bad), ERROR_INVALID_HANDLE) << bad;
        // These two calls return no APIRET; a result of zero is how they refuse a handle.
        EXPECT_EQ(os::post_count(bad), 0u);
        EXPECT_EQ(os::add_post_listener(bad, [] {}), 0u);
    }
    // The refusals did not touch the live semaphore.
    EXPECT_EQ(DosPostEventSem(live), NO_ERROR);
    // Exactly one: a bad handle that had reached the live semaphore with a post would have left a
    // higher count.
    EXPECT_EQ(os::post_count(live), 1u);
    DosCloseEventSem(live);
}

TEST(EventSemaphore, CloseEndsAWaitWithInvalidHandle)
{
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    latch waiting;
    // Preset to a value no call here is expected to return, so the final check proves that the
    // wait came back and stored its result.
    std::atomic<APIRET> rc{0xFFFF};
    TID tid = start_thread([&] {
        waiting.set();
        rc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
    });
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    // Either the wait began before the close (woken, refused) or after it (refused at once).
    EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
}

TEST(EventSemaphore, ListenersRunAfterEachPostOutsideTheLock)
{
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    // Read below without a lock, which relies on listeners having finished by the time
    // DosPostEventSem returns.
    std::vector<ULONG> seen_counts;
    // Querying and resetting from inside the listener would deadlock if it ran under the
    // semaphore's lock.
    const os::listener_id id = os::add_post_listener(hev, [&] {
        ULONG count = 0;
        DosQueryEventSem(hev, &count);
        seen_counts.push_back(count);
    });
    ASSERT_NE(id, 0u);
    int second_calls = 0;
    const os::listener_id second = os::add_post_listener(hev, [&] { ++second_calls; });
    // The listener sees the count after its post: 1, then 2, then 1 again once the reset has
    // cleared it.
    DosPostEventSem(hev);
    DosPostEventSem(hev);
    ULONG taken = 0;
    DosResetEventSem(hev, &taken);
    DosPostEventSem(hev);
    EXPECT_EQ(seen_counts, (std::vector<ULONG>{1, 2, 1}));
    EXPECT_EQ(second_calls, 3);

    os::remove_post_listener(hev, id);
    DosPostEventSem(hev);
    EXPECT_EQ(seen_counts.size(), 3u);
    // Removing the first listener must leave the second in place, so it hears the fourth post
    // while seen_counts stays at three entries.
    EXPECT_EQ(second_calls, 4);
    DosCloseEventSem(hev);
    os::remove_post_listener(hev, second);  // after close: harmless
}

TEST(EventSemaphore, PostsFromManyThreadsAreAllCounted)
{
    HEV hev = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, 0), NO_ERROR);
    // Atomic because the listener may run for several posting threads at once.
    std::atomic<int> heard{0};
    os::add_post_listener(hev, [&] { ++heard; });
    constexpr int threads = 4;
    constexpr int posts_each = 2000;
    std::vector<TID> tids;
    for (int t = 0; t < threads; ++t)
        tids.push_back(start_thread([&] {
            for (int i = 0; i < posts_each; ++i)
                DosPostEventSem(hev);
        }));
    // All threads must end before the count is read, and before the locals they captured by
    // reference go out of scope.
    for (TID& tid : tids)
        must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    ULONG count = 0;
    EXPECT_EQ(DosResetEventSem(hev, &count), NO_ERROR);
    // 4 threads with 2000 posts each make 8000. The count shows that no post was lost, and heard
    // that each one also reached the listener, with no merging of posts that come close together.
    EXPECT_EQ(count, ULONG{threads * posts_each});
    EXPECT_EQ(heard.load(), threads * posts_each);
    DosCloseEventSem(hev);
}

}  // namespace
