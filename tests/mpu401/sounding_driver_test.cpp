// The driver's report of what sounds on the real-time clock: a key lights when its note is
// heard, the sinks' latency after it left MIDI OUT, and goes dark as late; the latency is
// the slowest sink's (the synth's is checked in synth_jack_test).
// Linked with mpu401_driver: the driver is registered before main.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sink.h"
#include "platform/mpu401/sounding.h"
#include "tests/mpu401/device_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t LATE_SINK_NS = 150'000'000;
constexpr auto WAIT_LIMIT = 20s;
constexpr uint8_t KEY = 60;

// A sink that takes everything and says it is heard LATE_SINK_NS after it was sent.
struct late_sink : mpu401::sink {
    void send(const mpu401::midi_message&) override {}
    int64_t heard_after_ns() const override { return LATE_SINK_NS; }
};

struct device : devicefile::mpu_device {
    mpu401::sounding_block sounding() {
        mpu401::sounding_block block{};
        ULONG length = sizeof block;
        EXPECT_EQ(DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SOUNDING,
                              &block, sizeof block, &length, nullptr, 0, nullptr),
                  NO_ERROR);
        return block;
    }
    // Sends a message at once (0xD0, then the message); returns device time just before it.
    int64_t send(std::vector<uint8_t> message) {
        const int64_t before_ns = mpu401::device_time_ns();
        EXPECT_EQ(DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_COMMAND, mpu401::CMD_WANT_TO_SEND,
                              nullptr, 0, nullptr, nullptr, 0, nullptr),
                  NO_ERROR);
        ULONG written = 0;
        EXPECT_EQ(DosWrite(hf, message.data(), ULONG(message.size()), &written), NO_ERROR);
        return before_ns;
    }
    // Reads until the key's byte is want, each read checked against when the message went
    // out (not before sent_ns): no read as of before it is heard may show it. Returns the
    // first read that shows it.
    mpu401::sounding_block await_key(uint8_t want, int64_t sent_ns, int64_t heard_after_ns) {
        const auto limit = std::chrono::steady_clock::now() + WAIT_LIMIT;
        for (;;) {
            const mpu401::sounding_block block = sounding();
            if (block.keys[KEY] == want) {
                EXPECT_GE(block.as_of_ns, sent_ns + heard_after_ns) << "shown before it was heard";
                return block;
            }
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "key " << int(KEY) << " never became " << int(want);
                return block;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

TEST(SoundingRealClock, AKeyShowsWhileItIsHeardNotWhileItIsSent) {
    devicefile::register_test_sink<late_sink>("late", "heard 150 ms after it is sent (test)");
    device mpu;
    ASSERT_EQ(mpu.open("null,late,clock=real"), NO_ERROR);
    EXPECT_EQ(mpu.sounding().heard_after_us, LATE_SINK_NS / 1000) << "the slowest sink's";

    const int64_t struck_ns = mpu.send({0x93, KEY, 100});
    const mpu401::sounding_block lit = mpu.await_key(mpu401::SOUNDING_HELD | 3, struck_ns, LATE_SINK_NS);
    EXPECT_EQ(lit.changes, 1u);
    const int64_t released_ns = mpu.send({0x83, KEY, 64});
    const mpu401::sounding_block dark = mpu.await_key(0, released_ns, LATE_SINK_NS);
    EXPECT_EQ(dark.changes, 2u);
}

TEST(SoundingRealClock, LatencyIsTheSlowestSinks) {
    devicefile::register_test_sink<late_sink>("late", "heard 150 ms after it is sent (test)");
    struct row {
        const char* config;
        uint32_t heard_after_us;
    };
    const row rows[] = {
        {"null,clock=real", 0},
        {"late,null,clock=real", LATE_SINK_NS / 1000},
        {"late,clock=virtual", 0},  // virtual time runs ahead of any sound
    };
    for (const row& r : rows) {
        device mpu;
        ASSERT_EQ(mpu.open(r.config), NO_ERROR) << r.config;
        EXPECT_EQ(mpu.sounding().heard_after_us, r.heard_after_us) << r.config;
    }
}

}  // namespace
