/*
 * Exercises the PM message queue, windows, timers and window words through the public Win calls,
 * with object windows whose procedures record what reaches them. Messages are posted from the test
 * or from helper threads. The loop thread takes them out with WinGetMsg, and the tests then
 * inspect them directly or dispatch them into a recording procedure and compare the shared record.
 * That record, the nested loop pointer and the last create data are plain globals without a lock,
 * so helper threads post and leave them alone. The fixture sets up anchor block, queue and class
 * in that order and undoes them in reverse; the last two tests do their own setup because the
 * setup itself is under test.
 */
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONG UM_PING = WM_USER + 1;
constexpr ULONG UM_DONE = WM_USER + 2;
constexpr ULONG UM_RUN_NESTED_LOOP = WM_USER + 3;
constexpr ULONG UM_END_NESTED_LOOP = WM_USER + 4;
// Ends a loop that would otherwise wait for messages that never come.
constexpr ULONG ID_WATCHDOG = 99;
constexpr ULONG watchdog_ms = 10000;

// The defaulted comparison goes member by member, so a test can compare a whole vector of
// messages, order included, in one expectation.
struct received {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    bool operator==(const received&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable messages when a
// comparison fails. The stream goes back to decimal at the end because the hex flag would stick to
// later numbers.
std::ostream& operator<<(std::ostream& out, const received& r)
{
    return out << "{hwnd " << std::hex << r.hwnd << ", msg " << r.msg << ", mp1 " << r.mp1
               << ", mp2 " << r.mp2 << std::dec << "}";
}

// Every message the test procedures received, on the main thread.
std::vector<received> seen;
// Points at a loop on the stack of RecordingWndProc and is non-null only while that loop exists.
QEventLoop* nested_loop = nullptr;
// A copy of the structure behind mp2 of the latest WM_CREATE. It is shallow: its strings are still
// the pointers that came with the message.
CREATESTRUCT last_create{};

// Records first and acts afterwards, so a message that runs a nested loop stands in the record
// before the messages that loop dispatches.
MRESULT RecordingWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    seen.push_back(received{hwnd, msg, mp1, mp2});
    switch (msg) {
    case WM_CREATE:
        last_create = *static_cast<CREATESTRUCT*>(PVOIDFROMMP(mp2));
        return 0;
    case UM_RUN_NESTED_LOOP: {
        // As a modal dialog does: a loop of its own inside a window procedure.
        QEventLoop loop;
        // Set before the poster starts, so the pointer is in place when UM_END_NESTED_LOOP is
        // dispatched.
        nested_loop = &loop;
        std::thread poster([hwnd] {
            WinPostMsg(hwnd, UM_PING, 1, 0);
            WinPostMsg(hwnd, WM_QUIT, 0, 0);
            WinPostMsg(hwnd, UM_END_NESTED_LOOP, 0, 0);
        });
        // Blocks until the UM_END_NESTED_LOOP case, re-entering this procedure from within the
        // loop, calls quit.
        loop.exec();
        // The thread must be joined before its object goes out of scope; destroying a joinable
        // std::thread terminates the program.
        poster.join();
        nested_loop = nullptr;
        return 0;
    }
    case UM_END_NESTED_LOOP:
        if (nested_loop)
            nested_loop->quit();
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// Answers WM_CREATE with TRUE, which refuses the creation, and passes nothing on to the default
// procedure.
MRESULT RefusingWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    seen.push_back(received{hwnd, msg, mp1, mp2});
    return msg == WM_CREATE ? TRUE : 0;
}

constexpr PSZ RECORDING_CLASS = "Recording";
// Room for four 4-byte words at offsets 0, 4, 8 and 12, or two 8-byte pointers;
// WindowWordsAtByteOffsets probes these limits.
constexpr ULONG recording_words_bytes = 16;

class MessageQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, NULLHANDLE);
        ASSERT_TRUE(WinRegisterClass(hab, RECORDING_CLASS, RecordingWndProc, 0,
                                     recording_words_bytes));
        seen.clear();
    }
    void TearDown() override
    {
        // The result is ignored on purpose: some tests have already destroyed a window listed
        // here, and a second destroy just returns false.
        for (HWND hwnd : created)
            WinDestroyWindow(hwnd);
        EXPECT_TRUE(WinDestroyMsgQueue(hmq));
        EXPECT_TRUE(WinTerminate(hab));
    }

    // Makes a recording window and lists it for TearDown. Creation itself puts a WM_CREATE in the
    // record, so a test that compares the record clears it afterwards. The check is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    HWND create(ULONG id = 0)
    {
        HWND hwnd = WinCreateWindow(HWND_OBJECT, RECORDING_CLASS, "", 0, 0, 0, 0, 0, NULLHANDLE,
                                    NULLHANDLE, id, nullptr, nullptr);
        EXPECT_NE(hwnd, NULLHANDLE);
        created.push_back(hwnd);
        return hwnd;
    }

    // Gets and dispatches until WM_QUIT; returns the messages dispatched, WM_QUIT excluded.
    std::vector<received> run_until_quit()
    {
        // Drops what came before, such as the WM_CREATE of the test's windows.
        seen.clear();
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
            WinDispatchMsg(hab, &qmsg);
        // WinGetMsg returns false for WM_QUIT but still fills in the message.
        EXPECT_EQ(qmsg.msg, WM_QUIT);
        return seen;
    }

    HAB hab = NULLHANDLE;
    HMQ hmq = NULLHANDLE;
    std::vector<HWND> created;
};

