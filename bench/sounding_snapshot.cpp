// What the lit keys cost: following a dense song's messages (per message, on the clock's
// thread), a board post alone and while a reader reads as fast as it can (the writer must
// never wait for it), a board read alone and while a writer posts without pause, and the
// whole request through the driver (DosDevIOCtl, real-time clock, null sink) as a window
// makes it once a frame.

#include "platform/mpu401/driver.h"
#include "platform/mpu401/sounding.h"
#include "tests/support/smf_file.h"
#include "tools/dense_song.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

struct spread {
    double median_ns = 0, p99_ns = 0;
};

spread spread_of(std::vector<int64_t>& samples) {
    std::sort(samples.begin(), samples.end());
    return {double(samples[samples.size() / 2]), double(samples[samples.size() * 99 / 100])};
}

// Posts one state per instant, 1 ms apart, heard 10 ms later; each post timed on its own.
spread time_posts(mpu401::sounding_board& board, int count) {
    std::vector<int64_t> took;
    took.reserve(count);
    mpu401::sounding_keys keys{};
    for (int i = 1; i <= count; ++i) {
        keys[i % mpu401::KEY_COUNT] ^= mpu401::SOUNDING_HELD;
        const int64_t start = now_ns();
        board.post(keys, uint32_t(i), int64_t(i) * 1'000'000 + 10'000'000, int64_t(i) * 1'000'000);
        took.push_back(now_ns() - start);
    }
    return spread_of(took);
}

spread time_reads(const mpu401::sounding_board& board, int count) {
    std::vector<int64_t> took;
    took.reserve(count);
    uint32_t seen = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t start = now_ns();
        seen += board.read(INT64_MAX).changes;
        took.push_back(now_ns() - start);
    }
    if (seen == 1) std::printf(" ");  // keeps the reads from being optimised away
    return spread_of(took);
}

}  // namespace

int main() {
    // Following a song: every message of a 60 s dense song, 16 channels of six-note chords.
    tools::dense_song_shape shape;
    shape.seconds = 60;
    const std::vector<testsupport::timed_message> song =
        testsupport::channel_messages(testsupport::smf_parse_timed(tools::dense_song(shape)));
    std::vector<mpu401::midi_bytes> messages;
    for (const auto& message : song) messages.emplace_back(message.bytes);
    mpu401::sounding_state state;
    mpu401::sounding_board song_board;
    const int64_t follow_start = now_ns();
    for (size_t i = 0; i < messages.size(); ++i) {
        if (mpu401::sounding_hear(state, messages[i]))
            song_board.post(state.keys, state.changes, int64_t(i) + 10, int64_t(i));
    }
    const double follow_ns = double(now_ns() - follow_start) / double(messages.size());

    constexpr int COUNT = 1'000'000;
    mpu401::sounding_board board;
    const spread post_alone = time_posts(board, COUNT);
    const spread read_alone = time_reads(board, COUNT);

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) (void)board.read(INT64_MAX);
    });
    const spread post_read = time_posts(board, COUNT);
    stop = true;
    reader.join();

    stop = false;
    std::thread writer([&] {
        mpu401::sounding_keys keys{};
        for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
            keys[i % mpu401::KEY_COUNT] ^= mpu401::SOUNDING_HELD;
            board.post(keys, i, int64_t(i) + 10, int64_t(i));
        }
    });
    const spread read_posted = time_reads(board, COUNT);
    stop = true;
    writer.join();

    // The request as a window makes it, through DosDevIOCtl.
    setenv("TARNELIO_MIDI_OUT", "null,clock=real", 1);
    HFILE hf = 0;
    ULONG action = 0;
    if (DosOpen("MPU401", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE, nullptr) != NO_ERROR) {
        std::fprintf(stderr, "sounding_snapshot: the MPU401 device does not open\n");
        return 1;
    }
    std::vector<int64_t> took;
    for (int i = 0; i < 100'000; ++i) {
        mpu401::sounding_block block{};
        ULONG length = sizeof block;
        const int64_t start = now_ns();
        DosDevIOCtl(hf, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_SOUNDING, &block,
                    sizeof block, &length, nullptr, 0, nullptr);
        took.push_back(now_ns() - start);
    }
    DosClose(hf);
    const spread request = spread_of(took);

    // Medians and 99th percentiles: the largest samples are the scheduler's, not the code's.
    std::printf("sounding_snapshot: follow_ns_per_message=%.0f block_bytes=%zu "
                "post_ns=%.0f/%.0f post_while_reading_ns=%.0f/%.0f read_ns=%.0f/%.0f "
                "read_while_posting_ns=%.0f/%.0f request_ns=%.0f/%.0f (median/p99)\n",
                follow_ns, sizeof(mpu401::sounding_block), post_alone.median_ns, post_alone.p99_ns,
                post_read.median_ns, post_read.p99_ns, read_alone.median_ns, read_alone.p99_ns,
                read_posted.median_ns, read_posted.p99_ns, request.median_ns, request.p99_ns);
    return 0;
}
