/*
 * Drives the "smf" sink through the general sink interface and reads the resulting MIDI file back
 * with the test support reader. A test opens the sink with open_smf, sends stamped messages,
 * closes it and compares what was read with what was sent. The checks also cover what is on disk
 * before close, after close and when the sink is destroyed unclosed. File contents are read only
 * after close(), because until then the path holds nothing.
 */
#include "platform/mpu401/sink.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::timed_message;

// Removes nothing, so a test that checks for a missing file first deletes what an earlier run may
// have left.
std::string temp_path(const std::string& name) {
    return (fs::path(testing::TempDir()) / name).string();
}

// A null result with an empty error means that no "smf" kind was found; the context is left at its
// defaults.
std::unique_ptr<mpu401::sink> open_smf(const std::string& path, std::string& error) {
    const mpu401::sink_kind* kind = mpu401::find_sink_kind("smf");
    if (!kind) return nullptr;
    return kind->open(path, mpu401::sink_context{}, error);
}

TEST(SmfSink, CaptureReadsBackWithExactStamps) {
    const std::string path = temp_path("capture.mid");
    fs::remove(path);
    std::string error;
    auto capture = open_smf(path, error);
    ASSERT_TRUE(capture) << error;

    struct sent {
        int64_t due_ns;
        std::vector<uint8_t> bytes;
        double expected_us;
    };
    // Stamps are floored to the microsecond independently of the previous message, so the
    // 999 ns remainders never add up.
    const std::vector<sent> messages = {
        {0, {0x90, 60, 100}, 0},
        {1'999, {0x80, 60, 0}, 1},
        {2'999, {0xC0, 5}, 2},
        {3'999, {0x90, 61, 90}, 3},
        {3'999, {0x90, 64, 90}, 3},           // a chord: one stamp
        {1'000'000'000, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, 1'000'000},
        {1'000'000'500, {0xFA}, 1'000'000},  // real-time byte, escaped
        {1'100'000'000, {0xF0, 0x43, 0x10}, 1'100'000},  // a system exclusive in two parts
        {1'100'000'000, {0x4C, 0x00, 0xF7}, 1'100'000},  // the rest, escaped
        {1'250'000'000, {0xB0, 64, 0}, 1'250'000},
        // Past the largest delta (0x0FFFFFFF us, about 268 s): bridged by markers.
        {301'000'000'123, {0x80, 61, 0}, 301'000'000},
        {860'000'000'000, {0x80, 64, 0}, 860'000'000},
    };
    for (const auto& m : messages) capture->send({m.due_ns, m.bytes});
    capture->advance(861'000'000'000);
    EXPECT_FALSE(fs::exists(path)) << "the file appears only at close";
    capture->close();
    capture.reset();

    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    const std::vector<uint8_t> file = testsupport::read_file(path);
    // The header chunk takes 14 bytes, so this guards the indexing of its three big-endian 16-bit
    // fields at offsets 8 to 13.
    ASSERT_GE(file.size(), 14u);
    EXPECT_EQ(file[8] << 8 | file[9], 0) << "format";
    EXPECT_EQ(file[10] << 8 | file[11], 1) << "tracks";
    EXPECT_EQ(file[12] << 8 | file[13], 1000) << "division";

    const std::vector<timed_message> read = testsupport::smf_read_timed(path, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(read.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_DOUBLE_EQ(read[i].time_us, messages[i].expected_us) << "message " << i;
        std::vector<uint8_t> expected = messages[i].bytes;
        // The reader gives escaped events with their leading 0xF7, so {0xFA} is expected as F7 FA
        // and {4C 00 F7} as F7 4C 00 F7. Channel messages and those starting with 0xF0 come back
        // unchanged.
        if (expected[0] > 0xF0 || expected[0] < 0x80) expected.insert(expected.begin(), 0xF7);
        EXPECT_EQ(read[i].bytes, expected) << "message " << i;
    }

    // This second read includes meta events, which the first left out so that its entries matched
    // the sent messages one to one.
    const std::vector<timed_message> with_meta = testsupport::smf_read_timed(path, &error, true);
    // One delta reaches 268,435,455 us: the 299.75 s gap needs one bridge, the 559 s gap two, and
    // the last second before the end none.
    int markers = 0;
    double end_us = -1;
    for (const auto& m : with_meta) {
        if (m.bytes == std::vector<uint8_t>{0xFF, 0x51, 0x00, 0x03, 0xE8}) {
            EXPECT_EQ(m.tick, 0u) << "tempo 1000 us per quarter at time 0";
        }
        // A bridging marker has no text, so its type bytes are all that the reader returns.
        if (m.bytes.size() == 2 && m.bytes[0] == 0xFF && m.bytes[1] == 0x06) ++markers;
        if (m.bytes.size() == 2 && m.bytes[0] == 0xFF && m.bytes[1] == 0x2F) end_us = m.time_us;
    }
    // 1.25 s -> 301 s is one marker, 301 s -> 860 s two more.
    EXPECT_EQ(markers, 3);
    EXPECT_DOUBLE_EQ(end_us, 861'000'000) << "end of track at the last device time";
}

TEST(SmfSink, EmptyCaptureIsAValidFile) {
    const std::string path = temp_path("empty.mid");
    std::string error;
    auto capture = open_smf(path, error);
    ASSERT_TRUE(capture) << error;
    capture->close();
    const auto read = testsupport::smf_read_timed(path, &error, true);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(read.size(), 2u) << "tempo and end of track";
}

TEST(SmfSink, DestroyedWithoutCloseLeavesNothing) {
    const std::string path = temp_path("abandoned.mid");
    fs::remove(path);
    std::string error;
    auto capture = open_smf(path, error);
    ASSERT_TRUE(capture) << error;
    capture->send({0, {0x90, 60, 1}});
    // Destruction alone must discard the capture, including the temporary file beside the path.
    capture.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(SmfSink, UnusablePathsFailWithAReason) {
    for (const std::string& path : {std::string(), temp_path("no/such/folder/x.mid")}) {
        std::string error;
        EXPECT_FALSE(open_smf(path, error)) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

}  // namespace
