// The device access layer: the exact requests it makes of a driver, its result and
// lastError rules, and the same calls against the real MPU401 driver.

#include "mpu/mpu.h"

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sounding.h"
#include "platform/os/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One call that reached the driver, with the packets as the driver saw them.
struct traced_call {
    // open_tracing also records "open" here, so a test can compare the whole life of a device as
    // one sequence of names.
    std::string what;  // "ioctl", "read", "write", "close"
    ULONG category = 0;
    ULONG function = 0;
    // The null flags are kept apart from the copied bytes because an empty vector alone cannot
    // tell a null pointer from a packet of length zero. They start as true, so a call recorded
    // without packets reads as having none.
    bool params_null = true;
    // The max fields hold the size of the buffer that was passed, the len fields the value behind
    // the length pointer on entry, or 0 when that pointer is null.
    ULONG params_max = 0;
    bool params_len_null = true;
    ULONG params_len = 0;
    // Holds the bytes as they were on entry, copied over the full params_max and not just
    // params_len.
    std::vector<BYTE> params;
    bool data_null = true;
    ULONG data_max = 0;
    bool data_len_null = true;
    ULONG data_len = 0;
    std::vector<BYTE> data;
    ULONG count = 0;
};

// A driver that records every request and answers with the codes the test sets. It stands
// in for the MPU401 driver only where the request formats themselves are under test.
struct trace {
    std::vector<traced_call> calls;
    // One entry is used up by each ioctl, read or write. Opening and closing take none, so a test
    // that wants the third request to fail queues two NO_ERROR entries first.
    std::vector<APIRET> next_results;  // consumed front first; NO_ERROR when empty
    // Kept out of the queue so that a refused open can be set without shifting the results meant
    // for the requests after it.
    APIRET open_result = NO_ERROR;
};
// The log is global because the opener is a plain function with no context argument, and because
// the device object is gone after MpuClose while the tests still read what it was asked.
trace traced;

traced_call named(const char* what) {
    traced_call call;
    call.what = what;
    return call;
}

// Callers record their call before coming here, so a request that is made to fail still shows up
// in the log.
APIRET take_result() {
    if (traced.next_results.empty())
        return NO_ERROR;
    APIRET rc = traced.next_results.front();
    traced.next_results.erase(traced.next_results.begin());
    return rc;
}

struct tracing_device : os::device {
    // The access layer has no close request of its own to trace; destroying the device object is
    // the close, and this entry marks when that happens relative to the last ioctl.
    ~tracing_device() override { traced.calls.push_back(named("close")); }
    APIRET ioctl(ULONG category, ULONG function, void* params, ULONG params_max,
                 ULONG* params_len, void* data, ULONG data_max, ULONG* data_len) override {
        traced_call call = named("ioctl");
        call.category = category;
        call.function = function;
        call.params_null = params == nullptr;
        call.params_max = params_max;
        // Read before the result is given, so this is the length the access layer announced.
        call.params_len_null = params_len == nullptr;
        call.params_len = params_len ? *params_len : 0;
        if (params)
            call.params.assign(static_cast<BYTE*>(params), static_cast<BYTE*>(params) + params_max);
        call.data_null = data == nullptr;
        call.data_max = data_max;
        call.data_len_null = data_len == nullptr;
        call.data_len = data_len ? *data_len : 0;
        if (data)
            call.data.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + data_max);
        traced.calls.push_back(call);
        // Stands in for a request command's answer, which comes back in the first parameter byte.
        // It is written after the call was logged, so the log keeps the byte that was sent: 0x00
        // in the 0xA0 row, although the caller gets 0x5A.
        if (category == 0x80 && function >= 0xA0 && function <= 0xAF && params)
            *static_cast<BYTE*>(params) = 0x5A;
        return take_result();
    }
    APIRET read(void* buffer, ULONG count, ULONG* actual) override {
        traced_call call = named("read");
        call.count = count;
        traced.calls.push_back(call);
        // A success moves the full count and a failure moves nothing; partial transfers are not
        // simulated. The buffer is filled only on success.
        APIRET rc = take_result();
        *actual = rc == NO_ERROR ? count : 0;
        if (rc == NO_ERROR)
            std::memset(buffer, 0xF0, count);
        return rc;
    }
    APIRET write(const void* buffer, ULONG count, ULONG* actual) override {
        traced_call call = named("write");
        call.count = count;
        call.data.assign(static_cast<const BYTE*>(buffer), static_cast<const BYTE*>(buffer) + count);
        traced.calls.push_back(call);
        APIRET rc = take_result();
        *actual = rc == NO_ERROR ? count : 0;
        return rc;
    }
};

