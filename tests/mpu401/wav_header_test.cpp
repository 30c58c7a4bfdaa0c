/*
 * Checks the header bytes that wav_header returns for data sizes on both sides of the point where
 * a 32-bit size field overflows. Each row gives a data size and the form tag expected for it. The
 * loop builds the header, checks the tags both forms share, then takes the RIFF or RF64 branch
 * from the tag actually found. The offsets are written out by hand, so a change of header layout
 * has to be made here too.
 */
#include "platform/mpu401/sinks/wav_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the bytes out because a field need not lie on an aligned address; the value comes out in
// host byte order.
uint32_t u32_at(const uint8_t* header, size_t at) {
    uint32_t value;
    std::memcpy(&value, header + at, sizeof value);
    return value;
}
uint64_t u64_at(const uint8_t* header, size_t at) {
    uint64_t value;
    std::memcpy(&value, header + at, sizeof value);
    return value;
}
std::string tag_at(const uint8_t* header, size_t at) {
    return std::string(reinterpret_cast<const char*>(header + at), 4);
}

// The sizes of a header read as a RIFF or RF64 reader would (EBU Tech 3306): the 32-bit
// fields, or the ds64 chunk's 64-bit ones where those say 0xFFFFFFFF.
TEST(WavHeader, SizesNeverWrapPastFourGibibytes) {
    // 64-bit on purpose: 5 * GIB is 5368709120, which would wrap to 1073741824 in 32 bits.
    constexpr uint64_t GIB = uint64_t(1) << 30;
    const struct {
        const char* name;
        uint64_t data_bytes;
        const char* form;
    } rows[] = {
        {"empty", 0, "RIFF"},
        {"one second of 16-bit stereo", 176'400, "RIFF"},
        {"the largest RIFF", UINT32_MAX - (mpu401::WAV_HEADER_BYTES - 8), "RIFF"},
        {"one frame more", UINT32_MAX - (mpu401::WAV_HEADER_BYTES - 8) + 4, "RF64"},
        {"five GiB", 5 * GIB, "RF64"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto header = mpu401::wav_header(false, row.data_bytes);
        const uint8_t* h = header.data();
        EXPECT_EQ(tag_at(h, 0), row.form);
        EXPECT_EQ(tag_at(h, 8), "WAVE");
        EXPECT_EQ(tag_at(h, 48), "fmt ");
        EXPECT_EQ(tag_at(h, 72), "data");
        // The RIFF size counts everything after the tag and the size field itself, hence the 8
        // bytes less. In the "largest RIFF" row this sum is exactly UINT32_MAX; four bytes more
        // would wrap to 3.
        const uint64_t riff_bytes = mpu401::WAV_HEADER_BYTES - 8 + row.data_bytes;
        if (tag_at(h, 0) == "RIFF") {
            EXPECT_EQ(tag_at(h, 12), "JUNK") << "room kept for ds64";
            // The chunk body starts at 20 and 28 bytes lead to 48, where "fmt " begins. JUNK and
            // ds64 have the same size, so the later chunks stay put in either form.
            EXPECT_EQ(u32_at(h, 16), 28u);
            EXPECT_EQ(u32_at(h, 4), riff_bytes);
            EXPECT_EQ(u32_at(h, 76), row.data_bytes);
        } else {
            EXPECT_EQ(tag_at(h, 12), "ds64");
            EXPECT_EQ(u32_at(h, 16), 28u);
            EXPECT_EQ(u32_at(h, 4), UINT32_MAX);
            EXPECT_EQ(u32_at(h, 76), UINT32_MAX);
            EXPECT_EQ(u64_at(h, 20), riff_bytes);
            EXPECT_EQ(u64_at(h, 28), row.data_bytes);
            EXPECT_EQ(u64_at(h, 36), row.data_bytes / 4) << "frames of 16-bit stereo";
        }
    }
}

}  // namespace
