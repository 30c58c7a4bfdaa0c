/*
 * Drives the device calls, from DosOpen to DosClose, against a small driver registered by the
 * fixture. Its instances are created inside DosOpen, so tests watch and steer them through the
 * shared log_, guarded by its mutex. The blocking tests set read_blocks before starting a reader
 * and wait for reads_waiting to reach 1 before they close the handle or kill the thread. The last
 * test exercises the handle table by itself.
 */
#include "platform/os/device.h"
#include "platform/os/handle_table.h"
#include "platform/os/os.h"
#include "tests/os/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using os_test::latch;
using os_test::must_return;
using os_test::start_thread;

namespace {

// The refusing driver's own code, compared after DosOpen to show that it arrives unchanged.
constexpr APIRET TEST_ERROR_REFUSED = 0xFF77;

// What the test driver's instances did; shared by all of them.
struct driver_log {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::string written;
    // Not reset by SetUp, so an instance leaked by one test would also upset the counts of later
    // ones.
    int instances_alive = 0;
    bool read_blocks = false;  // reads wait until release_reads
    bool release_reads = false;
    // Reads now inside the wait. A test that sees 1 here knows that its reader is really blocked
    // in the driver.
    int reads_waiting = 0;
};

driver_log log_;

// A tiny device: an ioctl answers with category and function, a read hands out "abc", a
// write keeps the bytes; optionally reads block until released, through os::wait_until.
struct test_device : os::device {
    test_device()
    {
        std::lock_guard lock(log_.mutex);
        ++log_.instances_alive;
    }
    ~test_device() override
    {
        {
            std::lock_guard lock(log_.mutex);
            --log_.instances_alive;
        }
        // Notifies after the inner scope has released the mutex, so a woken thread does not run
        // straight into a held lock.
        log_.cv.notify_all();
    }
    APIRET ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                 ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) override
    {
        std::lock_guard lock(log_.mutex);
        // Logged before the check below, so a call the driver refuses still shows that it got this
        // far.
        log_.calls.push_back("ioctl " + std::to_string(category) + " " + std::to_string(function));
        // The lengths are checked before either buffer is touched, which is what lets a test pass
        // null pointers with length 0.
        if (params_max < 1 || data_max < 1)
            return ERROR_INVALID_PARAMETER;
        static_cast<BYTE*>(params)[0] = static_cast<BYTE>(category);
        static_cast<BYTE*>(data)[0] = static_cast<BYTE>(function);
        *params_len = 1;
        *data_len = 1;
        return NO_ERROR;
    }
    APIRET read(void* buffer, ULONG count, ULONG* actual) override
    {
        std::unique_lock lock(log_.mutex);
        log_.calls.push_back("read " + std::to_string(count));
        if (log_.read_blocks) {
            ++log_.reads_waiting;
            log_.cv.notify_all();
            // Takes the count back on every way out of the wait, including the unwinding of a
            // killed thread. The guard is declared after the lock and so is destroyed before it,
            // keeping the decrement under the mutex.
            struct leave {
                int& waiting;
                ~leave() { --waiting; }
            } guard{log_.reads_waiting};
            // There is no deadline, so the read ends through release_reads or through
            // DosKillThread. The predicate also covers a release that came before the wait began.
            os::wait_until(lock, log_.cv, std::chrono::steady_clock::time_point::max(),
                           [] { return log_.release_reads; });
        }
        // Hands out at most three bytes: a count of 8 yields 3, a count of 2 yields "ab".
        const ULONG n = std::min<ULONG>(count, 3);
        std::memcpy(buffer, "abc", n);
        *actual = n;
        return NO_ERROR;
    }
    APIRET write(const void* buffer, ULONG count, ULONG* actual) override
    {
        std::lock_guard lock(log_.mutex);
        log_.calls.push_back("write " + std::to_string(count));
        log_.written.append(static_cast<const char*>(buffer), count);
        *actual = count;
        return NO_ERROR;
    }
};

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        os::register_driver("TESTDEV", [](std::unique_ptr<os::device>& instance) {
            instance = std::make_unique<test_device>();
            return NO_ERROR;
        });
        // Leaves the instance pointer empty and returns only an error, so no test_device is ever
        // counted for this name.
        os::register_driver("REFUSING", [](std::unique_ptr<os::device>&) {
            return TEST_ERROR_REFUSED;
        });
    }
    void SetUp() override
    {
        std::lock_guard lock(log_.mutex);
        log_.calls.clear();
        log_.written.clear();
        log_.read_blocks = false;
        log_.release_reads = false;
    }

    static HFILE open(const char* name, APIRET* rc)
    {
        HFILE hf = 0;
        // A marker value, so that a successful open which failed to write the action would be
        // noticed.
        ULONG action = 0xDEAD;
        *rc = DosOpen(name, &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr);
        if (*rc == NO_ERROR) {
            EXPECT_EQ(action, FILE_EXISTED);
        }
        return hf;
    }
    // Takes log_.mutex itself, so it must not be called by a thread already holding it; the mutex
    // is not recursive.
    static int alive()
    {
        std::lock_guard lock(log_.mutex);
        return log_.instances_alive;
    }
};