constexpr const char* TRACE_NAME = "MPUTRACE";
// Longer than the 16-byte name field of the handle, so opening by this name shows whether the
// lookup uses the full name or the shortened one.
constexpr const char* LONG_TRACE_NAME = "MPUTRACE-TWENTYCHARS";  // 20 characters

APIRET open_tracing(std::unique_ptr<os::device>& instance) {
    // Logged before the result is looked at, so a refused open leaves "open" in the log with no
    // "close" after it, as no device was created.
    traced.calls.push_back(named("open"));
    if (traced.open_result != NO_ERROR)
        return traced.open_result;
    instance = std::make_unique<tracing_device>();
    return NO_ERROR;
}

class DeviceAccess : public ::testing::Test {
protected:
    void SetUp() override {
        os::register_driver(TRACE_NAME, open_tracing);
        os::register_driver(LONG_TRACE_NAME, open_tracing);
        // Drops the calls and any unused results of the test before, which would otherwise be
        // handed to this test's first requests.
        traced = trace{};
    }
    // Opens the tracing device and forgets the calls of the open itself.
    MpuHandle* open() {
        // Results queued before this call are taken by the mode and info requests of the open
        // itself. A test that wants a later request to fail must fill next_results after open()
        // has returned.
        MpuHandle* handle = MpuOpen(TRACE_NAME, 1);
        traced.calls.clear();
        return handle;
    }
};

TEST_F(DeviceAccess, OpenSetsTheModeThenFetchesTheInfoBlock) {
    MpuHandle* handle = MpuOpen(TRACE_NAME, 1);
    ASSERT_NE(handle, nullptr);
    // An ASSERT, since the lines below index the three entries.
    ASSERT_EQ(traced.calls.size(), 3u);
    EXPECT_EQ(traced.calls[0].what, "open");
    const traced_call& mode = traced.calls[1];
    EXPECT_EQ(mode.category, 0x81u);
    EXPECT_EQ(mode.function, 1u);
    // The mode travels as a 16-bit value, low byte first, so mode 1 is the two bytes 1, 0.
    EXPECT_EQ(mode.params_max, 2u);
    EXPECT_EQ(mode.params_len, 2u);
    EXPECT_EQ(mode.params, (std::vector<BYTE>{1, 0}));
    EXPECT_TRUE(mode.data_null);
    const traced_call& info = traced.calls[2];
    EXPECT_EQ(info.category, 0x81u);
    EXPECT_EQ(info.function, 0u);
    // The info block uses the parameter packet, with its full 20 bytes announced as the length,
    // and there is no data packet at all.
    EXPECT_EQ(info.params_max, 20u);
    EXPECT_EQ(info.params_len, 20u);
    EXPECT_TRUE(info.data_null);
    EXPECT_EQ(handle->lastError, 0u);
    MpuClose(handle);
}

TEST_F(DeviceAccess, LongNameOpensByTheFullNameAndKeepsSixteenCharacters) {
    MpuHandle* handle = MpuOpen(LONG_TRACE_NAME, 1);
    ASSERT_NE(handle, nullptr) << "the device is found only by its full 20-character name";
    // All 16 bytes are characters here and no zero ends the field, so the string is built with an
    // explicit length; reading up to a terminator would run past the field.
    EXPECT_EQ(std::string(handle->name, sizeof handle->name), "MPUTRACE-TWENTYC");
    MpuClose(handle);

    handle = MpuOpen(TRACE_NAME, 1);
    ASSERT_NE(handle, nullptr);
    // The initialiser sets the 8 bytes after the 8 letters to zero, and memcmp covers all 16, so
    // stray bytes behind a short name would fail the test.
    const char expected[16] = "MPUTRACE";  // the rest of the field stays zero
    EXPECT_EQ(std::memcmp(handle->name, expected, sizeof expected), 0);
    MpuClose(handle);
}

