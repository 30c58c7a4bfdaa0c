#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

using namespace testsupport;

// The reader is the yardstick of the rendered-file tests, so its arithmetic is checked
// against times worked out by hand.
TEST(SmfFile, BuildsAndReadsBackWithTheTempoMap) {
    smf_track conductor{{{0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20}},     // 500000 us/quarter
                         {960, {0xFF, 0x51, 3, 0x0F, 0x42, 0x40}}}};  // 1000000 us/quarter
    smf_track notes{{{0, {0x90, 60, 100}}, {480, {0x80, 60, 0}}, {1440, {0x91, 62, 90}},
                     {1440, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}}};
    std::vector<uint8_t> file = smf_build(1, 480, {conductor, notes});
    std::string error;
    std::vector<timed_message> m = channel_messages(smf_parse_timed(file, &error));
    ASSERT_EQ(error, "");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_DOUBLE_EQ(m[0].time_us, 0);
    EXPECT_DOUBLE_EQ(m[1].time_us, 500000);
    EXPECT_DOUBLE_EQ(m[2].time_us, 1000000 + 1000000);  // 960 ticks at 120 bpm, 480 at 60
    EXPECT_EQ(m[2].bytes, (std::vector<uint8_t>{0x91, 62, 90}));
    std::vector<timed_message> all = smf_parse_timed(file, &error);
    EXPECT_EQ(all.back().bytes, (std::vector<uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
}

TEST(SmfFile, SmpteDivisionAndMalformedFiles) {
    // -25 frames per second, 40 ticks per frame: one tick is 1 ms.
    std::vector<uint8_t> file = smf_build(0, 0xE728, {{{{1234, {0x90, 1, 2}}}}});
    std::vector<timed_message> m = smf_parse_timed(file);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_DOUBLE_EQ(m[0].time_us, 1234000);

    std::string error;
    file.resize(file.size() - 2);
    EXPECT_TRUE(smf_parse_timed(file, &error).empty());
    EXPECT_NE(error, "");
}
