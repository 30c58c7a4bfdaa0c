// The MPU401 driver through DosOpen and friends: request formats and their codes, the open
// and its configuration, both clocks, the wake-up semaphore, killed readers and injected
// faults. MIDI OUT is checked through the smf sink, read back by the independent decoder.
// Linked with mpu401_driver: the driver is registered before main.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/device_core.h"
#include "platform/mpu401/sink.h"
#include "platform/os/device.h"
#include "tests/mpu401/device_file.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using testsupport::timed_message;

// Channel voice status bytes for the lowest channel. The low four bits hold the channel, so the
// tests OR one in: NOTE_ON | 3 is 0x93.
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t NOTE_OFF = 0x80;
constexpr uint8_t PROGRAM = 0xC0;
constexpr uint8_t CONTROL = 0xB0;
// A bit mask, as the active-tracks command takes it: bit 0 stands for the first track, and 0x03
// switches on the first two. The request byte below is a plain number instead, and the second
// track's is REQUEST_TRACK_1 + 1.
constexpr uint8_t TRACK_1 = 0x01;
constexpr uint8_t REQUEST_TRACK_1 = mpu401::MARK_TRACK_REQUEST;
constexpr uint8_t TIMEBASE_120 = 0xC5;
constexpr uint8_t TIMEBASE_192 = mpu401::CMD_TIMEBASE_192;
// Far beyond any wait a test has; a read that waited it out would hit the test timeout.
constexpr ULONG LONG_READ_WAIT_MS = 600'000;
// The limit for work handed to another thread. At 20 s it lies far below the 600 s read wait, so a
// read that ended merely because its wait ran out would miss it and fail the test.
constexpr auto FINISH_LIMIT = 20s;

// Removes what an earlier run left under the same name, so a test cannot pass on an old capture. A
// missing file is no error for fs::remove. Tests that share a name share the file, hence a name of
// its own for each test.
std::string temp_path(const std::string& name) {
    const std::string path = (fs::path(testing::TempDir()) / name).string();
    fs::remove(path);
    return path;
}

// With what only these tests ask of it.
struct mpu_device : devicefile::mpu_device {
    // The answer comes back in the one-byte parameter packet itself, so the caller's variable is
    // both the buffer sent and the result. No data packet goes along, because the driver refuses
    // one with a request command.
    APIRET request(uint8_t command, uint8_t& answer) {
        ULONG params_len = 1;
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, command, &answer, 1, &params_len,
                           nullptr, 0, nullptr);
    }
    // Sends a value as the whole parameter packet, with its length taken from the type. The driver
    // checks that length exactly, so the argument's type is part of the request: a mode must be
    // two bytes, a read wait four. The value is a local copy, so whatever the driver writes back
    // is lost here; requests that answer need their own DosDevIOCtl call.
    template <typename T>
    APIRET driver(ULONG function, T value) {
        ULONG params_len = sizeof(value);
        return DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_DRIVER, function, &value, sizeof(value),
                           &params_len, nullptr, 0, nullptr);
    }
    // USHORT is what makes this packet two bytes. Mode 0 lets a read return at once, mode 1 lets
    // it wait; other values such as 2 are refused.
    APIRET set_mode(USHORT mode) { return driver(mpu401::DRIVER_FN_MODE, mode); }
    APIRET set_read_wait(ULONG wait_ms) { return driver(mpu401::DRIVER_FN_READ_WAIT, wait_ms); }
    // A handle of 0 means no semaphore, which detaches one set earlier.
    APIRET set_wake(HEV hev) { return driver(mpu401::DRIVER_FN_WAKE_SEMAPHORE, hev); }

    // Track 1 active, counters cleared, play started: the first request is raised at once.
    void start_track_1() {
        // A failed ASSERT returns from this helper and not from the test that called it, so the
        // caller still runs its next step. The macros also require the helper to return void.
        ASSERT_EQ(command_data(mpu401::CMD_ACTIVE_TRACKS, {TRACK_1}), NO_ERROR);
        ASSERT_EQ(command(mpu401::CMD_CLEAR_PLAY_COUNTERS), NO_ERROR);
        ASSERT_EQ(command(mpu401::CMD_START_PLAY), NO_ERROR);
    }
};

// Call this once the device is closed: the tests keep the device in an inner block so that the
// file is finished before it is read. A read error is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value; callers therefore check the number of messages before
// they index into them.
std::vector<timed_message> capture(const std::string& path) {
    std::string error;
    auto messages = testsupport::smf_read_timed(path, &error);
    EXPECT_TRUE(error.empty()) << path << ": " << error;
    return messages;
}

// ---------------------------------------------------------------------------------------
// Request formats

struct packet {
    // One packet argument of DosDevIOCtl, split into the parts a caller can get wrong on its own:
    // whether the pointer is given, the buffer size claimed, whether a length variable is given
    // and what it holds. A default packet is absent, and both of its pointers are passed as null.
    bool present = false;
    ULONG max = 0;
    bool with_length = true;
    ULONG length = 0;
};

// One call and the code it must return. The parameter bytes are given as they are, while the data
// packet has no bytes of its own: it carries just the count, which is ignored when no data packet
// is present.
struct request_case {
    const char* name;
    ULONG category;
    ULONG function;
    packet params;
    std::vector<uint8_t> param_bytes;
    packet data;
    uint16_t count;
    APIRET expected;
};

// The well-formed packet: the length variable agrees with the buffer size. The two-argument form
// below lets them differ, so sized(1, 2) claims two bytes in a one-byte buffer.
packet sized(ULONG size) { return {true, size, true, size}; }
packet sized(ULONG max, ULONG length) { return {true, max, true, length}; }