TEST_F(DeviceAccess, FailedOpenStepsCleanUp) {
    struct row {
        const char* name;
        APIRET open_result;
        // Handed out in the order of the open's requests. In "mode refused" the single 0xFF03 goes
        // to the mode request, and the expected calls show that the info block is then no longer
        // asked for.
        std::vector<APIRET> results;  // mode, info
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"device missing", ERROR_FILE_NOT_FOUND, {}, {"open"}},
        {"mode refused", NO_ERROR, {0xFF03}, {"open", "ioctl", "close"}},
        {"info refused", NO_ERROR, {NO_ERROR, 0xFF03}, {"open", "ioctl", "ioctl", "close"}},
    };
    for (const row& r : rows) {
        // SetUp clears the trace once per test, not per row, so each row starts its own.
        traced = trace{};
        traced.open_result = r.open_result;
        traced.next_results = r.results;
        EXPECT_EQ(MpuOpen(TRACE_NAME, 1), nullptr) << r.name;
        std::vector<std::string> calls;
        for (const traced_call& call : traced.calls)
            calls.push_back(call.what);
        // A device that was opened must be closed again when a later step fails, as the caller
        // gets a null handle and has nothing left to close it with.
        EXPECT_EQ(calls, r.calls) << r.name;
    }
    // No driver is registered here under this name, unlike the "device missing" row, where the
    // driver is found and its open function refuses.
    EXPECT_EQ(MpuOpen("NOSUCHDEV", 1), nullptr);
}

TEST_F(DeviceAccess, CommandsReachTheDriverInTheirFormats) {
    struct row {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        SHORT (*call)(MpuHandle*);
        SHORT result;
        ULONG last_error;
        // False where the access layer refuses the command by itself: the result is -1 and
        // lastError 0xFF06 without a driver call, and the function and packet columns are not
        // looked at.
        bool reaches_driver;
        ULONG function;
        std::vector<BYTE> params;  // empty: no packet
        std::vector<BYTE> data;    // empty: no packet
    };
    // Static storage lets the lambdas name it without a capture; with one they would not convert
    // to the function pointer in row.
    static const BYTE one = 0x01;
    const row rows[] = {
        {"0xB8 alone", [](MpuHandle* h) { return MpuCommand(h, 0xB8); }, 0, 0, true, 0xB8, {}, {}},
        {"0xAC refused", [](MpuHandle* h) { return MpuCommand(h, 0xAC); }, -1, 0xFF06, false, 0, {}, {}},
        {"0xEC with one byte",
         [](MpuHandle* h) { return MpuCommandData(h, 0xEC, &one, 1); }, 0, 0, true, 0xEC,
         {0x01}, {0x01, 0x00}},
        {"0xD0 with one byte",
         [](MpuHandle* h) { return MpuCommandData(h, 0xD0, &one, 1); }, 0, 0, true, 0xD0,
         {0x01}, {0x01, 0x00}},
        {"0xC4 with data refused",
         [](MpuHandle* h) { return MpuCommandData(h, 0xC4, &one, 0); }, -1, 0xFF06, false, 0, {}, {}},
        {"0xB9 as a request refused",
         [](MpuHandle* h) {
             // The answer is of no interest, since the refusal has to come before any request is
             // made.
             BYTE answer = 0;
             return MpuRequest(h, 0xB9, &answer);
         },
         -1, 0xFF06, false, 0, {}, {}},
        {"0xA0 request",
         [](MpuHandle* h) {
             BYTE answer = 0;
             SHORT rc = MpuRequest(h, 0xA0, &answer);
             // The driver's 0x5A must have reached the caller's variable. The -2 differs from both
             // 0 and -1, so a lost answer shows up as its own kind of failure in the result
             // column.
             return answer == 0x5A ? rc : SHORT(-2);
         },
         0, 0, true, 0xA0, {0x00}, {}},
        {"relative tempo 0x60",
         [](MpuHandle* h) { return MpuSetRelativeTempo(h, 0x60); }, 0, 0, true, 0xE1, {0x60},
         {0x01, 0x00}},
        {"relative tempo back to 1.0", [](MpuHandle* h) { return MpuResetRelativeTempo(h); }, 0,
         0, true, 0xB1, {}, {}},
        {"graduation", [](MpuHandle* h) { return MpuSetGraduation(h, 0x08); }, 0, 0, true, 0xE2,
         {0x08}, {0x01, 0x00}},
        {"clock to host on", [](MpuHandle* h) { return MpuSetClockToHost(h, 1); }, 0, 0, true,
         0x95, {}, {}},
        {"clock to host off", [](MpuHandle* h) { return MpuSetClockToHost(h, 0); }, 0, 0, true,
         0x94, {}, {}},
        {"clock to host every 10 ticks",
         [](MpuHandle* h) { return MpuSetClockToHostRate(h, 40); }, 0, 0, true, 0xE7, {40},
         {0x01, 0x00}},
    };
    for (const row& r : rows) {
        // A new handle for each row, so that the 0xFF06 left by a refused command cannot be taken
        // for the next row's lastError.
        MpuHandle* handle = open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(r.call(handle), r.result) << r.name;
        EXPECT_EQ(handle->lastError, r.last_error) << r.name;
        if (!r.reaches_driver) {
            EXPECT_TRUE(traced.calls.empty()) << r.name << ": nothing may reach the device";
        } else {
            ASSERT_EQ(traced.calls.size(), 1u) << r.name;
            const traced_call& call = traced.calls[0];
            // Commands go out under category 0x80 with the command byte itself as the function
            // number; mode, info, value and the other requests to the driver use 0x81.
            EXPECT_EQ(call.category, 0x80u) << r.name;
            EXPECT_EQ(call.function, r.function) << r.name;
            EXPECT_EQ(call.params, r.params) << r.name;
            // A packet that is not needed must be passed as a null pointer with a null length
            // pointer, not as an empty buffer. An empty vector in the row stands for both.
            EXPECT_EQ(call.params_null, r.params.empty()) << r.name;
            EXPECT_EQ(call.params_max, r.params.size()) << r.name;
            EXPECT_EQ(call.params_len_null, r.params.empty()) << r.name;
            EXPECT_EQ(call.params_len, r.params.size()) << r.name;
            EXPECT_EQ(call.data, r.data) << r.name;
            EXPECT_EQ(call.data_null, r.data.empty()) << r.name;
            EXPECT_EQ(call.data_len, r.data.size()) << r.name;
        }
        MpuClose(handle);
    }
}

