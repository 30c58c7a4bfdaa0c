#include "platform/mpu401/sink_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mpu401::midi_message;
using mpu401::sink_feed;

// Records what it is given; send() can be held shut until released.
struct recording_sink : mpu401::sink {
    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        bool gate_open = true;
        std::vector<std::string> calls;
        bool closed = false;
        bool cut = false;
    };
    std::shared_ptr<shared> log;

    explicit recording_sink(std::shared_ptr<shared> log) : log(std::move(log)) {}
    void send(const midi_message& message) override {
        std::unique_lock guard(log->lock);
        log->changed.wait(guard, [&] { return log->gate_open; });
        log->calls.push_back("send " + std::to_string(message.due_ns));
        log->changed.notify_all();
    }
    void advance(int64_t now_ns) override {
        std::lock_guard guard(log->lock);
        log->calls.push_back("advance " + std::to_string(now_ns));
        log->changed.notify_all();
    }
    void close() override {
        std::lock_guard guard(log->lock);
        log->closed = true;
        log->calls.push_back("close");
    }
    // Lets a held send go, as a port sink drops what its far end will not take.
    void cut_short() override {
        std::lock_guard guard(log->lock);
        log->cut = true;
        log->gate_open = true;
        log->changed.notify_all();
    }
};

bool wait_for(recording_sink::shared& log, size_t calls) {
    std::unique_lock guard(log.lock);
    return log.changed.wait_for(guard, 10s, [&] { return log.calls.size() >= calls; });
}

TEST(SinkFeed, KeepsOrderAndClosesAfterTheLastMessage) {
    auto log = std::make_shared<recording_sink::shared>();
    log->gate_open = false;  // the first send holds the sink until everything is queued
    sink_feed feed(std::make_unique<recording_sink>(log), "record", false);
    feed.send({10, {0x90, 60, 1}});
    feed.advance(10);
    feed.advance(15);  // collapses into one advance with the latest time
    feed.send({20, {0x80, 60, 0}});
    feed.advance(20);
    {
        std::lock_guard guard(log->lock);
        log->gate_open = true;
        log->changed.notify_all();
    }
    feed.close();
    const std::vector<std::string> expected = {"send 10", "advance 15", "send 20", "advance 20",
                                               "close"};
    std::lock_guard guard(log->lock);
    EXPECT_EQ(log->calls, expected);
}

TEST(SinkFeed, BlockedSinkDelaysOnlyItselfAndSaysSoOnce) {
    auto blocked_log = std::make_shared<recording_sink::shared>();
    blocked_log->gate_open = false;
    auto free_log = std::make_shared<recording_sink::shared>();
    constexpr size_t capacity = 8;
    constexpr int messages = 100;
    uint64_t dropped = 0;
    {
        sink_feed blocked(std::make_unique<recording_sink>(blocked_log), "stuck", false, capacity);
        sink_feed free(std::make_unique<recording_sink>(free_log), "free", false, capacity);
        testing::internal::CaptureStderr();
        // The producer hands every message to both; the stuck sink must not hold it up.
        for (int i = 0; i < messages; ++i) {
            blocked.send({i, {0x90, 60, 1}});
            free.send({i, {0x90, 60, 1}});
            // The free sink keeps up: wait for it before the next, so it never drops.
            ASSERT_TRUE(wait_for(*free_log, i + 1)) << "free sink got " << i;
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("stuck"), std::string::npos) << said;
        EXPECT_EQ(said.find("free"), std::string::npos) << said;
        EXPECT_EQ(said.find("stuck"), said.rfind("stuck")) << "said once: " << said;
        // One message held in send and a full queue; the rest were dropped.
        EXPECT_GE(blocked.dropped(), messages - capacity - 1);
        EXPECT_LE(blocked.dropped(), messages - capacity);
        EXPECT_EQ(free.dropped(), 0u);
        {
            std::lock_guard guard(blocked_log->lock);
            blocked_log->gate_open = true;
            blocked_log->changed.notify_all();
        }
        dropped = blocked.dropped();
    }
    // What was queued still reaches the sink once it moves again, then close.
    std::lock_guard guard(blocked_log->lock);
    EXPECT_TRUE(blocked_log->closed);
    EXPECT_EQ(blocked_log->calls.size(), messages - dropped + 1);
}

TEST(SinkFeed, VirtualClockProducerWaitsInsteadOfDropping) {
    auto log = std::make_shared<recording_sink::shared>();
    log->gate_open = false;
    constexpr int messages = 50;
    sink_feed feed(std::make_unique<recording_sink>(log), "slow", true, 4);
    int sent = 0;
    std::thread producer([&] {
        for (int i = 0; i < messages; ++i) {
            feed.send({i, {0x90, 60, 1}});
            std::lock_guard guard(log->lock);
            ++sent;
            log->changed.notify_all();
        }
    });
    // Open the sink only once the queue is full (one message in send, four queued): from
    // there a dropping feed would run through the rest at once.
    {
        std::unique_lock guard(log->lock);
        ASSERT_TRUE(log->changed.wait_for(guard, 10s, [&] { return sent >= 5; }));
        log->gate_open = true;
        log->changed.notify_all();
    }
    producer.join();
    feed.close();
    EXPECT_EQ(feed.dropped(), 0u);
    std::lock_guard guard(log->lock);
    ASSERT_EQ(log->calls.size(), static_cast<size_t>(messages) + 1);
    for (int i = 0; i < messages; ++i) EXPECT_EQ(log->calls[i], "send " + std::to_string(i));
}

}  // namespace

// A sink held in send by a far end that takes nothing does not hold the close: after
// SINK_CLOSE_LIMIT the feed cuts it short, and the close goes on to the end.
TEST(SinkFeed, CloseCutsShortASinkThatTakesNothing) {
    auto log = std::make_shared<recording_sink::shared>();
    log->gate_open = false;
    sink_feed feed(std::make_unique<recording_sink>(log), "held", false);
    feed.send({1, {0x90, 60, 100}});
    feed.send({2, {0x80, 60, 0}});
    feed.close();
    std::lock_guard guard(log->lock);
    EXPECT_TRUE(log->cut);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"send 1", "send 2", "close"}));
}