// For a command with data, the bytes travel in the parameter packet and their number in a two-byte
// data packet, and the two must agree. 0xD0 with two bytes and count 2 passes; with count 3 it
// gets the buffer size error. A wrong shape gives that error, while an unknown category, function
// or mode value gives ERROR_INVALID_PARAMETER.
TEST(DriverRequests, PacketShapesAndTheirCodes) {
    const ULONG cmd = mpu401::IOCTL_CATEGORY_COMMAND;
    const ULONG drv = mpu401::IOCTL_CATEGORY_DRIVER;
    const APIRET size = mpu401::MPU_ERROR_BUFFER_SIZE;
    // The order matters a little, because all cases run on one open device and accepted commands
    // take effect. Length variables may be left out, and then the buffer sizes alone describe the
    // packets, as in the second 0xE0 case. 0xD0 is the one command here that passes both with its
    // bytes and without them.
    const std::vector<request_case> cases = {
        {"plain command, no packets", cmd, 0xB8, {}, {}, {}, 0, NO_ERROR},
        {"plain command with a parameter packet", cmd, 0xB8, sized(1), {0}, {}, 0, size},
        {"plain command with a data packet", cmd, 0xB8, {}, {}, sized(2), 0, size},
        {"0xEC, one byte, count 1", cmd, 0xEC, sized(1), {1}, sized(2), 1, NO_ERROR},
        {"0xE0, one byte, no length variables", cmd, 0xE0, {true, 1, false, 0}, {100},
         {true, 2, false, 0}, 1, NO_ERROR},
        {"0xE0 without packets", cmd, 0xE0, {}, {}, {}, 0, size},
        {"0xE0, count 0", cmd, 0xE0, {}, {}, sized(2), 0, size},
        {"0xE0, two bytes, count 2", cmd, 0xE0, sized(2), {100, 100}, sized(2), 2, size},
        {"0xE0, count 1 but parameter length 2", cmd, 0xE0, sized(2), {100, 100}, sized(2), 1,
         size},
        {"0xE0, parameter length beyond its packet", cmd, 0xE0, sized(1, 2), {100}, sized(2), 2,
         size},
        {"0xE0, one-byte data packet", cmd, 0xE0, sized(1), {100}, sized(1), 1, size},
        {"0xE0, data length variable 1", cmd, 0xE0, sized(1), {100}, sized(2, 1), 1, size},
        {"0xD0 alone", cmd, 0xD0, {}, {}, {}, 0, NO_ERROR},
        {"0xD0 with a message", cmd, 0xD0, sized(2), {PROGRAM, 1}, sized(2), 2, NO_ERROR},
        {"0xD0, count 0 in a data packet", cmd, 0xD0, {}, {}, sized(2), 0, NO_ERROR},
        {"0xD0, count 3 but parameter length 2", cmd, 0xD0, sized(2), {PROGRAM, 1}, sized(2), 3,
         size},
        {"0xD0, count 2 without the bytes", cmd, 0xD0, {}, {}, sized(2), 2, size},
        {"0xD0, bytes without a count", cmd, 0xD0, sized(2), {PROGRAM, 1}, {}, 0, size},
        {"0xAC into one byte", cmd, 0xAC, sized(1), {0}, {}, 0, NO_ERROR},
        {"0xAC without a packet", cmd, 0xAC, {}, {}, {}, 0, size},
        {"0xAC with a data packet too", cmd, 0xAC, sized(1), {0}, sized(2), 0, size},
        {"command number past 0xFF", cmd, 0x1B8, {}, {}, {}, 0, ERROR_INVALID_PARAMETER},
        {"info into 20 bytes", drv, 0, sized(20), std::vector<uint8_t>(20), {}, 0, NO_ERROR},
        {"info into 19 bytes", drv, 0, sized(19), std::vector<uint8_t>(19), {}, 0, size},
        {"info with a data packet", drv, 0, sized(20), std::vector<uint8_t>(20), sized(2), 0, size},
        {"mode 1", drv, 1, sized(2), {1, 0}, {}, 0, NO_ERROR},
        {"mode 0", drv, 1, sized(2), {0, 0}, {}, 0, NO_ERROR},
        {"mode 2", drv, 1, sized(2), {2, 0}, {}, 0, ERROR_INVALID_PARAMETER},
        {"mode in one byte", drv, 1, sized(1), {1}, {}, 0, size},
        {"mode in four bytes", drv, 1, sized(4), {1, 0, 0, 0}, {}, 0, size},
        {"mode without a packet", drv, 1, {}, {}, {}, 0, size},
        {"read wait in four bytes", drv, 2, sized(4), {100, 0, 0, 0}, {}, 0, NO_ERROR},
        {"read wait in two bytes", drv, 2, sized(2), {100, 0}, {}, 0, size},
        {"wake semaphore none", drv, 3, sized(4), {0, 0, 0, 0}, {}, 0, NO_ERROR},
        {"wake semaphore in two bytes", drv, 3, sized(2), {0, 0}, {}, 0, size},
        {"take-back in four bytes", drv, 4, sized(4), {0, 0, 0, 0}, {}, 0, size},
        {"unknown driver function", drv, 5, sized(4), {0, 0, 0, 0}, {}, 0, ERROR_INVALID_PARAMETER},
        {"unknown category", 0x82, 0, {}, {}, {}, 0, ERROR_INVALID_PARAMETER},
    };
    mpu_device device;
    ASSERT_EQ(device.open("null,clock=virtual"), NO_ERROR);
    for (const auto& c : cases) {
        // A copy, because requests that answer, such as 0xAC and the info block, write into the
        // parameter packet and the table is const.
        std::vector<uint8_t> params = c.param_bytes;
        ULONG params_len = c.params.length;
        // The count is sent low byte first, so 2 becomes {2, 0}. The array has two bytes even
        // where the case claims a one-byte data packet, so the claim is tested without a short
        // buffer behind it.
        uint8_t count_bytes[2] = {static_cast<uint8_t>(c.count), static_cast<uint8_t>(c.count >> 8)};
        ULONG data_len = c.data.length;
        // Each absent part becomes a null pointer on its own. A packet can thus be present without
        // its length variable, but a length variable is not passed without its packet.
        const APIRET rc = DosDevIOCtl(
            device.hf, c.category, c.function, c.params.present ? params.data() : nullptr,
            c.params.max, c.params.present && c.params.with_length ? &params_len : nullptr,
            c.data.present ? count_bytes : nullptr, c.data.max,
            c.data.present && c.data.with_length ? &data_len : nullptr);
        EXPECT_EQ(rc, c.expected) << c.name;
    }
}