TEST_F(DeviceAccess, CloseResetsTheDeviceBeforeClosingIt) {
    MpuHandle* handle = open();
    ASSERT_NE(handle, nullptr);
    MpuClose(handle);
    // The open's calls were cleared, so these two are all that MpuClose does. The reset has to
    // come first, as nothing can be sent once the device object is destroyed.
    ASSERT_EQ(traced.calls.size(), 2u);
    EXPECT_EQ(traced.calls[0].what, "ioctl");
    EXPECT_EQ(traced.calls[0].category, 0x80u);
    EXPECT_EQ(traced.calls[0].function, 0xFFu);
    EXPECT_EQ(traced.calls[1].what, "close");
}

TEST_F(DeviceAccess, UartOpenSendsItsCommandAndClosesWhenRefused) {
    traced = trace{};
    MpuHandle* handle = MpuOpenUart(TRACE_NAME, 1);
    ASSERT_NE(handle, nullptr);
    // The last entry is compared, because the ordinary open's three calls come before it in the
    // log.
    EXPECT_EQ(traced.calls.back().function, 0x3Fu);
    MpuClose(handle);

    traced = trace{};
    // The first two let the ordinary open succeed, so the refusal meets a device that is already
    // open and must be closed before null is returned.
    traced.next_results = {NO_ERROR, NO_ERROR, 0xFF02};  // mode, info, 0x3F
    EXPECT_EQ(MpuOpenUart(TRACE_NAME, 1), nullptr);
    EXPECT_EQ(traced.calls.back().what, "close");
}

TEST_F(DeviceAccess, LastErrorRules) {
    MpuHandle* handle = open();
    ASSERT_NE(handle, nullptr);
    BYTE bytes[4] = {0xF8, 0, 0, 0};

    // One queued failure hits just the next request; those after it succeed again because the
    // queue is empty.
    traced.next_results = {0xFF02};
    EXPECT_EQ(MpuWrite(handle, bytes, 1), -1);
    EXPECT_EQ(handle->lastError, 0xFF02u);
    EXPECT_EQ(MpuSetMode(handle, 0), 0);
    EXPECT_EQ(handle->lastError, 0xFF02u) << "a successful mode request keeps the write's code";
    EXPECT_EQ(MpuSetValue(handle, 250), 0);
    EXPECT_EQ(handle->lastError, 0xFF02u);

    // A successful write clears the code, and so does a successful read below, whereas the mode
    // and value requests above left it standing. The code therefore speaks for the track-data
    // traffic until that traffic succeeds again.
    EXPECT_EQ(MpuWrite(handle, bytes, 3), 3);
    EXPECT_EQ(handle->lastError, 0u);
    traced.next_results = {0xFF01};
    EXPECT_EQ(MpuRead(handle, bytes, 2), -1);
    EXPECT_EQ(handle->lastError, 0xFF01u);
    EXPECT_EQ(MpuRead(handle, bytes, 2), 2);
    EXPECT_EQ(handle->lastError, 0u);

    traced.next_results = {0xFF03};
    EXPECT_EQ(MpuSetMode(handle, 1), -1);
    EXPECT_EQ(handle->lastError, 0xFF07u) << "a failed 0x81 request is always a general failure";
    // A system error code from outside the 0xFFxx range is turned into the same general failure.
    traced.next_results = {ERROR_INVALID_PARAMETER};
    EXPECT_EQ(MpuSetValue(handle, 1), -1);
    EXPECT_EQ(handle->lastError, 0xFF07u);
    traced.next_results = {0xFF02};
    EXPECT_EQ(MpuCommand(handle, 0x05), -1);
    EXPECT_EQ(handle->lastError, 0xFF02u) << "a failed command keeps the driver's code";

    traced.calls.clear();
    EXPECT_EQ(MpuSetValue(handle, 0x12345678), 0);
    ASSERT_EQ(traced.calls.size(), 1u);
    EXPECT_EQ(traced.calls[0].function, 2u);
    // The value is sent as four bytes, lowest first: 0x12345678 becomes 78 56 34 12.
    EXPECT_EQ(traced.calls[0].params, (std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}));
    MpuClose(handle);
}