TEST_F(Devices, CallsReachTheInstanceAndCloseDestroysIt)
{
    APIRET rc;
    const HFILE hf = open("testdev", &rc);  // device names ignore case
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(alive(), 1);

    BYTE params = 0, data = 0;
    ULONG params_len = 0, data_len = 0;
    // Category and function come back through the two buffers. The log has them in decimal: 0x81
    // and 2 become "ioctl 129 2", and 0x80 and 0x3F below become "ioctl 128 63".
    EXPECT_EQ(DosDevIOCtl(hf, 0x81, 2, &params, 1, &params_len, &data, 1, &data_len), NO_ERROR);
    EXPECT_EQ(params, 0x81);
    EXPECT_EQ(data, 2);
    EXPECT_EQ(params_len, 1u);
    EXPECT_EQ(DosDevIOCtl(hf, 0x80, 0x3F, nullptr, 0, nullptr, nullptr, 0, nullptr),
              ERROR_INVALID_PARAMETER) << "the driver's own code is passed on";

    // Zeroed so that the three bytes read are followed by a terminator for the string comparison.
    char buffer[8] = {};
    ULONG actual = 0;
    EXPECT_EQ(DosRead(hf, buffer, sizeof buffer, &actual), NO_ERROR);
    EXPECT_EQ(actual, 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(DosWrite(hf, "\x90\x3C\x64", 3, &actual), NO_ERROR);
    EXPECT_EQ(actual, 3u);

    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(alive(), 0);
    std::lock_guard lock(log_.mutex);
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"ioctl 129 2", "ioctl 128 63", "read 8",
                                                    "write 3"}));
    EXPECT_EQ(log_.written, "\x90\x3C\x64");
}