TEST(DriverRequests, RequestCommandsAnswerInTheirParameterByte) {
    mpu_device device;
    ASSERT_EQ(device.open("null,clock=virtual"), NO_ERROR);
    struct answer_case {
        uint8_t command;
        uint8_t expected;
    };
    // No track is playing yet, so the play counter has nothing left to count and answers 0.
    for (const auto& c : {answer_case{mpu401::CMD_REQUEST_VERSION, 0x15},
                          answer_case{mpu401::CMD_REQUEST_REVISION, 0x01},
                          answer_case{mpu401::CMD_REQUEST_PLAY_COUNTER, 0}}) {
        // The filler differs from each expected answer, so a command that succeeds without writing
        // its byte is caught. The length goes in as 7, more than the one-byte buffer, and must
        // come back as 1: for an answer it is an output, unlike the 0xE0 length in the table
        // above, which is checked on the way in.
        uint8_t answer = 0xEE;
        ULONG params_len = 7;
        const APIRET rc = DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_COMMAND, c.command,
                                      &answer, 1, &params_len, nullptr, 0, nullptr);
        EXPECT_EQ(rc, NO_ERROR) << std::hex << int(c.command);
        EXPECT_EQ(answer, c.expected) << std::hex << int(c.command);
        EXPECT_EQ(params_len, 1u) << std::hex << int(c.command);
    }
    // A buffered event 30 ticks away: 0xA0 answers the ticks it still has.
    device.start_track_1();
    ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
    // A reply is a timing byte followed by the message, here 30 ticks and then a program change.
    // Under the virtual clock no time passes until a read waits, so the counter still holds the
    // full 30 when it is asked.
    ASSERT_EQ(device.write({30, PROGRAM, 1}), NO_ERROR);
    uint8_t remaining = 0;
    ASSERT_EQ(device.request(mpu401::CMD_REQUEST_PLAY_COUNTER, remaining), NO_ERROR);
    EXPECT_EQ(remaining, 30);
}

// The take-back answers what 0xA0 would and clears the counters in the same step: the held
// event never plays, and the cleared track asks again at once.
TEST(DriverRequests, TakeBackAnswersTheTicksLeftAndClearsTheEvent) {
    const std::string path = temp_path("take-back.mid");
    {
        // The inner block ends the device's life before the file is read back.
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        device.start_track_1();
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        ASSERT_EQ(device.write({30, PROGRAM, 1}), NO_ERROR);
        // Tracks are numbered from 0 in this request, so 8 is one past the last of the eight. The
        // refusal must leave the held event alone, which the 30 ticks answered to the next call
        // confirm.
        uint8_t track = 8;
        EXPECT_EQ(device.driver(mpu401::DRIVER_FN_TAKE_BACK, track), ERROR_INVALID_PARAMETER);
        // The same byte carries the track number in and the ticks left out: 0 selects the first
        // track and comes back as 30.
        uint8_t answer = 0;
        ULONG params_len = 1;
        ASSERT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_TAKE_BACK,
                              &answer, 1, &params_len, nullptr, 0, nullptr),
                  NO_ERROR);
        EXPECT_EQ(answer, 30);
        EXPECT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        ASSERT_EQ(device.request(mpu401::CMD_REQUEST_PLAY_COUNTER, answer), NO_ERROR);
        EXPECT_EQ(answer, 0) << "nothing held any more";
        // Answers the fresh request with an event due at once. It gives the capture one message
        // that must be there, so the missing program 1 cannot be mistaken for a sink that wrote
        // nothing.
        ASSERT_EQ(device.write({0, PROGRAM, 2}), NO_ERROR);
    }
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{PROGRAM, 2}));
}

TEST(DriverRequests, InfoBlockDescribesTheDevice) {
    mpu_device device;
    ASSERT_EQ(device.open("null,null,clock=virtual"), NO_ERROR);
    mpu401::info_block info;
    // Filled with a non-zero pattern first, so that a field the driver leaves unwritten shows up.
    // The reserved bytes in particular must be set to 0 by the driver to pass.
    std::memset(&info, 0xEE, sizeof(info));
    ULONG params_len = sizeof(info);
    ASSERT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_INFO, &info,
                          sizeof(info), &params_len, nullptr, 0, nullptr),
              NO_ERROR);
    // The length is given, so the signature needs no terminating zero.
    EXPECT_EQ(std::string(info.signature, 4), "TMPU");
    const uint16_t version = info.driver_version;  // a packed member: copied out first
    EXPECT_EQ(version, 0x0100);
    EXPECT_EQ(info.firmware, 0x15);
    EXPECT_EQ(info.revision, 0x01);
    EXPECT_EQ(info.clock_mode, 1) << "virtual";
    // Counts the sinks in the configuration string, not the different kinds: null named twice
    // makes two. The clock option is not counted.
    EXPECT_EQ(info.sink_count, 2);
    for (uint8_t byte : info.reserved) EXPECT_EQ(byte, 0);
    device.close();

    // With no clock option the device runs in real time, which the second block must show. The
    // close before it is needed because the device allows one open at a time.
    ASSERT_EQ(device.open("null"), NO_ERROR);
    ASSERT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_INFO, &info,
                          sizeof(info), &params_len, nullptr, 0, nullptr),
              NO_ERROR);
    EXPECT_EQ(info.clock_mode, 0) << "real time";
    EXPECT_EQ(info.sink_count, 1);
}