TEST_F(MessageQueue, PostsFromSeveralThreadsAllArriveInOrderPerThread)
{
    const HWND hwnd = create();
    constexpr int threads = 4;
    constexpr int posts_each = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([hwnd, t] {
            for (int i = 0; i < posts_each; ++i) {
                EXPECT_TRUE(WinPostMsg(hwnd, UM_PING, t, i));
                // Bursts and gaps, so that posts meet the loop both awake and asleep.
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
            // Posted after the thread's last ping. With order kept per thread, its arrival means
            // that the thread's pings have been taken out too.
            WinPostMsg(hwnd, UM_DONE, t, 0);
        });
    ASSERT_EQ(WinStartTimer(hab, hwnd, ID_WATCHDOG, watchdog_ms), ID_WATCHDOG);

    // The sequence number expected next from each thread.
    std::vector<int> next(threads, 0);
    int done = 0;
    int out_of_order = 0;
    QMSG qmsg;
    // The count is tested first: after the last UM_DONE another WinGetMsg would wait until the
    // watchdog fires.
    while (done < threads && WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
        if (qmsg.msg == WM_TIMER)
            break;
        if (qmsg.msg == UM_DONE) {
            ++done;
            continue;
        }
        ASSERT_EQ(qmsg.msg, UM_PING);
        ASSERT_EQ(qmsg.hwnd, hwnd);
        const int t = static_cast<int>(qmsg.mp1);
        if (static_cast<int>(qmsg.mp2) != next[t])
            ++out_of_order;
        // Resumes from the number that came, so one gap counts once: if 5 is expected and 7 comes,
        // one error is counted and 8 is expected next.
        next[t] = static_cast<int>(qmsg.mp2) + 1;
    }
    for (std::thread& p : posters)
        p.join();
    EXPECT_EQ(done, threads) << "the watchdog ended the loop: messages were lost";
    EXPECT_EQ(out_of_order, 0);
    // The last ping carries 1999, which leaves 2000 here.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], posts_each) << "thread " << t;
}

TEST_F(MessageQueue, QuitEndsGetMsgAndCloseDefaultsToQuit)
{
    const HWND hwnd = create();
    ASSERT_TRUE(WinPostMsg(hwnd, UM_PING, 1, 2));
    ASSERT_TRUE(WinPostMsg(hwnd, WM_QUIT, 0, 0));
    ASSERT_TRUE(WinPostMsg(hwnd, UM_PING, 3, 4));
    EXPECT_EQ(run_until_quit(), (std::vector<received>{{hwnd, UM_PING, 1, 2}}));
    // The message behind WM_QUIT is still there for the next loop; WM_CLOSE, left to the
    // default procedure, posts the quit that ends it.
    ASSERT_TRUE(WinPostMsg(hwnd, WM_CLOSE, 0, 0));
    EXPECT_EQ(run_until_quit(),
              (std::vector<received>{{hwnd, UM_PING, 3, 4}, {hwnd, WM_CLOSE, 0, 0}}));
}

TEST_F(MessageQueue, StaleAndUnknownHandlesAreRefused)
{
    const HWND old_hwnd = create();
    ASSERT_TRUE(WinDestroyWindow(old_hwnd));
    const HWND new_hwnd = create();
    EXPECT_NE(new_hwnd, old_hwnd);
    seen.clear();
    // The bad values include a live handle with bit 16 flipped, so a near miss must be refused as
    // well as a destroyed or made-up one.
    for (HWND bad : {old_hwnd, HWND{0x12345}, HWND{0xFFFFFFFFFFull}, new_hwnd ^ 0x10000u,
                     HWND_DESKTOP, HWND_OBJECT}) {
        EXPECT_EQ(WinSendMsg(bad, UM_PING, 0, 0), 0u) << bad;
        EXPECT_FALSE(WinPostMsg(bad, UM_PING, 0, 0)) << bad;
        EXPECT_FALSE(WinIsWindow(hab, bad)) << bad;
        EXPECT_FALSE(WinDestroyWindow(bad)) << bad;
        EXPECT_FALSE(WinSetWindowULong(bad, QWL_USER, 1)) << bad;
        EXPECT_EQ(WinStartTimer(hab, bad, 1, 10), 0u) << bad;
    }
    EXPECT_TRUE(seen.empty()) << "a refused handle reached a procedure";
    EXPECT_TRUE(WinIsWindow(hab, new_hwnd));
    // The default procedure also gives 0 for this message, the same as a refusal, so the record
    // below is what proves delivery.
    EXPECT_EQ(WinSendMsg(new_hwnd, UM_PING, 5, 6), 0u);
    EXPECT_EQ(seen, (std::vector<received>{{new_hwnd, UM_PING, 5, 6}}));
}

TEST_F(MessageQueue, CreateSendsWmCreateAndARefusalDestroysTheWindow)
{
    int ctl_data = 0;
    const HWND hwnd = WinCreateWindow(HWND_OBJECT, RECORDING_CLASS, "title", 0, 0, 0, 0, 0,
                                      NULLHANDLE, NULLHANDLE, 42, &ctl_data, nullptr);
    ASSERT_NE(hwnd, NULLHANDLE);
    created.push_back(hwnd);
    // No loop has run yet: WM_CREATE was delivered inside WinCreateWindow.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, WM_CREATE);
    EXPECT_EQ(seen[0].mp1, MPFROMP(&ctl_data));
    EXPECT_EQ(last_create.id, 42u);
    EXPECT_EQ(last_create.hwndParent, HWND_OBJECT);
    EXPECT_STREQ(last_create.pszClass, RECORDING_CLASS);
    EXPECT_STREQ(last_create.pszText, "title");

    ASSERT_TRUE(WinRegisterClass(hab, "Refusing", RefusingWndProc, 0, 0));
    seen.clear();
    EXPECT_EQ(WinCreateWindow(HWND_OBJECT, "Refusing", "", 0, 0, 0, 0, 0, NULLHANDLE,
                              NULLHANDLE, 0, nullptr, nullptr),
              NULLHANDLE);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, WM_CREATE);
    EXPECT_EQ(seen[1].msg, WM_DESTROY);
    EXPECT_EQ(WinCreateWindow(HWND_OBJECT, "NoSuchClass", "", 0, 0, 0, 0, 0, NULLHANDLE,
                              NULLHANDLE, 0, nullptr, nullptr),
              NULLHANDLE);
}

