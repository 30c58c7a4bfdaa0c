/*
 * Checks mutex semaphores by playing two threads against each other: the test's own thread
 * creates, holds and releases a semaphore while helpers made with start_thread report what the
 * same handle gives them. Helpers write their return codes into atomics captured by reference, and
 * the test reads these after DosWaitThread has seen the helper end. Those waits go through
 * must_return, so a wake-up that gets lost ends the process with a message.
 */
#include "platform/os/os.h"
#include "tests/os/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using os_test::latch;
using os_test::must_return;
using os_test::start_thread;

namespace {

// What another thread gets from an immediate request.
APIRET request_from_other_thread(HMTX hmtx)
{
    // No call here is expected to give 0xFFFF, so a helper that never started or never got an
    // answer cannot pass for NO_ERROR or ERROR_TIMEOUT.
    std::atomic<APIRET> rc{0xFFFF};
    TID tid = start_thread([&] {
        rc = DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN);
        if (rc == NO_ERROR)
            DosReleaseMutexSem(hmtx);
    });
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    return rc;
}

TEST(MutexSemaphore, RecursiveForItsOwnerUntilEveryRequestIsReleased)
{
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, 0), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), NO_ERROR);

    EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), ERROR_TIMEOUT);
    // Ownership is counted: two requests make 2, this release leaves 1 and the next probe must
    // still time out, and the release after it reaches 0.
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), ERROR_TIMEOUT) << "still held once";
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), NO_ERROR);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

TEST(MutexSemaphore, CreatedOwnedAndReleaseByAnotherThreadRefused)
{
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, 1), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), ERROR_TIMEOUT);
    std::atomic<APIRET> rc{0xFFFF};
    TID tid = start_thread([&] { rc = DosReleaseMutexSem(hmtx); });
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    EXPECT_EQ(rc.load(), ERROR_NOT_OWNER);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    EXPECT_EQ(request_from_other_thread(hmtx), NO_ERROR);
    DosCloseMutexSem(hmtx);
}

TEST(MutexSemaphore, TimedRequestAndAWaiterWokenByRelease)
{
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, 1), NO_ERROR);
    std::atomic<APIRET> timed{0xFFFF}, waited{0xFFFF};
    latch about_to_wait;
    TID tid = start_thread([&] {
        // The test thread owns the semaphore from creation and releases it only after the latch is
        // set, so this request has to run out its 20 ms.
        timed = DosRequestMutexSem(hmtx, 20);
        about_to_wait.set();
        waited = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
        DosReleaseMutexSem(hmtx);
    });
    ASSERT_TRUE(about_to_wait.wait());
    EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    EXPECT_EQ(timed.load(), ERROR_TIMEOUT);
    EXPECT_EQ(waited.load(), NO_ERROR);
    DosCloseMutexSem(hmtx);
}

TEST(MutexSemaphore, ExcludesOtherThreads)
{
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, 0), NO_ERROR);
    long counter = 0;  // plain on purpose: only the semaphore protects it
    constexpr int threads = 4;
    constexpr int rounds = 5000;
    std::vector<TID> tids;
    for (int t = 0; t < threads; ++t)
        tids.push_back(start_thread([&] {
            for (int i = 0; i < rounds; ++i) {
                DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
                // Nested so that the second increment runs after one of two releases: a semaphore
                // freed too early would let increments collide and get lost. The full sum is 2 * 4
                // * 5000 = 40000.
                DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
                ++counter;
                DosReleaseMutexSem(hmtx);
                ++counter;
                DosReleaseMutexSem(hmtx);
            }
        }));
    for (TID& tid : tids)
        must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    EXPECT_EQ(counter, 2L * threads * rounds);
    DosCloseMutexSem(hmtx);
}

TEST(MutexSemaphore, ClosedHandleRefusedAndWaiterWoken)
{
    HMTX hmtx = 0;
    ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, 1), NO_ERROR);
    latch waiting;
    std::atomic<APIRET> rc{0xFFFF};
    TID tid = start_thread([&] {
        // Set before the request, so the close may come just before or during the wait; both must
        // give ERROR_INVALID_HANDLE.
        waiting.set();
        rc = DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT);
    });
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
    must_return("DosWaitThread", [&] { return DosWaitThread(&tid, DCWW_WAIT); });
    EXPECT_EQ(rc.load(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosRequestMutexSem(hmtx, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_INVALID_HANDLE);
}

}  // namespace