// A refused request reaches nothing: of these direct messages only the good ones leave.
TEST(DriverRequests, RefusedRequestsReachNothing) {
    const std::string path = temp_path("refused.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        // A good message on either side of the refused ones shows that the sink works and that the
        // refusals did not disturb what follows.
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 1}), NO_ERROR);
        std::vector<uint8_t> bytes = {PROGRAM, 2};
        uint16_t count = 3;  // does not match the two bytes
        ULONG params_len = 2, data_len = 2;
        EXPECT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_COMMAND, mpu401::CMD_WANT_TO_SEND,
                              bytes.data(), 2, &params_len, &count, 2, &data_len),
                  mpu401::MPU_ERROR_BUFFER_SIZE);
        // A refused 0xE0 leaves nothing half-done in the core: the bytes after it are MIDI.
        count = 0;
        // A data packet with count 0 and no parameter packet: the tempo command needs exactly one
        // byte, so this shape is refused before the core sees the command.
        EXPECT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_COMMAND, mpu401::CMD_TEMPO,
                              nullptr, 0, nullptr, &count, 2, &data_len),
                  mpu401::MPU_ERROR_BUFFER_SIZE);
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 3}), NO_ERROR);
    }
    const auto messages = capture(path);
    // Program 2 came with a count of 3 for two bytes and must be missing, which leaves programs 1
    // and 3.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{PROGRAM, 1}));
    EXPECT_EQ(messages[1].bytes, (std::vector<uint8_t>{PROGRAM, 3}));
}

// ---------------------------------------------------------------------------------------
// Open and configuration

TEST(DriverOpen, OneOpenAtATime) {
    mpu_device first;
    ASSERT_EQ(first.open("null,clock=virtual"), NO_ERROR);
    mpu_device second;
    // The refused open must not harm the first one's hold, and the same object can be used for
    // another try once the first has closed.
    EXPECT_EQ(second.open("null,clock=virtual"), mpu401::MPU_ERROR_ALREADY_OPEN);
    first.close();
    EXPECT_EQ(second.open("null,clock=virtual"), NO_ERROR) << "free again after close";
}

TEST(DriverOpen, BadConfigurationsFailWithAOneLineReason) {
    struct bad_open {
        std::string config;
        std::string said;
    };
    // Names a file that a valid first sink would write. It stands before a sink that cannot be
    // created, so the driver has to undo the first sink when the second fails.
    const std::string earlier = temp_path("earlier.mid");
    // Each entry pairs a configuration with a part of the text it must print. Sink names are
    // case-sensitive, so Smf is unknown although smf exists, and a valid sink ahead of the bad one
    // does not save the open.
    const std::vector<bad_open> cases = {
        {"bogus", "unknown MIDI OUT sink \"bogus\" (valid: "},
        {"null,Smf:/tmp/x.mid", "unknown MIDI OUT sink \"Smf\""},
        {"smf", "cannot open MIDI OUT sink smf: smf needs a file"},
        {"smf:" + earlier + ",smf:/no/such/folder/x.mid", "cannot open MIDI OUT sink smf: cannot create /no/such/folder/x.mid"},
    };
    for (const auto& c : cases) {
        mpu_device device;
        testing::internal::CaptureStderr();
        EXPECT_NE(device.open(c.config), NO_ERROR) << c.config;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << c.config << " said: " << said;
        // The first newline must be the last character, which allows one line and no more. The
        // search above has already ruled out an empty text.
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
    EXPECT_FALSE(fs::exists(earlier)) << "a sink opened before the failing one leaves no file";
    EXPECT_FALSE(fs::exists(earlier + ".tmp"));
    // The slot for the single open must be given back by each failed attempt, or this open would
    // report that the device is already open.
    mpu_device device;
    EXPECT_EQ(device.open("null,clock=virtual"), NO_ERROR) << "a failed open leaves it free";
}

TEST(DriverOpen, BadOptionValueWarnsAndUsesTheDefault) {
    mpu_device device;
    testing::internal::CaptureStderr();
    // A bad option value is treated more mildly than a bad sink: the open succeeds, the warning
    // quotes the option, and the info block then shows which clock is really in use.
    ASSERT_EQ(device.open("null,clock=sideways"), NO_ERROR);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("clock=sideways"), std::string::npos) << said;
    mpu401::info_block info{};
    ULONG params_len = sizeof(info);
    ASSERT_EQ(DosDevIOCtl(device.hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_INFO, &info,
                          sizeof(info), &params_len, nullptr, 0, nullptr),
              NO_ERROR);
    EXPECT_EQ(info.clock_mode, 0) << "fell back to the real clock";
}

TEST(DriverOpen, HelpListsSinksAndOptions) {
    mpu_device device;
    testing::internal::CaptureStdout();
    // Asking for help prints to standard output and then fails the open, so no device is left open
    // by it and the normal open at the end succeeds.
    EXPECT_NE(device.open("help"), NO_ERROR);
    const std::string listed = testing::internal::GetCapturedStdout();
    for (const char* word : {"null", "smf:PATH", "clock=real|virtual", "realtime=on|off",
                             "read-wait=MS"}) {
        EXPECT_NE(listed.find(word), std::string::npos) << word << " in:\n" << listed;
    }
    EXPECT_EQ(device.open("null,clock=virtual"), NO_ERROR);
}

// ---------------------------------------------------------------------------------------
// Virtual clock

