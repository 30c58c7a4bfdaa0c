// The keyboard view: its table, its layout and its pixels, for two window sizes and one
// too small for keys.
#include "keyboard_window.h"

#include "resources/resource_ids.h"

#include <cmath>

namespace {

using keyboard_window::KeyboardWindow;

constexpr QRgb face = 0xFFFFFF;
constexpr QRgb outline = 0xCCCCCC;
constexpr QRgb black = 0x000000;

TEST(KeyTable, FollowsTheOctaveRuleWithSinglePrecisionFactors)
{
    struct row {
        int key;
        ULONG image;
        float xFactor;
        float yFactor;
    };
    for (const row& r : {row{0, IDB_KEY_NARROW_RIGHT, 0.0f, 0.0f}, row{1, IDB_KEY_BLACK, 0.7f, 0.4375f},
                         row{2, IDB_KEY_NARROW_BOTH, 1.0f, 0.0f}, row{4, IDB_KEY_NARROW_LEFT, 2.0f, 0.0f},
                         row{30, IDB_KEY_BLACK, 17.7f, 0.4375f}, row{82, IDB_KEY_BLACK, 47.8f, 0.4375f},
                         row{83, IDB_KEY_NARROW_LEFT, 48.0f, 0.0f}, row{84, IDB_KEY_NARROW_RIGHT, 49.0f, 0.0f}}) {
        EXPECT_EQ(keyTable[r.key].image, r.image) << "key " << r.key;
        EXPECT_EQ(keyTable[r.key].xFactor, r.xFactor) << "key " << r.key;
        EXPECT_EQ(keyTable[r.key].yFactor, r.yFactor) << "key " << r.key;
    }
    EXPECT_EQ(keyTable[30].xFactor, 17.700001f);

    // White keys ascending, then black keys ascending.
    for (int i = 1; i < KEY_COUNT; ++i) {
        if (i != WHITE_KEY_COUNT) {
            EXPECT_LT(keyDrawOrder[i - 1], keyDrawOrder[i]) << i;
        }
    }
    for (int i = 0; i < KEY_COUNT; ++i)
        EXPECT_EQ(keyTable[keyDrawOrder[i]].image == IDB_KEY_BLACK, i >= WHITE_KEY_COUNT) << i;
    EXPECT_EQ(keyDrawOrder[WHITE_KEY_COUNT - 1], 84);
    EXPECT_EQ(keyDrawOrder[KEY_COUNT - 1], 82);
}

TEST_F(KeyboardWindow, KeysStandWhereTheLayoutPutsThemAtTwoSizes)
{
    for (const auto& [cx, cy] : {std::pair<LONG, LONG>{640, 150}, std::pair<LONG, LONG>{1024, 192}}) {
        size_client(cx, cy);
        paint();
        const float unit = static_cast<float>(cx / (85.0 * 0.5833));
        ASSERT_EQ(keyUnit, unit);
        const LONG kh = cy - 2 * charHeight;
        ASSERT_GT(kh, 20);
        const LONG white_width = static_cast<LONG>(unit);
        const LONG black_width = static_cast<LONG>(0.4444 * unit);
        const LONG black_bottom = static_cast<LONG>(kh * 0.4375f);
        const LONG black_top = black_bottom + static_cast<LONG>(0.5625 * kh) - 1;
        BITMAPINFOHEADER info{};
        ASSERT_TRUE(GpiQueryBitmapParameters(keyImages[0], &info));
        EXPECT_EQ(info.cx, white_width);
        EXPECT_EQ(info.cy, kh);
        ASSERT_TRUE(GpiQueryBitmapParameters(keyImages[3], &info));
        EXPECT_EQ(info.cx, black_width);
        EXPECT_EQ(info.cy, static_cast<LONG>(0.5625 * kh));

        for (int k = 0; k < KEY_COUNT; ++k) {
            const LONG left = static_cast<LONG>(static_cast<double>(unit) * keyTable[k].xFactor);
            if (left + white_width > cx)
                continue;  // the last key is cut off at the right edge
            if (keyTable[k].image == IDB_KEY_BLACK) {
                EXPECT_EQ(pixel(left, black_bottom), black) << cx << ": black key " << k << " bottom";
                EXPECT_EQ(pixel(left + black_width - 1, black_top), black) << cx << ": black key " << k;
                EXPECT_NE(pixel(left, black_bottom - 1), black) << cx << ": below black key " << k;
            } else {
                const LONG y = kh / 5;  // below every black key
                EXPECT_EQ(pixel(left, y), outline) << cx << ": white key " << k << " left edge";
                EXPECT_EQ(pixel(left + white_width / 2, y), face) << cx << ": white key " << k;
            }
        }
        // The strip above the keys: the "Ch:" label is drawn there, right-aligned.
        const LONG y0 = static_cast<LONG>(cy - 1.5 * charHeight);
        int label_pixels = 0;
        for (LONG y = y0; y < y0 + charHeight; ++y)
            for (LONG x = 2; x < 3 * charWidth + 2; ++x)
                label_pixels += pixel(x, y) != pixel(1, y0);
        EXPECT_GT(label_pixels, 5) << cx;
    }
}

TEST_F(KeyboardWindow, EveryLayoutReloadsTheImagesAndOnlyTheFirstCreatesTheLamps)
{
    size_client(640, 150);
    const HWND sustain = hwndSustainLamp;
    const HWND play = hwndPlayLamp;
    ASSERT_NE(sustain, NULLHANDLE);
    ASSERT_NE(play, NULLHANDLE);
    RECTL lamp{};
    WinQueryWindowRect(play, &lamp);
    EXPECT_EQ(lamp.xRight, 3 * charWidth);
    EXPECT_EQ(lamp.yTop, static_cast<LONG>(1.5 * charHeight));
    const HBITMAP before = keyImages[0];

    size_client(800, 180);
    EXPECT_EQ(hwndSustainLamp, sustain);
    EXPECT_EQ(hwndPlayLamp, play);
    BITMAPINFOHEADER info{};
    EXPECT_FALSE(GpiQueryBitmapParameters(before, &info)) << "the old images are deleted";
    ASSERT_TRUE(GpiQueryBitmapParameters(keyImages[0], &info));
    EXPECT_EQ(info.cx, static_cast<LONG>(keyUnit));

    ReleaseKeyImages();
    for (HBITMAP image : keyImages)
        EXPECT_EQ(image, NULLHANDLE);
}

TEST_F(KeyboardWindow, AClientTooSmallForKeysLoadsNoImagesAndHitsNoKey)
{
    size_client(40, 2 * charHeight);
    for (HBITMAP image : keyImages)
        EXPECT_EQ(image, NULLHANDLE);
    paint();
    EXPECT_EQ(KeyFromPoint(1, 0), -1);
    EXPECT_EQ(KeyFromPoint(10, 1), -1);
}

}  // namespace