TEST_F(Devices, UnknownNamesAndRefusedOpensFail)
{
    APIRET rc;
    open("NOSUCHDEV", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    // A registered name with something added must not match: names are compared whole, not by
    // prefix.
    open("TESTDEV2", &rc);
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    open("REFUSING", &rc);
    EXPECT_EQ(rc, TEST_ERROR_REFUSED);
    EXPECT_EQ(alive(), 0);
}

TEST_F(Devices, StaleHandlesAreRefused)
{
    APIRET rc;
    const HFILE first = open("TESTDEV", &rc);
    ASSERT_EQ(rc, NO_ERROR);
    ASSERT_EQ(DosClose(first), NO_ERROR);
    const HFILE second = open("TESTDEV", &rc);
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_NE(first, second);
    BYTE b = 0;
    ULONG n = 0;
    // A closed handle, zero, the live handle with bit 16 flipped, and a number never handed out.
    // The flipped one keeps its low 16 bits, the part the HandleTable test below treats as the
    // slot, so a lookup by slot alone would wrongly accept it.
    for (HFILE bad : {first, HFILE{0}, second ^ 0x10000u, HFILE{0xFFFF}}) {
        EXPECT_EQ(DosDevIOCtl(bad, 0x81, 0, &b, 1, &n, &b, 1, &n), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosRead(bad, &b, 1, &n), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosWrite(bad, &b, 1, &n), ERROR_INVALID_HANDLE) << bad;
        EXPECT_EQ(DosClose(bad), ERROR_INVALID_HANDLE) << bad;
    }
    {
        std::lock_guard lock(log_.mutex);
        EXPECT_TRUE(log_.calls.empty()) << "a refused call reached an instance";
    }
    EXPECT_EQ(alive(), 1);
    EXPECT_EQ(DosClose(second), NO_ERROR);
}

TEST_F(Devices, CloseWhileAnotherThreadReadsFreesAfterTheRead)
{
    APIRET rc;
    const HFILE hf = open("TESTDEV", &rc);
    ASSERT_EQ(rc, NO_ERROR);
    {
        std::lock_guard lock(log_.mutex);
        log_.read_blocks = true;
    }
    // Starts at a value other than NO_ERROR, so a read that never finished cannot pass for a good
    // one.
    std::atomic<APIRET> read_rc{0xFFFF};
    std::atomic<ULONG> read_actual{0};
    TID reader = start_thread([&] {
        char buffer[4];
        ULONG actual = 0;
        read_rc = DosRead(hf, buffer, sizeof buffer, &actual);
        read_actual = actual;
    });
    {
        // Closing before the reader is inside the driver would test a plain stale handle instead
        // of a close during a read.
        std::unique_lock lock(log_.mutex);
        ASSERT_TRUE(log_.cv.wait_for(lock, os_test::time_limit, [] { return log_.reads_waiting == 1; }));
    }
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    EXPECT_EQ(alive(), 1) << "the instance went while a read was inside it";
    // The handle is dead at once, even though the instance lives on for the read still in
    // progress.
    EXPECT_EQ(DosRead(hf, nullptr, 0, nullptr), ERROR_INVALID_HANDLE);
    {
        // Set under the mutex, so the reader cannot check the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(log_.mutex);
        log_.release_reads = true;
    }
    log_.cv.notify_all();
    must_return("DosWaitThread", [&] { return DosWaitThread(&reader, DCWW_WAIT); });
    EXPECT_EQ(read_rc.load(), NO_ERROR);
    EXPECT_EQ(read_actual.load(), 3u);
    // Checked after the thread has ended, when the read has let go of the instance it kept alive.
    EXPECT_EQ(alive(), 0);
}

TEST_F(Devices, KillEndsAThreadBlockedInARead)
{
    APIRET rc;
    const HFILE hf = open("TESTDEV", &rc);
    ASSERT_EQ(rc, NO_ERROR);
    {
        std::lock_guard lock(log_.mutex);
        log_.read_blocks = true;
    }
    std::atomic<bool> read_returned{false};
    const TID reader = start_thread([&] {
        char buffer[4];
        ULONG actual = 0;
        DosRead(hf, buffer, sizeof buffer, &actual);
        read_returned = true;
    });
    {
        std::unique_lock lock(log_.mutex);
        ASSERT_TRUE(log_.cv.wait_for(lock, os_test::time_limit, [] { return log_.reads_waiting == 1; }));
    }
    // release_reads stays false here, so nothing but the kill can end the read.
    EXPECT_EQ(must_return("DosKillThread", [&] { return DosKillThread(reader); }), NO_ERROR);
    EXPECT_FALSE(read_returned.load());
    {
        std::lock_guard lock(log_.mutex);
        // Zero shows that the guard in read ran its destructor, so the thread's stack was unwound
        // and not just abandoned.
        EXPECT_EQ(log_.reads_waiting, 0);
    }
    EXPECT_EQ(DosClose(hf), NO_ERROR);
    // Would stay at 1 if the killed read had kept its hold on the instance.
    EXPECT_EQ(alive(), 0);
}

TEST(HandleTable, AReusedSlotGetsANewGenerationAndSlotsComeRoundInTurn)
{
    os::handle_table<int> table;
    const uint32_t a = table.add(std::make_shared<int>(1));
    const uint32_t b = table.add(std::make_shared<int>(2));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(table.remove(a));
    ASSERT_TRUE(table.remove(b));
    // Slots are reused in the order they were freed, so c gets a's slot and d gets b's. The bits
    // above the low 16 differ, which is why the old handle a finds nothing although its slot is
    // occupied again.
    const uint32_t c = table.add(std::make_shared<int>(3));
    const uint32_t d = table.add(std::make_shared<int>(4));
    EXPECT_EQ(c & 0xFFFF, a & 0xFFFF) << "first freed, first reused";
    EXPECT_EQ(d & 0xFFFF, b & 0xFFFF);
    EXPECT_NE(c, a);
    EXPECT_EQ(table.find(a), nullptr);
    EXPECT_EQ(table.remove(a), nullptr);
    ASSERT_NE(table.find(c), nullptr);
    EXPECT_EQ(*table.find(c), 3);
    EXPECT_EQ(table.find(0), nullptr);
}

}  // namespace