// Thousands of events through the real conversation: every stamp exactly as real time
// would give it, in a run that real time would take about an hour for.
TEST(DriverVirtualClock, WholeSongRunsThroughWithExactStamps) {
    const std::string path = temp_path("song.mid");
    constexpr int EVENTS = 4000;
    std::vector<int64_t> expected_ns;
    std::vector<std::vector<uint8_t>> expected_bytes;
    const auto started = steady::now();
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        // Timebase 192 at tempo 250: one tick is 60 / (250 * 192) s = 1.25 ms exactly.
        ASSERT_EQ(device.command(TIMEBASE_192), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_TEMPO, {250}), NO_ERROR);
        device.start_track_1();
        constexpr int64_t TICK_NS = 1'250'000;
        int64_t tick = 0;
        for (int i = 0; i < EVENTS; ++i) {
            ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1}) << "event " << i;
            // The timing byte stays in 0 to 239, because values from 0xF0 up are marks in the
            // MPU-401 protocol and not delays. 37 shares no factor with 240, so the values run
            // through the whole range before they repeat: 0, 37, 74 and so on. At nearly 120 ticks
            // on average, the song covers some ten minutes of device time.
            const uint8_t timing = static_cast<uint8_t>((i * 37) % 240);
            // Dividing by 2 first gives an on and the off after it the same note: events 6 and 7
            // both use 43. The count of events is even, so the last note is released and closing
            // the device adds no message of its own to the capture.
            const uint8_t note = 40 + i / 2 % 40;
            const std::vector<uint8_t> message = i % 2 == 0
                                                     ? std::vector<uint8_t>{NOTE_ON, note, 100}
                                                     : std::vector<uint8_t>{NOTE_OFF, note, 0};
            std::vector<uint8_t> reply = {timing};
            reply.insert(reply.end(), message.begin(), message.end());
            ASSERT_EQ(device.write(reply), NO_ERROR);
            // A delay counts from the event before it, so the due time is a running sum. The first
            // three events fall at ticks 0, 37 and 111, which is 0, 46.25 and 138.75 ms.
            tick += timing;
            expected_ns.push_back(tick * TICK_NS);
            expected_bytes.push_back(message);
        }
        // Data end: the track retires and the host hears All End.
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        ASSERT_EQ(device.write({0, mpu401::MARK_DATA_END}), NO_ERROR);
        ASSERT_EQ(device.read(), std::vector<uint8_t>{mpu401::MARK_ALL_END});
    }
    // The run's duration is printed and not checked, so a slow machine cannot fail the test.
    const double took_ms = std::chrono::duration<double, std::milli>(steady::now() - started).count();
    std::cout << EVENTS << " events over " << expected_ns.back() / 1e9 << " s of device time in "
              << took_ms << " ms\n";
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), expected_ns.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        // One tick is 1250 whole microseconds, so the division drops nothing and the stamps can be
        // compared for equality.
        ASSERT_EQ(messages[i].time_us, expected_ns[i] / 1000) << "event " << i;
        ASSERT_EQ(messages[i].bytes, expected_bytes[i]) << "event " << i;
    }
}

// A due instant that gives the host nothing (a track retiring) does not end the jump: the
// read goes on to the next one.
TEST(DriverVirtualClock, ReadJumpsPastInstantsThatGiveTheHostNothing) {
    const std::string path = temp_path("two_tracks.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        // Bits 0 and 1: the first two tracks are active, and each raises its own request when play
        // starts.
        ASSERT_EQ(device.command_data(mpu401::CMD_ACTIVE_TRACKS, {0x03}), NO_ERROR);
        ASSERT_EQ(device.command(mpu401::CMD_CLEAR_PLAY_COUNTERS), NO_ERROR);
        ASSERT_EQ(device.command(mpu401::CMD_START_PLAY), NO_ERROR);
        // The loop takes the two requests in whatever order they come and picks the reply by the
        // request byte. At the default 5 ms a tick, 10 ticks are 50 ms and 50 ticks are 250 ms.
        for (int answered = 0; answered < 2; ++answered) {
            const std::vector<uint8_t> request = device.read();
            ASSERT_EQ(request.size(), 1u);
            if (request[0] == REQUEST_TRACK_1) {
                ASSERT_EQ(device.write({10, mpu401::MARK_DATA_END}), NO_ERROR);  // retires at 50 ms
            } else {
                ASSERT_EQ(request[0], REQUEST_TRACK_1 + 1);
                ASSERT_EQ(device.write({50, PROGRAM | 1, 7}), NO_ERROR);  // plays at 250 ms
            }
        }
        // The jump passes track 1's retirement (no byte) and stops at track 2's request.
        EXPECT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1 + 1});
    }
    const auto messages = capture(path);
    // The retired track sends no message, so track 2's program change is alone in the file, and
    // its stamp shows that the read jumped the full 250 ms.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].time_us, 250'000);
}

TEST(DriverVirtualClock, ModeOneReadWithNothingDueLeavesDeviceTimeAlone) {
    const std::string path = temp_path("idle.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        // Short, because one read below has to run out its wait in real time.
        ASSERT_EQ(device.set_read_wait(20), NO_ERROR);
        device.start_track_1();
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        // One event due in 100 ticks (0.5 s at the defaults), played once a read waits.
        ASSERT_EQ(device.write({100, PROGRAM, 1}), NO_ERROR);
        // This read does the jump: device time moves to 500 ms, program 1 plays there, and the
        // track's next request comes back.
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        // The track waits for the host now: nothing is due, the read waits 20 ms of real time
        // and returns nothing, and device time stays where it was.
        APIRET rc = 0;
        EXPECT_TRUE(device.read(1, &rc).empty());
        EXPECT_EQ(rc, NO_ERROR);
        // A direct message is stamped with the present device time, which makes it a probe:
        // program 2 must land at 500 ms if the empty read moved nothing. Program 4 below probes
        // the mode 0 read in the same way.
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 2}), NO_ERROR);
        // Mode 0 returns at once without jumping either, though an event is due.
        ASSERT_EQ(device.write({100, PROGRAM, 3}), NO_ERROR);
        ASSERT_EQ(device.set_mode(0), NO_ERROR);
        EXPECT_TRUE(device.read(1, &rc).empty());
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 4}), NO_ERROR);
        ASSERT_EQ(device.set_mode(1), NO_ERROR);
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
    }
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), 4u);
    // File order differs from the order of writing: program 3 was written before 4 but fell due at
    // 1 s, after the direct message had gone out at 0.5 s.
    const double expected_us[] = {500'000, 500'000, 500'000, 1'000'000};
    const uint8_t expected_program[] = {1, 2, 4, 3};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i].time_us, expected_us[i]) << i;
        EXPECT_EQ(messages[i].bytes, (std::vector<uint8_t>{PROGRAM, expected_program[i]})) << i;
    }
}