TEST_F(MessageQueue, DestroySendsWmDestroyAndDropsPendingPosts)
{
    const HWND doomed = create();
    const HWND other = create();
    // The posts to the two windows are interleaved, so dropping one window's messages must leave
    // the other's in place.
    ASSERT_TRUE(WinPostMsg(doomed, UM_PING, 1, 0));
    ASSERT_TRUE(WinPostMsg(other, UM_PING, 2, 0));
    ASSERT_TRUE(WinPostMsg(doomed, UM_PING, 3, 0));
    ASSERT_EQ(WinStartTimer(hab, doomed, 5, 1), 5u);
    seen.clear();
    ASSERT_TRUE(WinDestroyWindow(doomed));
    // WM_DESTROY arrives during the call, without a loop.
    EXPECT_EQ(seen, (std::vector<received>{{doomed, WM_DESTROY, 0, 0}}));
    EXPECT_FALSE(WinStopTimer(hab, doomed, 5)) << "the window's timers went with it";
    ASSERT_TRUE(WinPostMsg(other, UM_PING, 4, 0));
    ASSERT_TRUE(WinPostMsg(other, WM_QUIT, 0, 0));
    EXPECT_EQ(run_until_quit(),
              (std::vector<received>{{other, UM_PING, 2, 0}, {other, UM_PING, 4, 0}}));
}