TEST_F(DeviceAccess, EveryOperationRefusesAMissingHandle) {
    BYTE byte = 0;
    EXPECT_EQ(MpuCommand(nullptr, 0x0A), -1);
    EXPECT_EQ(MpuCommandData(nullptr, 0xEC, &byte, 1), -1);
    EXPECT_EQ(MpuRequest(nullptr, 0xAC, &byte), -1);
    EXPECT_EQ(MpuSetMode(nullptr, 1), -1);
    EXPECT_EQ(MpuSetValue(nullptr, 1), -1);
    EXPECT_EQ(MpuSetWakeSemaphore(nullptr, 1), -1);
    EXPECT_EQ(MpuTakeBack(nullptr, 0, &byte), -1);
    MpuSounding sounding{};
    EXPECT_EQ(MpuReadSounding(nullptr, &sounding), -1);
    // The two recording calls return an error code directly, with 0 for success, so a missing
    // handle is reported as a code here and not as -1.
    EXPECT_EQ(MpuStartRecording(nullptr, "x.mid", 0), MPUERR_NOT_OPEN);
    EXPECT_EQ(MpuStopRecording(nullptr), MPUERR_NOT_OPEN);
    EXPECT_EQ(MpuSetRelativeTempo(nullptr, 0x40), -1);
    EXPECT_EQ(MpuResetRelativeTempo(nullptr), -1);
    EXPECT_EQ(MpuSetGraduation(nullptr, 0), -1);
    EXPECT_EQ(MpuSetClockToHost(nullptr, 1), -1);
    EXPECT_EQ(MpuSetClockToHostRate(nullptr, 4), -1);
    EXPECT_EQ(MpuWrite(nullptr, &byte, 1), -1);
    EXPECT_EQ(MpuRead(nullptr, &byte, 1), -1);
    // Returns nothing, so the check is that it comes back at all and, below, that no driver call
    // was made.
    MpuClose(nullptr);
    EXPECT_TRUE(traced.calls.empty());
}

TEST_F(DeviceAccess, ReadSoundingFillsItsBlockAsADriverRequest) {
    MpuHandle* handle = open();
    ASSERT_NE(handle, nullptr);
    // Set by hand so that a call which cleared or replaced the code would be noticed.
    handle->lastError = 0xFF02;
    MpuSounding sounding{};
    // A marker in the caller's block. Finding it at offset 16 of the packet shows that the block's
    // own bytes are what is sent: 16 of header and 128 keys make the 144.
    sounding.keys[0] = 0x33;
    EXPECT_EQ(MpuReadSounding(handle, &sounding), 0);
    ASSERT_EQ(traced.calls.size(), 1u);
    const traced_call& call = traced.calls[0];
    EXPECT_EQ(call.category, 0x81u);
    EXPECT_EQ(call.function, 0x20u);
    EXPECT_EQ(call.params_max, 144u);
    EXPECT_EQ(call.params_len, 144u);
    EXPECT_EQ(call.params[16], 0x33) << "the keys follow the 16-byte header";
    EXPECT_TRUE(call.data_null);
    EXPECT_EQ(handle->lastError, 0xFF02u) << "success keeps the last code";
    // Unlike a failed mode or value request, which stores 0xFF07, this failure is told by the
    // return value alone.
    traced.next_results = {0xFF03};
    EXPECT_EQ(MpuReadSounding(handle, &sounding), -1);
    EXPECT_EQ(handle->lastError, 0xFF02u) << "the window's read leaves the output thread's code alone";
    MpuClose(handle);
}