// The output thread serves keyboard notes while it waits for a request: a posted wake-up
// ends its read at once, and in virtual time the note goes out before the file's next event.
TEST(DriverVirtualClock, WakeSemaphoreEndsAReadWithoutMovingTime) {
    const std::string path = temp_path("wake.mid");
    HEV wake = 0;
    // Created unnamed and not posted, so the first read behaves as if no semaphore were set.
    ASSERT_EQ(DosCreateEventSem(nullptr, &wake, 0, 0), NO_ERROR);
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        ASSERT_EQ(device.set_wake(wake), NO_ERROR);
        device.start_track_1();
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        ASSERT_EQ(device.write({200, PROGRAM, 1}), NO_ERROR);  // due at 1 s
        // Posted before the read starts, so no second thread is needed. The read finds it posted
        // and returns empty instead of jumping to the event at 1 s.
        ASSERT_EQ(DosPostEventSem(wake), NO_ERROR);
        APIRET rc = 0;
        EXPECT_TRUE(device.read(1, &rc).empty());
        EXPECT_EQ(rc, NO_ERROR);
        ULONG posts = 0;
        // The semaphore stays posted until it is reset. Without this, the read further down would
        // come back empty too and the program change would not be reached.
        ASSERT_EQ(DosResetEventSem(wake, &posts), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {NOTE_ON, 60, 90}), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {NOTE_OFF, 60, 0}), NO_ERROR);
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        // Detached while both still exist, so the device holds no handle by the time the semaphore
        // is closed below.
        ASSERT_EQ(device.set_wake(0), NO_ERROR);
    }
    DosCloseEventSem(wake);
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), 3u);
    // The note was sent directly after the interrupted read, so its stamp of 0 proves that device
    // time had not moved. The program change then keeps its own time of 200 ticks of 5 ms.
    EXPECT_EQ(messages[0].time_us, 0);
    EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{NOTE_ON, 60, 90}));
    EXPECT_EQ(messages[2].time_us, 1'000'000);
    EXPECT_EQ(messages[2].bytes, (std::vector<uint8_t>{PROGRAM, 1}));
}

TEST(DriverVirtualClock, CloseSilencesWhatSounds) {
    const std::string path = temp_path("silence.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        // Leaves a note held on one channel, and then the sustain pedal, controller 64, pressed on
        // the same channel. Nothing in the test releases either.
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {NOTE_ON | 3, 64, 90}), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {CONTROL | 3, 64, 127}), NO_ERROR);
    }
    const auto messages = capture(path);
    // Two messages from the test and two from the close: first the note's release, then the
    // pedal's. The third byte of the note-off is left unchecked, so its release velocity may be
    // any value.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].bytes[0], NOTE_OFF | 3);
    EXPECT_EQ(messages[2].bytes[1], 64);
    EXPECT_EQ(messages[3].bytes, (std::vector<uint8_t>{CONTROL | 3, 64, 0}));
}

TEST(DriverVirtualClock, RealtimeOptionSendsStartAndStop) {
    for (const bool on : {false, true}) {
        // Called in each round, so the second run does not read the first one's file.
        const std::string path = temp_path("realtime.mid");
        {
            mpu_device device;
            ASSERT_EQ(device.open("smf:" + path + ",clock=virtual,realtime=" + (on ? "on" : "off")),
                      NO_ERROR);
            ASSERT_EQ(device.command(mpu401::CMD_START_PLAY), NO_ERROR);
            ASSERT_EQ(device.command(mpu401::CMD_STOP_PLAY), NO_ERROR);
        }
        const auto messages = capture(path);
        // Even with no message the file must be readable, since the capture reports any read
        // error.
        if (!on) {
            EXPECT_TRUE(messages.empty()) << "realtime=off";
            continue;
        }
        ASSERT_EQ(messages.size(), 2u);
        // A MIDI file has no event of its own for system real-time bytes, so they are stored
        // behind the 0xF7 escape: 0xFA is start, 0xFC is stop.
        EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{0xF7, 0xFA}));
        EXPECT_EQ(messages[1].bytes, (std::vector<uint8_t>{0xF7, 0xFC}));
    }
}

// ---------------------------------------------------------------------------------------
// Real-time clock

