// The keyboard view: its table, its layout and its pixels, for window sizes from one too
// small for keys to a 4K screen.
#include "keyboard_window.h"

#include "resources/resource_ids.h"

#include <QtGlobal>

#include <cmath>
#include <string>
#include <vector>

namespace {

using keyboard_window::KeyboardWindow;

// Compared with pixel(), which masks off the alpha byte, so these constants carry none.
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

struct run {
    QRgb colour;
    LONG start;
    LONG length;
};

// The runs of equal pixels along one row of a picture.
std::vector<run> runs_of(const std::vector<QRgb>& row)
{
    std::vector<run> runs;
    for (LONG x = 0; x < static_cast<LONG>(row.size()); ++x)
        if (runs.empty() || runs.back().colour != row[x])
            runs.push_back({row[x], x, 1});
        else
            ++runs.back().length;
    return runs;
}

std::vector<run> runs_in(const std::vector<run>& runs, QRgb colour)
{
    std::vector<run> found;
    for (const run& r : runs)
        if (r.colour == colour)
            found.push_back(r);
    return found;
}

// How many runs are shorter than shortest or longer than longest.
int count_other(const std::vector<run>& runs, LONG shortest, LONG longest)
{
    int other = 0;
    for (const run& r : runs)
        other += r.length < shortest || r.length > longest;
    return other;
}

std::string describe(const std::vector<run>& runs)
{
    std::string s;
    for (const run& r : runs)
        s += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
    return s;
}

// Below the black keys every row of the piano is the same: white faces parted by joints of
// one width, nothing else. Over the black keys the joints left are those between E and F
// and between B and C, and every black key is one solid bar, with nothing black above it.
TEST_F(KeyboardWindow, ThePianoIsDrawnCleanlyAtEverySize)
{
    struct row {
        const char* name;
        LONG cx;
        LONG cy;       // 0: the strip and keys_cy of keyboard
        LONG keys_cy;
    };
    // 2096 is one of the keyboard heights at which stepping through the key images in fixed
    // point would stretch the narrowed part a row below the black keys.
    for (const row& r : {row{"tiny", 120, 0, 12}, row{"as narrow as the strip", 260, 0, 12},
                         row{"600 x 300", 600, 300, 0}, row{"1000 x 600", 1000, 600, 0},
                         row{"3840 x 2000", 3840, 2000, 0}, row{"a maximized 4K window", 3840, 0, 2096}}) {
        const LONG cy = r.cy != 0 ? r.cy : 2 * charHeight + r.keys_cy;
        size_client(r.cx, cy);
        paint();
        const LONG kh = KeyboardHeight();
        const LONG black_bottom = static_cast<LONG>(kh * 0.4375f);
        const LONG black_top = black_bottom + static_cast<LONG>(0.5625 * kh);  // exclusive
        const LONG black_width = static_cast<LONG>(0.4444 * keyUnit);
        auto row_at = [&](LONG y) {
            std::vector<QRgb> pixels(r.cx);
            for (LONG x = 0; x < r.cx; ++x)
                pixels[x] = pixel(x, y);
            return pixels;
        };

        const std::vector<QRgb> bottom = row_at(0);
        LONG differing_rows = 0;
        for (LONG y = 1; y < black_bottom; ++y)
            differing_rows += row_at(y) != bottom;
        EXPECT_EQ(differing_rows, 0) << r.name << ": rows below the black keys unlike the lowest";
        const std::vector<run> runs = runs_of(bottom);
        EXPECT_EQ(runs_in(runs, face).size() + runs_in(runs, outline).size(), runs.size())
            << r.name << ": only faces and joints below the black keys";
        // Keys narrower than five pixels may lose their one column of joint in the stretch.
        const std::vector<run> joints = runs_in(runs, outline);
        if (keyUnit >= 5.0f) {
            EXPECT_FALSE(joints.empty()) << r.name;
        }
        if (!joints.empty()) {
            EXPECT_EQ(joints.size(), static_cast<size_t>(WHITE_KEY_COUNT)) << r.name << ": a joint per key";
        }
        const LONG joint_width = joints.empty() ? 0 : joints.front().length;
        EXPECT_EQ(count_other(joints, joint_width, joint_width), 0)
            << r.name << ": joints of another width than the first in " << describe(joints);

        for (LONG y : {black_bottom, (black_bottom + black_top) / 2, black_top - 1}) {
            const std::vector<run> upper = runs_of(row_at(y));
            const std::vector<run> bars = runs_in(upper, black);
            const std::vector<run> upper_joints = runs_in(upper, outline);
            EXPECT_EQ(runs_in(upper, face).size() + bars.size() + upper_joints.size(), upper.size())
                << r.name << " y " << y << ": only faces, joints and black keys";
            EXPECT_EQ(bars.size(), static_cast<size_t>(KEY_COUNT - WHITE_KEY_COUNT))
                << r.name << " y " << y << ": black keys " << describe(bars);
            EXPECT_EQ(count_other(bars, black_width, black_width + 1), 0)
                << r.name << " y " << y << ": black keys not " << black_width << " wide in " << describe(bars);
            EXPECT_EQ(upper_joints.size(), joints.empty() ? 0u : 15u)
                << r.name << " y " << y << ": joints " << describe(upper_joints);
            EXPECT_EQ(count_other(upper_joints, joint_width, joint_width), 0)
                << r.name << " y " << y << ": joints not " << joint_width << " wide in " << describe(upper_joints);
        }
        // Where the truncated heights leave a row above the black keys, it is plain keys, once
        // the keyboard is high enough to give each row of the key images a row of its own.
        for (LONG y = black_top; y < kh && kh >= 32; ++y) {
            const std::vector<run> above = runs_of(row_at(y));
            EXPECT_EQ(runs_in(above, face).size() + runs_in(above, outline).size(), above.size())
                << r.name << " y " << y << ": black above the black keys at " << describe(runs_in(above, black));
        }
    }
}

// Qt warns when it is asked to paint on an image without pixels; no size may lead there.
TEST_F(KeyboardWindow, NoSizeMakesQtWarn)
{
    static int warnings = 0;
    static std::string first;
    warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg && type != QtInfoMsg && warnings++ == 0)
                first = text.toStdString();
        });
    for (LONG cx : {0, 1, 2, 49, 50, 111, 112, 300})
        for (LONG cy : {0, 1, 2, 2 * charHeight - 1, 2 * charHeight, 2 * charHeight + 1, 2 * charHeight + 2, 60}) {
            size_client(cx, cy);
            paint();
            mouse(WM_MOUSEMOVE, cx / 2, cy / 4);
        }
    size_client(300, 0);
    size_client(0, 300);
    size_client(300, 150);
    paint();
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, 0) << "the first: " << first;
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
    // Kept so that the old handle can be queried after the next layout; a failing query then
    // proves the bitmap was deleted and not just replaced in the array.
    const HBITMAP before = keyImages[0];

    size_client(800, 180);
    EXPECT_EQ(hwndSustainLamp, sustain);
    EXPECT_EQ(hwndPlayLamp, play);
    BITMAPINFOHEADER info{};
    EXPECT_FALSE(GpiQueryBitmapParameters(before, &info)) << "the old images are deleted";
    ASSERT_TRUE(GpiQueryBitmapParameters(keyImages[0], &info));
    EXPECT_EQ(info.cx, static_cast<LONG>(keyUnit));

    // TearDown releases the images again, so the call has to accept handles that are already null.
    ReleaseKeyImages();
    for (HBITMAP image : keyImages)
        EXPECT_EQ(image, NULLHANDLE);
}

TEST_F(KeyboardWindow, AClientTooSmallForKeysLoadsNoImagesAndHitsNoKey)
{
    // Two text lines are reserved above the keys, so this height leaves 0 pixels for them.
    // Painting and hit testing must then cope with null images.
    size_client(40, 2 * charHeight);
    for (HBITMAP image : keyImages)
        EXPECT_EQ(image, NULLHANDLE);
    paint();
    EXPECT_EQ(KeyFromPoint(1, 0), -1);
    EXPECT_EQ(KeyFromPoint(10, 1), -1);
}

}  // namespace