TEST_F(MessageQueue, TimersDeliverTheirIdAndStop)
{
    const HWND hwnd = create();
    constexpr ULONG ID_FAST = 7;
    constexpr ULONG ID_SLOW = 8;
    ASSERT_EQ(WinStartTimer(hab, hwnd, ID_FAST, 5), ID_FAST);
    ASSERT_EQ(WinStartTimer(hab, hwnd, ID_WATCHDOG, watchdog_ms), ID_WATCHDOG);
    std::map<ULONG, int> ticks;
    QMSG qmsg;
    // Indexing the map creates missing entries as zero, so the first test of each count is valid.
    while (ticks[ID_FAST] < 3 && ticks[ID_WATCHDOG] == 0 && WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
        ASSERT_EQ(qmsg.msg, WM_TIMER);
        ASSERT_EQ(qmsg.hwnd, hwnd);
        ++ticks[LONGFROMMP(qmsg.mp1)];
    }
    ASSERT_EQ(ticks[ID_FAST], 3);

    // After the stop, several of the slow timer's periods pass (each many fast periods)
    // without one more fast tick.
    EXPECT_TRUE(WinStopTimer(hab, hwnd, ID_FAST));
    EXPECT_FALSE(WinStopTimer(hab, hwnd, ID_FAST));
    // Three periods of 40 ms make about 120 ms, room for some 24 ticks of the 5 ms timer had it
    // gone on.
    ASSERT_EQ(WinStartTimer(hab, hwnd, ID_SLOW, 40), ID_SLOW);
    ticks.clear();
    while (ticks[ID_SLOW] < 3 && ticks[ID_WATCHDOG] == 0 && WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        ++ticks[LONGFROMMP(qmsg.mp1)];
    EXPECT_EQ(ticks[ID_SLOW], 3);
    EXPECT_EQ(ticks[ID_FAST], 0);
    EXPECT_TRUE(WinStopTimer(hab, hwnd, ID_SLOW));
    EXPECT_TRUE(WinStopTimer(hab, hwnd, ID_WATCHDOG));
}

TEST_F(MessageQueue, TimerMessagesComeAfterPostsAndDoNotPileUp)
{
    const HWND fast = create();
    const HWND slow = create();
    ASSERT_TRUE(WinPostMsg(fast, UM_PING, 1, 0));
    ASSERT_EQ(WinStartTimer(hab, fast, 3, 1), 3u);
    ASSERT_EQ(WinStartTimer(hab, slow, 4, 30), 4u);
    // Taking only the slow window's messages lets the fast timer fire many times while
    // nothing takes its messages out.
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, slow, 0, 0));
    EXPECT_EQ(qmsg.msg, WM_TIMER);
    EXPECT_EQ(LONGFROMMP(qmsg.mp1), 4u);
    // Stopping does not withdraw a tick that has already fallen due: it is the third message taken
    // below.
    EXPECT_TRUE(WinStopTimer(hab, fast, 3));
    EXPECT_TRUE(WinStopTimer(hab, slow, 4));
    ASSERT_TRUE(WinPostMsg(fast, UM_DONE, 2, 0));
    std::vector<received> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
        got.push_back(received{qmsg.hwnd, qmsg.msg, qmsg.mp1, qmsg.mp2});
    }
    EXPECT_EQ(got, (std::vector<received>{{fast, UM_PING, 1, 0},
                                          {fast, UM_DONE, 2, 0},
                                          {fast, WM_TIMER, 3, 0}}))
        << "posts before the timer, even one posted after it fell due";
    ASSERT_TRUE(WinPostMsg(fast, WM_QUIT, 0, 0));
    EXPECT_EQ(run_until_quit(), std::vector<received>{}) << "one timer message, not a pile";
}

TEST_F(MessageQueue, FilteredGetMsgTakesOnlyMatchingMessages)
{
    const HWND a = create();
    const HWND b = create();
    ASSERT_TRUE(WinPostMsg(a, UM_PING, 1, 0));
    ASSERT_TRUE(WinPostMsg(b, UM_PING, 2, 0));
    ASSERT_TRUE(WinPostMsg(a, UM_DONE, 3, 0));
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, b, 0, 0));
    EXPECT_EQ(qmsg.mp1, 2u);
    // The last two arguments are the first and last message wanted; equal values select one
    // message, and zeros elsewhere mean no filter.
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, UM_DONE, UM_DONE));
    EXPECT_EQ(qmsg.mp1, 3u);
    // The message both filters passed over is still waiting.
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
    EXPECT_EQ(qmsg.mp1, 1u);
}