TEST(DriverRealClock, ReadWaitsForTheRequestOfTheNextEvent) {
    const std::string path = temp_path("real.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=real"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        ASSERT_EQ(device.command(TIMEBASE_192), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_TEMPO, {250}), NO_ERROR);
        device.start_track_1();
        const auto started = steady::now();
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        // 40 ticks of 1.25 ms: each reply's event is due 50 ms after the request before it.
        for (uint8_t program = 1; program <= 3; ++program) {
            // The write hands over the event and returns; the read after it blocks until the event
            // has played and the track asks for the next one.
            ASSERT_EQ(device.write({40, PROGRAM, program}), NO_ERROR);
            ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        }
        EXPECT_GE(steady::now() - started, 150ms) << "a request cannot come before its event";
    }
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), 3u);
    // The stamps are the time line's, whatever the clock thread's wake-up latency.
    EXPECT_EQ(messages[1].time_us - messages[0].time_us, 50'000);
    EXPECT_EQ(messages[2].time_us - messages[1].time_us, 50'000);
}

TEST(DriverRealClock, ReadsWithNothingPending) {
    mpu_device device;
    ASSERT_EQ(device.open("null,clock=real"), NO_ERROR);
    // Mode 1: waits the read wait, then returns no byte.
    ASSERT_EQ(device.set_read_wait(50), NO_ERROR);
    const auto started = steady::now();
    // Starts non-zero, so the NO_ERROR checked afterwards must have been stored by the read.
    APIRET rc = 1;
    EXPECT_TRUE(device.read(1, &rc).empty());
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_GE(steady::now() - started, 50ms);
    // Mode 0: returns at once, long before its read wait.
    ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
    ASSERT_EQ(device.set_mode(0), NO_ERROR);
    // Runs on a thread of its own, so that a read which wrongly waits shows up as a missed limit.
    // The lambda writes rc by reference, so rc is checked only after get().
    auto quick = std::async(std::launch::async, [&] { return device.read(4, &rc); });
    ASSERT_EQ(quick.wait_for(FINISH_LIMIT), std::future_status::ready);
    EXPECT_TRUE(quick.get().empty());
    EXPECT_EQ(rc, NO_ERROR);
}

// The clock thread wakes for clock-to-host marks as for events: with the track's request
// unanswered, the reads return one 0xFD a tick. After 0x05 the drain finds at most marks,
// and then nothing comes.
TEST(DriverRealClock, ClockMarksReachTheReaderWhilePlayingOnly) {
    constexpr int MARKS = 20;
    mpu_device device;
    ASSERT_EQ(device.open("null,clock=real"), NO_ERROR);
    ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
    ASSERT_EQ(device.command(TIMEBASE_192), NO_ERROR);
    ASSERT_EQ(device.command_data(mpu401::CMD_TEMPO, {250}), NO_ERROR);  // 1.25 ms a tick
    // Rate 4 gives one mark a tick here, so 20 marks take 25 ms at 1.25 ms a tick.
    ASSERT_EQ(device.command_data(mpu401::CMD_CLOCK_TO_HOST_RATE, {4}), NO_ERROR);
    ASSERT_EQ(device.command(mpu401::CMD_CLOCK_TO_HOST_ON), NO_ERROR);
    // Taken before play starts, so the elapsed time covers every tick and the lower bound holds
    // however late the reads run.
    const auto started = steady::now();
    device.start_track_1();
    // The track's request comes before the first mark and is left unanswered, so that no event
    // mixes with the marks.
    ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
    for (int mark = 0; mark < MARKS; ++mark)
        ASSERT_EQ(device.read(), std::vector<uint8_t>{mpu401::MARK_CLOCK_TO_HOST}) << "mark " << mark;
    EXPECT_GE(steady::now() - started, MARKS * 1250us) << "no mark before its tick";
    ASSERT_EQ(device.command(mpu401::CMD_STOP_PLAY), NO_ERROR);
    ASSERT_EQ(device.set_mode(0), NO_ERROR);
    // Collects marks that were queued before the stop took effect. In mode 0 the read returns at
    // once, even with nothing there, so the loop may run zero times.
    for (uint8_t byte : device.read(64)) EXPECT_EQ(byte, mpu401::MARK_CLOCK_TO_HOST);
    ASSERT_EQ(device.set_mode(1), NO_ERROR);
    // 50 ms is 40 ticks long, so a clock still sending marks would be noticed within this one
    // wait.
    ASSERT_EQ(device.set_read_wait(50), NO_ERROR);
    EXPECT_TRUE(device.read().empty()) << "no marks while stopped";
}

TEST(DriverRealClock, PostedWakeSemaphoreEndsAWaitingRead) {
    HEV wake = 0;
    ASSERT_EQ(DosCreateEventSem(nullptr, &wake, 0, 0), NO_ERROR);
    {
        mpu_device device;
        ASSERT_EQ(device.open("null,clock=real"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        ASSERT_EQ(device.set_wake(wake), NO_ERROR);
        APIRET rc = 1;
        auto reader = std::async(std::launch::async, [&] { return device.read(1, &rc); });
        // The post may come before the reader has begun to wait or while it waits, and the read
        // has to end in both cases. No sleep is needed to force one order.
        ASSERT_EQ(DosPostEventSem(wake), NO_ERROR);
        ASSERT_EQ(reader.wait_for(FINISH_LIMIT), std::future_status::ready);
        EXPECT_TRUE(reader.get().empty());
        EXPECT_EQ(rc, NO_ERROR);
        // Still posted: the next read returns at once too, until the host resets it.
        auto again = std::async(std::launch::async, [&] { return device.read(1, &rc); });
        ASSERT_EQ(again.wait_for(FINISH_LIMIT), std::future_status::ready);
        EXPECT_TRUE(again.get().empty());
        // A byte pending is returned whatever the semaphore says.
        device.start_track_1();
        EXPECT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
    }
    // The device was not told to drop the semaphore, so it is closed only after the inner block
    // has ended the device's life.
    DosCloseEventSem(wake);
}

// The thread function takes a single ULONG, so the file handle and the result pass through these
// two. They are atomic because the test and the reader thread both touch them.
std::atomic<bool> killed_read_returned{false};
std::atomic<HFILE> killed_reader_file{0};

// The flag is set only if DosRead returns in the normal way. A thread killed inside the read
// leaves by unwinding and skips that line.
void blocking_reader(ULONG) {
    uint8_t byte = 0;
    ULONG actual = 0;
    DosRead(killed_reader_file, &byte, 1, &actual);
    killed_read_returned = true;
}

TEST(DriverRealClock, KilledReaderEnds) {
    mpu_device device;
    ASSERT_EQ(device.open("null,clock=real"), NO_ERROR);
    ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
    // Stored before the thread is created, since the thread may start reading immediately.
    killed_reader_file = device.hf;
    TID reader = 0;
    ASSERT_EQ(DosCreateThread(&reader, blocking_reader, 0, CREATE_READY, 0), NO_ERROR);
    // The kill runs on another thread so that one which does not finish is caught by the limit
    // rather than stopping the test at this call.
    auto kill = std::async(std::launch::async, [&] { return DosKillThread(reader); });
    ASSERT_EQ(kill.wait_for(FINISH_LIMIT), std::future_status::ready) << "the read did not end";
    EXPECT_EQ(kill.get(), NO_ERROR);
    EXPECT_FALSE(killed_read_returned) << "the killed thread unwound instead of going on";
    // The device is still usable.
    ASSERT_EQ(device.set_mode(0), NO_ERROR);
    APIRET rc = 1;
    EXPECT_TRUE(device.read(1, &rc).empty());
    EXPECT_EQ(rc, NO_ERROR);
}

// A sink that never returns from send until the test lets it: the device and the other
// sinks go on as if it were not there.
struct stuck_gate {
    // Guards the two fields below. The condition variable works both ways: the sink announces that
    // it has entered, and the test announces that the gate is open.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
};
// The test registers the sink by type and holds no pointer to the instance, so both sides meet in
// this one shared object.
stuck_gate& gate() {
    static stuck_gate g;
    return g;
}

struct stuck_sink : mpu401::sink {
    void send(const mpu401::midi_message&) override {
        // The call is counted before it blocks, so the test can tell that it was reached. Waiting
        // releases the lock, which lets the test look at the count and open the gate while send is
        // still held.
        std::unique_lock guard(gate().lock);
        ++gate().entered;
        gate().changed.notify_all();
        gate().changed.wait(guard, [] { return gate().open; });
    }
};

TEST(DriverRealClock, BlockedSinkHoldsUpNothingElse) {
    devicefile::register_test_sink<stuck_sink>("stuck", "blocks in send (test)");
    {
        // The gate is one object for the whole process, so its state is set afresh before the
        // device can call the sink.
        std::lock_guard guard(gate().lock);
        gate().open = false;
        gate().entered = 0;
    }
    const std::string path = temp_path("beside_stuck.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("stuck,smf:" + path + ",clock=real"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(LONG_READ_WAIT_MS), NO_ERROR);
        ASSERT_EQ(device.command(TIMEBASE_192), NO_ERROR);
        ASSERT_EQ(device.command_data(mpu401::CMD_TEMPO, {250}), NO_ERROR);
        device.start_track_1();
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
        // Three events play on time and three requests come back while the first message is still
        // stuck in the other sink.
        for (uint8_t program = 1; program <= 3; ++program) {
            ASSERT_EQ(device.write({40, PROGRAM, program}), NO_ERROR);
            ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1}) << int(program);
        }
        // Declared after the device, so the lock is released before the device is closed. Held any
        // longer, it would keep the sink from leaving its wait during the close.
        std::unique_lock guard(gate().lock);
        // The sink is entered on another thread, so its first call may come later than the
        // requests; hence a wait and not a plain check.
        ASSERT_TRUE(gate().changed.wait_for(guard, FINISH_LIMIT, [] { return gate().entered > 0; }));
        EXPECT_EQ(gate().entered, 1) << "held in its first send all along";
        // Must happen before the block ends, because the two messages still queued are delivered
        // as the device closes.
        gate().open = true;
        gate().changed.notify_all();
    }
    const auto messages = capture(path);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].time_us - messages[0].time_us, 50'000);
    EXPECT_EQ(messages[2].time_us - messages[1].time_us, 50'000);
    EXPECT_EQ(gate().entered, 3) << "the stuck sink gets its messages once it moves again";
}

// ---------------------------------------------------------------------------------------
// Fault injection

TEST(DriverFaults, InjectedFaultsFailOnceAndReachNothing) {
    const std::string path = temp_path("faults.mid");
    {
        mpu_device device;
        ASSERT_EQ(device.open("smf:" + path + ",clock=virtual"), NO_ERROR);
        ASSERT_EQ(device.set_read_wait(30), NO_ERROR);

        // Arms one failure for the next command with the code it is to return. Arming a second
        // after the first has been used shows that the code is passed through as given.
        mpu401::inject_fault(mpu401::fault_point::command, mpu401::MPU_ERROR_TIMEOUT);
        EXPECT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 1}),
                  mpu401::MPU_ERROR_TIMEOUT);
        mpu401::inject_fault(mpu401::fault_point::command, mpu401::MPU_ERROR_NO_ACK);
        EXPECT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 2}),
                  mpu401::MPU_ERROR_NO_ACK);
        EXPECT_EQ(device.command_data(mpu401::CMD_WANT_TO_SEND, {PROGRAM, 3}), NO_ERROR)
            << "the fault is spent";

        device.start_track_1();
        // A read that times out waits out its read wait and leaves the pending byte.
        mpu401::inject_fault(mpu401::fault_point::read, mpu401::MPU_ERROR_TIMEOUT);
        const auto started = steady::now();
        APIRET rc = 0;
        EXPECT_TRUE(device.read(1, &rc).empty());
        EXPECT_EQ(rc, mpu401::MPU_ERROR_TIMEOUT);
        EXPECT_GE(steady::now() - started, 30ms);
        mpu401::inject_fault(mpu401::fault_point::read, mpu401::MPU_ERROR_NO_ACK);
        EXPECT_TRUE(device.read(1, &rc).empty());
        EXPECT_EQ(rc, mpu401::MPU_ERROR_NO_ACK);
        // Both failed reads left the request byte in place, so it is still there for the first
        // read without a fault.
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});

        // A failed write delivers no byte: the same reply again is taken whole.
        mpu401::inject_fault(mpu401::fault_point::write, mpu401::MPU_ERROR_TIMEOUT);
        // Preset to a value that cannot be a real count here, so the 0 after the failed write must
        // have been stored by the call.
        ULONG actual = 99;
        EXPECT_EQ(device.write({10, PROGRAM, 4}, &actual), mpu401::MPU_ERROR_TIMEOUT);
        EXPECT_EQ(actual, 0u);
        EXPECT_EQ(device.write({10, PROGRAM, 5}, &actual), NO_ERROR);
        // Timing byte and two message bytes. Had the failed write delivered even one byte, this
        // reply would be taken apart at the wrong place.
        EXPECT_EQ(actual, 3u);
        ASSERT_EQ(device.read(), std::vector<uint8_t>{REQUEST_TRACK_1});
    }
    const auto messages = capture(path);
    // Programs 1, 2 and 4 each met a fault and must be missing, which leaves 3 and 5.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, (std::vector<uint8_t>{PROGRAM, 3}));
    EXPECT_EQ(messages[1].bytes, (std::vector<uint8_t>{PROGRAM, 5}));
    EXPECT_EQ(messages[1].time_us, 50'000) << "10 ticks of 5 ms after the request at 0";
}

}  // namespace
