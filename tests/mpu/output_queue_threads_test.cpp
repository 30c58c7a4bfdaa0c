// Two producers against the output thread, millions of entries: every entry reaches MIDI OUT
// once and in its producer's order, and nothing hangs. Built twice, once with a yield
// between the output thread's advance and its post to widen that window.

#include "tests/mpu/output_test_support.h"

#include "mpu/output_queue.h"

using namespace outputtest;

namespace {

// Sanitizer builds run the same test on a tenth of the entries.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int ENTRIES_PER_PRODUCER = 200'000;
#else
constexpr int ENTRIES_PER_PRODUCER = 2'000'000;
#endif
constexpr int PRODUCERS = 2;
constexpr int PITCH_BEND = 0xE0;
constexpr int SEQUENCE_MASK = 0x3FFF;  // 14 bits across the two data bytes

TEST(OutputQueueThreads, TwoProducersEveryEntryOnceInOrder) {
    output_path path("two-producers");
    ASSERT_TRUE(path.open);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < ENTRIES_PER_PRODUCER; ++i) {
                const int sequence = i & SEQUENCE_MASK;
                QueueMessage2(0, p, PITCH_BEND, sequence & 0x7F, sequence >> 7);
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    on_player_thread([] { QueueFinish(); });

    std::vector<testsupport::timed_message> out = path.close();
    ASSERT_EQ(out.size(), size_t(PRODUCERS) * ENTRIES_PER_PRODUCER);
    int next[PRODUCERS] = {};
    for (size_t i = 0; i < out.size(); ++i) {
        const std::vector<uint8_t>& m = out[i].bytes;
        ASSERT_EQ(m.size(), 3u) << "message " << i;
        ASSERT_EQ(m[0] & 0xF0, PITCH_BEND) << "message " << i;
        const int p = m[0] & 0x0F;
        ASSERT_LT(p, PRODUCERS) << "message " << i;
        const int sequence = m[1] | (m[2] << 7);
        ASSERT_EQ(sequence, next[p] & SEQUENCE_MASK)
            << "producer " << p << " entry " << next[p] << " (message " << i << ")";
        ++next[p];
    }
    for (int p = 0; p < PRODUCERS; ++p)
        EXPECT_EQ(next[p], ENTRIES_PER_PRODUCER) << "producer " << p;
}

}  // namespace