TEST_F(DeviceAccess, RecordingRequestsCarryFlagsPathAndReasonBuffer) {
    MpuHandle* handle = open();
    ASSERT_NE(handle, nullptr);
    char reason[40] = "";
    // No code that a recording call would produce, so any write to lastError between here and the
    // check below is seen.
    handle->lastError = 0x1234;
    EXPECT_EQ(MpuStartRecording(handle, "/tmp/take.mid", MPU_RECORD_REPLACE, reason, sizeof reason), 0u);
    traced.next_results = {0xFF10};
    EXPECT_EQ(MpuStartRecording(handle, "x.mid", 0), 0xFF10u) << "the driver's code, for the window to tell apart";
    traced.next_results = {0xFF13};
    EXPECT_EQ(MpuStopRecording(handle, reason, sizeof reason), 0xFF13u);
    EXPECT_EQ(handle->lastError, 0x1234u) << "the track-data conversation's error is not touched";

    ASSERT_EQ(traced.calls.size(), 3u);
    const traced_call& start = traced.calls[0];
    EXPECT_EQ(start.category, 0x81u);
    EXPECT_EQ(start.function, 0x21u);
    const std::string path = "/tmp/take.mid";
    // The path has 13 characters, so the announced length is 14 with the flags byte in front. The
    // length alone ends the path, as no zero is counted.
    EXPECT_EQ(start.params_len, 1 + path.size()) << "flags, then the path without its zero";
    // At least, not exactly: the log holds the whole buffer that was passed, which may be larger
    // than the announced length.
    ASSERT_GE(start.params.size(), 1 + path.size());
    EXPECT_EQ(start.params[0], MPU_RECORD_REPLACE);
    EXPECT_EQ(std::string(start.params.begin() + 1, start.params.begin() + 1 + long(path.size())), path);
    EXPECT_EQ(start.data_max, sizeof reason);
    EXPECT_FALSE(start.data_null);
    // This call left the reason arguments out, and that must reach the driver as a null data
    // pointer.
    EXPECT_TRUE(traced.calls[1].data_null) << "no reason asked for";
    EXPECT_EQ(traced.calls[1].params[0], 0);
    const traced_call& stop = traced.calls[2];
    EXPECT_EQ(stop.function, 0x22u);
    EXPECT_TRUE(stop.params_null);
    EXPECT_EQ(stop.data_max, sizeof reason);
    MpuClose(handle);
}

TEST(DeviceAccessText, RelativeTempoForPercent) {
    struct row {
        int percent;
        BYTE value;
    };
    // The value is percent * 64 / 100 rounded to the nearest whole number and kept within 1 to
    // 255. 95 % gives 60.8, so 61; 105 % gives 67.2, so 67; 400 % would be 256 and stops at 255;
    // zero and negative percentages end at 1.
    const row rows[] = {
        {25, 0x10}, {30, 19}, {35, 22}, {50, 0x20}, {55, 35}, {95, 61}, {100, 0x40},
        {105, 67}, {150, 0x60}, {195, 125}, {200, 0x80}, {0, 1}, {-5, 1}, {400, 255},
    };
    for (const row& r : rows)
        EXPECT_EQ(MpuRelativeTempoForPercent(r.percent), r.value) << r.percent << " %";
    // Every 5 % step from 25 to 200 lands within 0.4 of a unit of its exact value.
    for (int percent = 25; percent <= 200; percent += 5)
        EXPECT_LE(std::abs(MpuRelativeTempoForPercent(percent) * 100 - percent * 64), 40)
            << percent << " %";
}

TEST(DeviceAccessText, ErrorTexts) {
    struct row {
        USHORT code;
        const char* text;
    };
    // The known codes form two runs, 00 to 07 and 10 to 13. The rows for 08, 0F and 14 lie just
    // outside them, where an index into a table of texts would go wrong first.
    const row rows[] = {
        {0xFF00, "MPUFF00: No error"},
        {0xFF01, "MPUFF01: Command timeout"},
        {0xFF02, "MPUFF02: No ACK"},
        {0xFF03, "MPUFF03: Invalid buffer size"},
        {0xFF04, "MPUFF04: Device not open"},
        {0xFF05, "MPUFF05: Device already open"},
        {0xFF06, "MPUFF06: Illegal command"},
        {0xFF07, "MPUFF07: General failure"},
        {0xFF08, "MPU: UNKNOWN ERROR"},
        {0xFF0F, "MPU: UNKNOWN ERROR"},
        {0xFF10, "MPUFF10: File exists"},
        {0xFF11, "MPUFF11: Cannot record to this file"},
        {0xFF12, "MPUFF12: Already recording"},
        {0xFF13, "MPUFF13: Not recording"},
        {0xFF14, "MPU: UNKNOWN ERROR"},
        {0x0011, "MPUFF11: Cannot record to this file"},
        {0x0006, "MPUFF06: Illegal command"},  // only the low byte counts
        {0x0000, "MPUFF00: No error"},
        {0x00FF, "MPU: UNKNOWN ERROR"},
        {0x1201, "MPUFF01: Command timeout"},
    };
    for (const row& r : rows)
        EXPECT_STREQ(MpuErrorText(r.code), r.text) << std::hex << r.code;
}