TEST_F(MessageQueue, WindowWordsAtByteOffsets)
{
    const HWND a = create();
    const HWND b = create();
    EXPECT_EQ(WinQueryWindowULong(a, QWL_USER), 0u) << "words start at zero";
    EXPECT_TRUE(WinSetWindowULong(a, QWL_USER, 0x11223344));
    // The last offset that fits a 4-byte word: 12 + 4 = 16.
    EXPECT_TRUE(WinSetWindowULong(a, 12, 0xCAFEF00D));
    EXPECT_EQ(WinQueryWindowULong(a, QWL_USER), 0x11223344u);
    EXPECT_EQ(WinQueryWindowULong(a, 12), 0xCAFEF00Du);
    EXPECT_EQ(WinQueryWindowULong(b, QWL_USER), 0u) << "each window has its own words";

    int target = 0;
    // Takes bytes 4 to 11, exactly between the two words set above.
    EXPECT_TRUE(WinSetWindowPtr(a, 4, &target));
    EXPECT_EQ(WinQueryWindowPtr(a, 4), &target);
    EXPECT_EQ(WinQueryWindowULong(a, QWL_USER), 0x11223344u) << "the pointer stays in its bytes";
    EXPECT_EQ(WinQueryWindowULong(a, 12), 0xCAFEF00Du);

    struct out_of_range {
        const char* name;
        LONG index;
    };
    // Offset 13 lies inside the 16 bytes, but its word would end at 17.
    for (const out_of_range& row : {out_of_range{"past the end", 13}, out_of_range{"negative", -4},
                                    out_of_range{"at the end", 16}}) {
        EXPECT_FALSE(WinSetWindowULong(a, row.index, 1)) << row.name;
        EXPECT_EQ(WinQueryWindowULong(a, row.index), 0u) << row.name;
    }
    // 9 + 8 = 17, one byte too many; 8 is the last offset for a pointer.
    EXPECT_FALSE(WinSetWindowPtr(a, 9, &target)) << "a pointer needs 8 bytes";
    EXPECT_EQ(WinQueryWindowPtr(a, 9), nullptr);
}

TEST_F(MessageQueue, ALoopInsideAProcedureDispatchesButLeavesQuit)
{
    const HWND hwnd = create();
    ASSERT_TRUE(WinPostMsg(hwnd, UM_RUN_NESTED_LOOP, 0, 0));
    // The nested loop sees UM_PING and UM_END_NESTED_LOOP dispatched; the WM_QUIT posted
    // between them ends the outer loop afterwards.
    EXPECT_EQ(run_until_quit(), (std::vector<received>{{hwnd, UM_RUN_NESTED_LOOP, 0, 0},
                                                       {hwnd, UM_PING, 1, 0},
                                                       {hwnd, UM_END_NESTED_LOOP, 0, 0}}));
}

TEST(MessageQueueSetup, UsesAnApplicationObjectThatAlreadyExists)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    {
        // Must exist before WinInitialize, which is why this test does without the fixture.
        QCoreApplication app(argc, argv);
        const HAB hab = WinInitialize(0);
        const HMQ hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, NULLHANDLE);
        EXPECT_EQ(QCoreApplication::instance(), &app);
        ASSERT_TRUE(WinRegisterClass(hab, "Plain", RecordingWndProc, 0, 0));
        const HWND hwnd = WinCreateWindow(HWND_OBJECT, "Plain", "", 0, 0, 0, 0, 0, NULLHANDLE,
                                          NULLHANDLE, 0, nullptr, nullptr);
        std::thread poster([hwnd] { WinPostMsg(hwnd, WM_QUIT, 0, 0); });
        QMSG qmsg;
        EXPECT_FALSE(WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0));
        poster.join();
        WinDestroyWindow(hwnd);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        EXPECT_EQ(QCoreApplication::instance(), &app) << "WinTerminate left it alone";
    }
    // The application went with its scope, and no other was left behind.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(MessageQueueSetup, NoQueueOffTheLoopThreadAndNoPostWithoutAQueue)
{
    const HAB hab = WinInitialize(0);
    // Starts non-zero, so the null seen below must have come from the call.
    HMQ other = 1;
    std::thread([&] { other = WinCreateMsgQueue(hab, 0); }).join();
    EXPECT_EQ(other, NULLHANDLE);
    EXPECT_FALSE(WinPostMsg(NULLHANDLE, UM_PING, 0, 0)) << "no queue yet";
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    // A null window is accepted as a target while a queue exists; before creation and after
    // destruction the same post fails.
    EXPECT_TRUE(WinPostMsg(NULLHANDLE, UM_PING, 0, 0));
    EXPECT_TRUE(WinDestroyMsgQueue(hmq));
    EXPECT_FALSE(WinPostMsg(NULLHANDLE, UM_PING, 0, 0));
    WinTerminate(hab);
}

}  // namespace