// The same layer against the real driver: its info block, a command with data, a request
// command's answer, and the fault codes passed on.
TEST(DeviceAccessDriver, TalksToTheMpu401Driver) {
    MpuHandle* handle = MpuOpen("MPU401", 1);
    ASSERT_NE(handle, nullptr);
    // Compared by length, as the four letters are the start of a binary block and need not end in
    // a zero.
    EXPECT_EQ(std::memcmp(handle->info, "TMPU", 4), 0);
    EXPECT_EQ(MpuOpen("MPU401", 1), nullptr) << "one open at a time";

    const BYTE track_1 = 0x01;
    EXPECT_EQ(MpuCommandData(handle, 0xEC, &track_1, 1), 0);
    EXPECT_EQ(handle->lastError, 0u);
    BYTE version = 0;
    EXPECT_EQ(MpuRequest(handle, 0xAC, &version), 0);
    EXPECT_EQ(version, 0x15);
    EXPECT_EQ(MpuCommand(handle, 0xB8), 0);
    EXPECT_EQ(MpuSetValue(handle, 50), 0);
    // Starts at a value other than 0, so that the 0 expected below must have been written by the
    // call.
    BYTE remaining = 0xEE;
    EXPECT_EQ(MpuTakeBack(handle, 0, &remaining), 0);
    EXPECT_EQ(remaining, 0) << "nothing held";
    // Tracks are counted from 0, so 8 asks for a ninth. The driver's refusal arrives as the
    // general failure, by the same rule as for the mode and value requests.
    EXPECT_EQ(MpuTakeBack(handle, 8, &remaining), -1) << "no track 9";
    EXPECT_EQ(handle->lastError, 0xFF07u);

    // Faults are set inside the real driver here, to show that its codes for commands and writes
    // come through this layer unchanged.
    mpu401::inject_fault(mpu401::fault_point::command, 0xFF02);
    EXPECT_EQ(MpuCommand(handle, 0x0A), -1);
    EXPECT_EQ(handle->lastError, 0xFF02u);
    mpu401::inject_fault(mpu401::fault_point::write, 0xFF01);
    const BYTE overflow = 0xF8;
    EXPECT_EQ(MpuWrite(handle, &overflow, 1), -1);
    EXPECT_EQ(handle->lastError, 0xFF01u);
    EXPECT_EQ(MpuSetMode(handle, 0), 0);
    EXPECT_EQ(handle->lastError, 0xFF01u);
    BYTE pending[20];
    // Reading no bytes is a success with a count of 0, not an error, so it also clears the code
    // the failed write had left.
    EXPECT_EQ(MpuRead(handle, pending, 20), 0) << "mode 0 with nothing pending";
    EXPECT_EQ(handle->lastError, 0u);
    MpuClose(handle);

    handle = MpuOpen("MPU401", 1);
    EXPECT_NE(handle, nullptr) << "closing frees the device for the next open";
    MpuClose(handle);
}

// Clock-to-host marks at the device's relative tempo, read as host bytes between requests.
TEST(DeviceAccessDriver, ClockMarksAtTheRelativeTempo) {
    const char* previous = std::getenv("TARNELIO_MIDI_OUT");
    // Copied, because the setenv below may invalidate the pointer that getenv returned. After that
    // the pointer serves only to tell whether the variable was set.
    const std::string kept = previous ? previous : "";
    const std::string config = "smf:" + ::testing::TempDir() + "clock_marks.mid,clock=virtual";
    // Set just for the open and put back before the ASSERT on the handle, which would leave the
    // test early and let the setting leak into later ones.
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
    MpuHandle* handle = MpuOpen("MPU401", 1);
    if (previous)
        setenv("TARNELIO_MIDI_OUT", kept.c_str(), 1);
    else
        unsetenv("TARNELIO_MIDI_OUT");
    ASSERT_NE(handle, nullptr);
    const BYTE track_1 = 0x01;
    ASSERT_EQ(MpuCommandData(handle, 0xEC, &track_1, 1), 0);
    ASSERT_EQ(MpuSetRelativeTempo(handle, 0x20), 0);      // half speed: 10 ms a tick
    ASSERT_EQ(MpuSetClockToHostRate(handle, 40), 0);      // every 10 ticks
    ASSERT_EQ(MpuSetClockToHost(handle, 1), 0);
    ASSERT_EQ(MpuCommand(handle, 0xB8), 0);
    ASSERT_EQ(MpuCommand(handle, 0x0A), 0);
    BYTE byte = 0;
    // The started track asks for its first event with 0xF0. The write below answers with the time
    // to wait, 35 ticks, followed by the message.
    ASSERT_EQ(MpuRead(handle, &byte, 1), 1);
    EXPECT_EQ(byte, 0xF0);
    const BYTE reply[] = {35, 0x90, 60, 100};  // 35 ticks: marks at 10, 20 and 30 first
    ASSERT_EQ(MpuWrite(handle, reply, sizeof reply), 4);
    std::vector<BYTE> seen;
    // Reads up to the next request for track data, which comes when the 35 ticks are over. The
    // mark due at 40 is not reached, so three marks stand before it. A read that fails ends the
    // test instead of looping on.
    while (seen.empty() || seen.back() != 0xF0) {
        ASSERT_EQ(MpuRead(handle, &byte, 1), 1);
        seen.push_back(byte);
    }
    const BYTE mark = MPU_CLOCK_TO_HOST;
    EXPECT_EQ(seen, (std::vector<BYTE>{mark, mark, mark, 0xF0}));
    ASSERT_EQ(MpuCommand(handle, 0x05), 0);
    // In mode 0 a read with nothing pending returns 0 at once, which lets the absence of marks be
    // checked.
    ASSERT_EQ(MpuSetMode(handle, 0), 0);
    EXPECT_EQ(MpuRead(handle, &byte, 1), 0) << "no marks while stopped";
    MpuClose(handle);
}

// The driver's report read through this layer: the block's layout and bits are the
// driver's, and a message sent at once (0xD0, then the message) shows on its key.
TEST(DeviceAccessDriver, ReadsWhatSounds) {
    // The two structures are declared separately but describe the same bytes. Equal size alone
    // would not notice two fields that changed places, so the offsets are compared as well, and a
    // change on one side stops the build.
    static_assert(sizeof(MpuSounding) == sizeof(mpu401::sounding_block));
    static_assert(offsetof(MpuSounding, asOfNs) == offsetof(mpu401::sounding_block, as_of_ns));
    static_assert(offsetof(MpuSounding, changes) == offsetof(mpu401::sounding_block, changes));
    static_assert(offsetof(MpuSounding, heardAfterUs) == offsetof(mpu401::sounding_block, heard_after_us));
    static_assert(offsetof(MpuSounding, keys) == offsetof(mpu401::sounding_block, keys));
    static_assert(MPU_KEY_CHANNEL == mpu401::SOUNDING_CHANNEL_MASK);
    static_assert(MPU_KEY_HELD == mpu401::SOUNDING_HELD);
    static_assert(MPU_KEY_PEDAL == mpu401::SOUNDING_PEDAL);

    MpuHandle* handle = MpuOpen("MPU401", 1);
    ASSERT_NE(handle, nullptr);
    MpuSounding sounding{};
    ASSERT_EQ(MpuReadSounding(handle, &sounding), 0);
    EXPECT_EQ(sounding.changes, 0u);
    EXPECT_EQ(std::count(std::begin(sounding.keys), std::end(sounding.keys), 0), 128);

    // An ASSERT that fails in here leaves only the lambda; the test itself goes on to the checks
    // below.
    const auto send = [&](std::vector<BYTE> message) {
        ASSERT_EQ(MpuCommand(handle, 0xD0), 0);
        ASSERT_EQ(MpuWrite(handle, message.data(), SHORT(message.size())), SHORT(message.size()));
    };
    // The pedal goes down first, so that key 108 keeps sounding after its note-off while key 21 is
    // still held by its note-on.
    send({0xB5, 64, 127});
    send({0x95, 21, 100});
    send({0x95, 108, 100});
    send({0x85, 108, 64});
    ASSERT_EQ(MpuReadSounding(handle, &sounding), 0);
    // The low bits carry the channel counted from 0, the 5 of status 0x95, and the flag above them
    // says why the key sounds.
    EXPECT_EQ(sounding.keys[21], MPU_KEY_HELD | 5);
    EXPECT_EQ(sounding.keys[108], MPU_KEY_PEDAL | 5);
    // Four messages but three changes: the pedal going down while nothing sounds alters no key.
    // The two note-ons and the step of key 108 from held to pedal are what count.
    EXPECT_EQ(sounding.changes, 3u);
    EXPECT_EQ(sounding.heardAfterUs, 0u) << "the virtual clock hears what leaves";

    MpuClose(handle);
}

}  // namespace
