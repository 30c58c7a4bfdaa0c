// Painting read back from the backing image, pixel by pixel, and the loop's order of
// posted messages, paints and timers.
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/resources.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPalette>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks drawing through the PM calls by reading pixels of the canvas's backing image, and checks
// the order in which the message loop hands out work. The fixture builds a frame whose client and
// a small child canvas share one window procedure, which logs messages in seen, stores the paint
// rectangle in last_update and runs the on_paint hook. These globals outlive a test, so SetUp
// clears the log once the window's start-up messages are drained, and TearDown drops the hook.
// Tests fill with a known colour, draw, then compare pixels in PM's lower-left coordinates.
constexpr ULONG UM_PING = WM_USER + 1;
constexpr ULONG ID_WATCHDOG = 99;

// Holds messages of the client and the canvas alike, since both have the same class; it does not
// say which window a message went to.
std::vector<ULONG> seen;
std::function<void(HWND)> on_paint;
// Overwritten by WM_PAINT of whichever window of the class paints, so read it right after
// dispatching the paint in question.
RECTL last_update{};

MRESULT CanvasWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Logged before the switch, so sent messages show up here as well as posted ones.
    seen.push_back(msg);
    switch (msg) {
    case WM_PAINT: {
        // WinBeginPaint and WinEndPaint must run even without a hook: they empty the update
        // region. Otherwise WM_PAINT would keep coming back and settle() would never finish.
        const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &last_update);
        if (on_paint)
            on_paint(hwnd);
        WinEndPaint(hps);
        return 0;
    }
    // Swallowed because the default procedure answers WM_CLOSE by posting WM_QUIT, which would
    // make WinGetMsg return FALSE and end a test's loop.
    case WM_CLOSE:
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

constexpr PSZ CANVAS = "Canvas";
constexpr LONG canvas_cx = 40;
constexpr LONG canvas_cy = 30;

// Bitmaps of the tests' own, in the resource registry as the resource compiler puts them.
constexpr ULONG ID_QUAD = 9001;  // 2 x 2: red, green over blue, white (top row first)
constexpr ULONG ID_STRIP = 9002; // 4 x 1: red, green, blue, white
constexpr ULONG ID_TALL = 9003;  // 1 x 32: 18 black rows over 14 white ones

void add_test_bitmaps()
{
    pm::bitmap_resource quad;
    quad.cx = 2;
    quad.cy = 2;
    quad.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // Pixels are palette indices, top row first: 0 and 1 are red and green above, 2 and 3 are blue
    // and white below.
    quad.pixels = {0, 1, 2, 3};
    pm::add_resource(ID_QUAD, quad);
    pm::bitmap_resource strip;
    strip.cx = 4;
    strip.cy = 1;
    strip.palette = quad.palette;
    strip.pixels = {0, 1, 2, 3};
    pm::add_resource(ID_STRIP, strip);
    pm::bitmap_resource tall;
    tall.cx = 1;
    tall.cy = 32;
    tall.palette = {0x000000, 0xFFFFFF};
    // Index 0 (black) for rows 0 to 17 and index 1 (white) for rows 18 to 31. The boundary at 18
    // is the number the row-change test computes with.
    for (int y = 0; y < 32; ++y)
        tall.pixels.push_back(y < 18 ? 0 : 1);
    pm::add_resource(ID_TALL, tall);
}

class Painting : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The queue needs the anchor block, and windows need the queue, so both come before the
        // first SetUp and are torn down in the reverse order. One pair serves the whole suite.
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, CANVAS, CanvasWndProc, CS_SIZEREDRAW, 0);
        add_test_bitmaps();
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER;
        frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, CANVAS, "Paint", 0, 0, 1, &client);
        ASSERT_NE(frame, NULLHANDLE);
        // A child of the client with its lower-left corner at (5, 5), so client coordinates are
        // canvas coordinates plus 5. The invalidation test counts on that offset.
        canvas = WinCreateWindow(client, CANVAS, "", WS_VISIBLE, 5, 5, canvas_cx, canvas_cy,
                                 client, HWND_TOP, 10, nullptr, nullptr);
        ASSERT_NE(canvas, NULLHANDLE);
        ASSERT_TRUE(WinSetWindowPos(frame, HWND_TOP, 0, 0, 200, 150, SWP_SIZE | SWP_MOVE | SWP_SHOW));
        settle();
        // Cleared only after settle(), so the log starts empty of creation, size and first-paint
        // messages and a test sees just what it caused.
        seen.clear();
    }
    void TearDown() override
    {
        // The hook is a global: left set, it would run in the next test's first paints. Destroying
        // the frame takes the client and the canvas with it.
        on_paint = nullptr;
        WinDestroyWindow(frame);
    }

    // Dispatches until nothing but a watchdog would come.
    void settle()
    {
        // WinGetMsg blocks on an empty queue, so a message of our own marks the end of what was
        // posted before it.
        WinPostMsg(client, UM_PING, 0, 0);
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) {
            WinDispatchMsg(hab, &qmsg);
            if (qmsg.msg == UM_PING)
                break;
        }
        // What the ping left behind: paints, which come after it.
        while (!pm::host_of(client)->update.isEmpty() || !pm::host_of(canvas)->update.isEmpty())
            if (WinGetMsg(hab, &qmsg, NULLHANDLE, WM_PAINT, WM_PAINT))
                WinDispatchMsg(hab, &qmsg);
    }

    // A reference to the live image, so later drawing shows through it. A test that needs an
    // earlier state takes a copy().
    const QImage& image() const { return *pm::backing_image(canvas); }
    // The pixel at (x, y) in the canvas's own lower-left coordinates.
    QRgb pixel(LONG x, LONG y) const { return image().pixel(x, canvas_cy - 1 - y) & 0xFFFFFF; }

    // Uses a space of its own, so it can be called while a test holds another one; both draw into
    // the same backing image.
    void fill(COLOR color)
    {
        const HPS hps = WinGetPS(canvas);
        const RECTL all{0, 0, canvas_cx, canvas_cy};
        WinFillRect(hps, &all, color);
        WinReleasePS(hps);
    }

    static HAB hab;
    static HMQ hmq;
    HWND frame = NULLHANDLE;
    HWND client = NULLHANDLE;
    HWND canvas = NULLHANDLE;
};

HAB Painting::hab = NULLHANDLE;
HMQ Painting::hmq = NULLHANDLE;

TEST_F(Painting, FillsLandAtLowerLeftCoordinatesWithTheStatedColours)
{
    struct row {
        const char* name;
        COLOR color;
        QRgb rgb;
    };
    // The system background depends on the platform's theme, so its expected value is taken from
    // the application palette instead of being a constant.
    for (const row& r : {row{"pale gray", CLR_PALEGRAY, 0xCCCCCC}, row{"red", CLR_RED, 0xFF0000},
                         row{"dark cyan", CLR_DARKCYAN, 0x008080}, row{"neutral", CLR_NEUTRAL, 0x000000},
                         row{"background", CLR_BACKGROUND, 0xFFFFFF},
                         row{"system background", SYSCLR_BACKGROUND,
                             QApplication::palette().color(QPalette::Window).rgb() & 0xFFFFFF}}) {
        fill(CLR_WHITE);
        const HPS hps = WinGetPS(canvas);
        // Covers x 2 to 5 and y 3 to 4, eight pixels. The loops below look at the whole canvas, so
        // a fill that is shifted, flipped or one pixel too large fails.
        const RECTL rect{2, 3, 6, 5};  // right and top exclusive
        ASSERT_TRUE(WinFillRect(hps, &rect, r.color)) << r.name;
        WinReleasePS(hps);
        for (LONG y = 0; y < canvas_cy; ++y)
            for (LONG x = 0; x < canvas_cx; ++x) {
                const bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
                ASSERT_EQ(pixel(x, y), inside ? r.rgb : 0xFFFFFFu)
                    << r.name << " at (" << x << ", " << y << ")";
            }
    }
}

TEST_F(Painting, BitmapsStretchWithNearestNeighbourPixelsAndKeepTheirSizeAtZero)
{
    fill(CLR_WHITE);
    const HPS hps = WinGetPS(canvas);
    // Zero for both sizes asks for the bitmap's own size. Zero for only one of them is an error,
    // as the call with 0 and 6 below checks.
    const HBITMAP natural = GpiLoadBitmap(hps, 0, ID_QUAD, 0, 0);
    const HBITMAP stretched = GpiLoadBitmap(hps, 0, ID_QUAD, 4, 6);
    ASSERT_NE(natural, NULLHANDLE);
    ASSERT_NE(stretched, NULLHANDLE);
    BITMAPINFOHEADER info{};
    ASSERT_TRUE(GpiQueryBitmapParameters(natural, &info));
    EXPECT_EQ(info.cx, 2);
    EXPECT_EQ(info.cy, 2);
    ASSERT_TRUE(GpiQueryBitmapParameters(stretched, &info));
    EXPECT_EQ(info.cx, 4);
    EXPECT_EQ(info.cy, 6);
    EXPECT_EQ(GpiLoadBitmap(hps, 0, ID_QUAD, 0, 6), NULLHANDLE) << "a stretch to no width";
    EXPECT_EQ(GpiLoadBitmap(hps, 0, 4242, 0, 0), NULLHANDLE) << "no such bitmap";

    const POINTL at{10, 10};
    // No source rectangle means the whole bitmap, and the point is where its lower-left corner
    // goes: this one covers x 10 to 13 and y 10 to 15.
    ASSERT_TRUE(WinDrawBitmap(hps, stretched, nullptr, &at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL));
    const POINTL natural_at{20, 10};
    ASSERT_TRUE(WinDrawBitmap(hps, natural, nullptr, &natural_at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL));
    WinReleasePS(hps);
    // The top row (red, green) is the upper half; each source pixel became 2 x 3.
    for (LONG y = 0; y < 6; ++y)
        for (LONG x = 0; x < 4; ++x) {
            // Here y counts upwards, so the upper half is y 3 to 5. For example (0, 5) is top left
            // and red, and (3, 0) is bottom right and white.
            const bool top = y >= 3, left = x < 2;
            const QRgb want = top ? (left ? 0xFF0000 : 0x00FF00) : (left ? 0x0000FF : 0xFFFFFF);
            EXPECT_EQ(pixel(10 + x, 10 + y), want) << "stretched at (" << x << ", " << y << ")";
        }
    EXPECT_EQ(pixel(9, 10), 0xFFFFFFu);
    EXPECT_EQ(pixel(10, 16), 0xFFFFFFu) << "nothing above the stretched bitmap";
    EXPECT_EQ(pixel(20, 11), 0xFF0000u);
    EXPECT_EQ(pixel(21, 11), 0x00FF00u);
    EXPECT_EQ(pixel(20, 10), 0x0000FFu);
    EXPECT_EQ(pixel(22, 10), 0xFFFFFFu) << "the natural size is 2 wide";
    EXPECT_EQ(pixel(20, 12), 0xFFFFFFu) << "and 2 high";

    EXPECT_TRUE(GpiDeleteBitmap(stretched));
    EXPECT_FALSE(GpiDeleteBitmap(stretched)) << "a deleted handle is refused";
    EXPECT_FALSE(GpiQueryBitmapParameters(stretched, &info));
    EXPECT_TRUE(GpiDeleteBitmap(natural));
}

// A stretched row takes the source row under its centre at every height, also at the
// heights of a 4K screen, where stepping in fixed point drifts by a row.
TEST_F(Painting, AStretchedBitmapChangesRowWhereTheSourceDoes)
{
    const HPS hps = WinGetPS(canvas);
    // 32 is the unstretched height and also the smallest: its edge is 14, so the 20 rows looked
    // at, 4 to 23, still lie inside the bitmap.
    for (LONG cy : {32L, 100L, 571L, 1511L, 1742L, 2096L, 2199L}) {
        const HBITMAP tall = GpiLoadBitmap(hps, 0, ID_TALL, 1, cy);
        ASSERT_NE(tall, NULLHANDLE) << cy;
        // Top-first row y shows source row (2y + 1) * 32 / (2 cy): black while that is below 18.
        const LONG first_white = (36 * cy - 32 + 63) / 64;
        const LONG edge = cy - first_white;  // from the bottom: rows below it are white
        // Red is in neither half of the bitmap, so a pixel the draw leaves out cannot pass for
        // black or white.
        fill(CLR_RED);
        // Ten rows on either side of the edge, one column wide. Drawn at (5, 5) they fill canvas
        // rows 5 to 24, which is how a bitmap far higher than the canvas can be checked. A drift
        // of one row turns the pixel at i = 9 or i = 10 wrong.
        const RECTL around{0, edge - 10, 1, edge + 10};
        const POINTL at{5, 5};
        ASSERT_TRUE(WinDrawBitmap(hps, tall, &around, &at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL));
        for (LONG i = 0; i < 20; ++i)
            EXPECT_EQ(pixel(5, 5 + i), i < 10 ? 0xFFFFFFu : 0x000000u) << cy << " high, row " << edge - 10 + i;
        GpiDeleteBitmap(tall);
    }
    WinReleasePS(hps);
}

TEST_F(Painting, ASourceRectangleDrawsThatPartAtThePoint)
{
    fill(CLR_WHITE);
    const HPS hps = WinGetPS(canvas);
    const HBITMAP strip = GpiLoadBitmap(hps, 0, ID_STRIP, 0, 0);
    // Columns 2 and 3 of the strip, blue and white; the right edge, 4, is exclusive.
    const RECTL right_half{2, 0, 4, 1};
    const POINTL at{3, 7};
    ASSERT_TRUE(WinDrawBitmap(hps, strip, &right_half, &at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL));
    WinReleasePS(hps);
    EXPECT_EQ(pixel(2, 7), 0xFFFFFFu);
    EXPECT_EQ(pixel(3, 7), 0x0000FFu);
    EXPECT_EQ(pixel(4, 7), 0xFFFFFFu) << "white from the bitmap";
    EXPECT_EQ(pixel(5, 7), 0xFFFFFFu);
    const HPS again = WinGetPS(canvas);
    // Drawn a second time over black, because the strip's white pixel cannot be told from the
    // white canvas of the first round.
    fill(CLR_NEUTRAL);
    ASSERT_TRUE(WinDrawBitmap(again, strip, &right_half, &at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL));
    WinReleasePS(again);
    EXPECT_EQ(pixel(2, 7), 0x000000u) << "the left half stays out";
    EXPECT_EQ(pixel(4, 7), 0xFFFFFFu);
    EXPECT_EQ(pixel(5, 7), 0x000000u) << "two pixels wide";
    EXPECT_EQ(pixel(3, 8), 0x000000u) << "one pixel high";
    EXPECT_TRUE(GpiDeleteBitmap(strip));
}

// The bounding box of the pixels that differ from the background, in lower-left
// coordinates; an empty rectangle when there are none.
RECTL ink(const QImage& image, LONG cy, QRgb background)
{
    // Starts inside out, so the first differing pixel sets all four edges. With no such pixel
    // xLeft stays above xRight, and the callers' check that xLeft is less than xRight fails.
    RECTL box{1 << 20, 1 << 20, -1, -1};
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != background) {
                // Image rows count down and PM rows count up, so cy must be the image's height.
                // With cy = 30, image row 0 is row 29 and gives yTop 30, since right and top are
                // exclusive.
                const LONG up = cy - 1 - y;
                box.xLeft = std::min<LONG>(box.xLeft, x);
                box.xRight = std::max<LONG>(box.xRight, x + 1);
                box.yBottom = std::min<LONG>(box.yBottom, up);
                box.yTop = std::max<LONG>(box.yTop, up + 1);
            }
    return box;
}

TEST_F(Painting, TextIsAlignedAsItsFlagsSay)
{
    struct row {
        const char* name;
        ULONG flags;
        bool right, centred, bottom;
    };
    const RECTL area{4, 2, 36, 28};
    for (const row& r : {row{"left, top", DT_LEFT, false, false, false},
                         row{"right", DT_RIGHT, true, false, false},
                         row{"centred at the bottom", DT_CENTER | DT_BOTTOM, false, true, true}}) {
        fill(CLR_WHITE);
        const HPS hps = WinGetPS(canvas);
        // A copy for each call, because WinDrawText takes the rectangle by a pointer it may write
        // through.
        RECTL rect = area;
        EXPECT_EQ(WinDrawText(hps, -1, "Ch:", &rect, CLR_RED, CLR_WHITE, r.flags), 3) << r.name;
        WinReleasePS(hps);
        const RECTL box = ink(image(), canvas_cy, 0xFFFFFF);
        ASSERT_LT(box.xLeft, box.xRight) << r.name << ": no text drawn";
        EXPECT_GE(box.xLeft, area.xLeft) << r.name;
        EXPECT_LE(box.xRight, area.xRight) << r.name;
        EXPECT_GE(box.yBottom, area.yBottom) << r.name;
        EXPECT_LE(box.yTop, area.yTop) << r.name;
        const LONG left_gap = box.xLeft - area.xLeft, right_gap = area.xRight - box.xRight;
        const LONG bottom_gap = box.yBottom - area.yBottom, top_gap = area.yTop - box.yTop;
        // The tolerances allow for the blank columns a glyph carries at its sides, which depend on
        // the font; exact positions would tie the test to one rasteriser.
        if (r.right)
            EXPECT_LE(right_gap, 3) << r.name << ": the colon's own bearing is the gap";
        else if (r.centred)
            EXPECT_LE(std::abs(left_gap - right_gap), 2) << r.name;
        else
            EXPECT_LT(left_gap, 3) << r.name;
        // Only the two gaps are compared, so the check holds for different font heights as long as
        // the text is lower than the area.
        if (r.bottom)
            EXPECT_LT(bottom_gap, top_gap) << r.name;
        else
            EXPECT_LT(top_gap, bottom_gap) << r.name << ": the top is the default";
    }

    // DT_ERASERECT fills the whole rectangle with the background first.
    fill(CLR_WHITE);
    HPS hps = WinGetPS(canvas);
    RECTL rect = area;
    WinDrawText(hps, -1, "x", &rect, CLR_NEUTRAL, CLR_PALEGRAY, DT_RIGHT | DT_ERASERECT);
    // Two opposite corners that the small "x" does not reach, then a pixel just left of the area,
    // which must keep the white of the canvas.
    EXPECT_EQ(pixel(area.xLeft, area.yBottom), 0xCCCCCCu);
    EXPECT_EQ(pixel(area.xRight - 1, area.yTop - 1), 0xCCCCCCu);
    EXPECT_EQ(pixel(area.xLeft - 1, area.yBottom), 0xFFFFFFu);
    // DT_TEXTATTRS takes the space's colour and fills nothing.
    fill(CLR_DARKBLUE);
    rect = area;
    // The space's colour is yellow while both colour arguments are red, so the pixels tell which
    // of them was used.
    GpiSetColor(hps, CLR_YELLOW);
    WinDrawText(hps, -1, "SUS", &rect, CLR_RED, CLR_RED, DT_CENTER | DT_TEXTATTRS);
    WinReleasePS(hps);
    bool yellow = false, red = false;
    for (LONG y = area.yBottom; y < area.yTop; ++y)
        for (LONG x = area.xLeft; x < area.xRight; ++x) {
            yellow = yellow || pixel(x, y) == 0xFFFF00u;
            // A range instead of an exact match, to catch softened edges too. Yellow blended over
            // dark blue has equal red and green, so it cannot count as red.
            red = red || (qRed(pixel(x, y)) > 200 && qGreen(pixel(x, y)) < 50);
        }
    EXPECT_TRUE(yellow);
    EXPECT_FALSE(red) << "the colour arguments do not count";
    EXPECT_EQ(pixel(area.xLeft, area.yBottom), 0x000080u) << "no background fill";
}

// Text drawn over itself without erasing, as a window that redraws a label at every change
// of its state does, leaves the pixels that the first drawing left.
TEST_F(Painting, TextDrawnAgainWithoutErasingChangesNoPixel)
{
    const char helv[] = "8.Helv";
    // The default font has to come first: the presentation parameter stays on the window once it
    // is set.
    for (const char* font : {static_cast<const char*>(nullptr), helv}) {
        if (font) {
            ASSERT_TRUE(WinSetPresParam(canvas, PP_FONTNAMESIZE, sizeof helv, font));
        }
        fill(CLR_PALEGRAY);
        // Taken after the font is set, since a space gets the window's font when it is obtained.
        const HPS hps = WinGetPS(canvas);
        RECTL rect{0, 0, canvas_cx, canvas_cy};
        WinDrawText(hps, -1, "SUS", &rect, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);
        // A deep comparison needs its own copy here, as image() goes on changing. If softened
        // edges were blended anew on each pass, the ten repeats would add up to a visible
        // difference.
        const QImage once = image().copy();
        for (int i = 0; i < 10; ++i)
            WinDrawText(hps, -1, "SUS", &rect, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);
        WinReleasePS(hps);
        // Without this check two equal but empty pictures would pass.
        const RECTL box = ink(once, canvas_cy, 0xCCCCCC);
        EXPECT_LT(box.xLeft, box.xRight) << (font ? font : "default font") << ": the text was drawn";
        EXPECT_TRUE(image() == once) << (font ? font : "default font");
    }
}

TEST_F(Painting, TheLampFontFitsItsLabelAndTheDefaultFontIsMeasured)
{
    HPS hps = WinGetPS(canvas);
    FONTMETRICS fm{};
    ASSERT_TRUE(GpiQueryFontMetrics(hps, sizeof fm, &fm));
    EXPECT_STREQ(fm.szFacename, "DejaVu Sans");
    EXPECT_GT(fm.lMaxBaselineExt, 10);
    EXPECT_LE(fm.lMaxCharInc, 2 * fm.lAveCharWidth)
        << "the widest printable character, not the font's widest glyph";
    // DT_QUERYEXTENT draws nothing and writes the text's extent back into the rectangle, so its
    // width is that of a "W".
    RECTL extent{0, 0, 100, 100};
    WinDrawText(hps, -1, "W", &extent, 0, 0, DT_QUERYEXTENT);
    WinReleasePS(hps);
    EXPECT_GE(fm.lMaxCharInc, extent.xRight - extent.xLeft);

    const char helv[] = "8.Helv";
    ASSERT_TRUE(WinSetPresParam(canvas, PP_FONTNAMESIZE, sizeof helv, helv));
    // No loop has run since the call, so the message must have been sent straight to the window
    // procedure, not posted.
    EXPECT_EQ(seen.back(), WM_PRESPARAMCHANGED);
    hps = WinGetPS(canvas);
    FONTMETRICS small{};
    ASSERT_TRUE(GpiQueryFontMetrics(hps, sizeof small, &small));
    EXPECT_LT(small.lMaxBaselineExt, fm.lMaxBaselineExt) << "the space carries the window's font";

    // The label's room in a lamp one and a half lines high with an 8-pixel lamp above it.
    const LONG label_cy = fm.lMaxBaselineExt * 3 / 2 - 9;
    const LONG label_cx = 3 * fm.lMaxCharInc;
    RECTL tight{0, 0, label_cx, label_cy};
    fill(CLR_PALEGRAY);
    WinDrawText(hps, -1, "SUS", &tight, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);
    const QImage clipped = image().copy();
    fill(CLR_PALEGRAY);
    // Same width and same bottom edge as the tight rectangle, only higher, so the bottom-aligned
    // text lands on the same pixels and a difference means the tight one cut it.
    RECTL roomy{0, 0, label_cx, canvas_cy};
    WinDrawText(hps, -1, "SUS", &roomy, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);
    WinReleasePS(hps);
    EXPECT_EQ(clipped, image()) << "the label lost pixels to a rectangle " << label_cx << " x "
                                << label_cy;
    const RECTL box = ink(image(), canvas_cy, 0xCCCCCC);
    EXPECT_LT(box.xLeft, box.xRight) << "the label was drawn";
}

TEST_F(Painting, DrawingThroughGetPsShowsAtOnceAndBeginPaintGivesTheUpdateRectangle)
{
    fill(CLR_RED);
    EXPECT_EQ(pixel(0, 0), 0xFF0000u) << "drawn outside WM_PAINT, no loop in between";
    EXPECT_TRUE(seen.empty());

    // Runs between the window procedure's WinBeginPaint and WinEndPaint but takes its own space,
    // so green at (0, 0), outside the invalidated part, shows that this space is not clipped to
    // the update.
    on_paint = [](HWND hwnd) {
        const HPS hps = WinGetPS(hwnd);
        const RECTL all{0, 0, canvas_cx, canvas_cy};
        WinFillRect(hps, &all, CLR_GREEN);
        WinReleasePS(hps);
    };
    const RECTL part{3, 4, 10, 12};
    ASSERT_TRUE(WinInvalidateRect(canvas, &part, FALSE));
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, canvas, 0, 0));
    EXPECT_EQ(qmsg.msg, WM_PAINT);
    WinDispatchMsg(hab, &qmsg);
    EXPECT_EQ(last_update.xLeft, 3);
    EXPECT_EQ(last_update.yBottom, 4);
    EXPECT_EQ(last_update.xRight, 10);
    EXPECT_EQ(last_update.yTop, 12);
    EXPECT_EQ(pixel(0, 0), 0x00FF00u) << "a space of WinGetPS draws everywhere";

    // A WM_PAINT the program sends itself paints the whole window.
    WinSendMsg(canvas, WM_PAINT, 0, 0);
    // The update region was emptied by the paint before, so this rectangle comes from the sent
    // message, not from an invalidation.
    EXPECT_EQ(last_update.xRight, canvas_cx);
    EXPECT_EQ(last_update.yTop, canvas_cy);

    // A space from WinBeginPaint is clipped to the update region.
    fill(CLR_WHITE);
    // Without the hook, and with WinBeginPaint called directly, the blue fill below is the only
    // drawing.
    on_paint = nullptr;
    ASSERT_TRUE(WinInvalidateRect(canvas, &part, FALSE));
    const HPS hps = WinBeginPaint(canvas, NULLHANDLE, nullptr);
    const RECTL all{0, 0, canvas_cx, canvas_cy};
    WinFillRect(hps, &all, CLR_BLUE);
    WinEndPaint(hps);
    // The lower-left and upper-right pixels of the part are blue; one column further out on either
    // side is still white.
    EXPECT_EQ(pixel(3, 4), 0x0000FFu);
    EXPECT_EQ(pixel(9, 11), 0x0000FFu);
    EXPECT_EQ(pixel(10, 11), 0xFFFFFFu);
    EXPECT_EQ(pixel(2, 4), 0xFFFFFFu);
}

TEST_F(Painting, InvalidatingWithChildrenReachesTheChildUnderTheRectangle)
{
    const RECTL over_canvas{0, 0, 8, 8};  // the canvas sits at (5, 5) in the client
    ASSERT_TRUE(WinInvalidateRect(client, &over_canvas, TRUE));
    // The update region is in Qt's top-down coordinates. The rectangle overlaps the canvas from 5
    // to 8 both ways, 3 x 3 at its lower-left corner, which is row 30 - 3 = 27 from the top.
    EXPECT_EQ(pm::host_of(canvas)->update.boundingRect(), QRect(0, canvas_cy - 3, 3, 3));
    ASSERT_TRUE(WinValidateRect(client, nullptr, TRUE));
    EXPECT_TRUE(pm::host_of(canvas)->update.isEmpty());
    EXPECT_TRUE(pm::host_of(client)->update.isEmpty());
    // The canvas spans 5 to 45 by 5 to 35 in the client, so this rectangle misses it and only the
    // client gets an update.
    const RECTL elsewhere{100, 100, 120, 120};
    ASSERT_TRUE(WinInvalidateRect(client, &elsewhere, TRUE));
    EXPECT_TRUE(pm::host_of(canvas)->update.isEmpty());
    ASSERT_TRUE(WinInvalidateRect(client, &over_canvas, FALSE));
    EXPECT_TRUE(pm::host_of(canvas)->update.isEmpty()) << "without children, the client only";
}

TEST_F(Painting, TheLoopTakesPostedMessagesThenInputThenPaintsThenTimers)
{
    ASSERT_EQ(WinStartTimer(hab, canvas, 1, 1), 1u);
    // If one of the expected messages never came, WinGetMsg would block for good. This timer ends
    // the wait after ten seconds, and the order check then fails.
    ASSERT_EQ(WinStartTimer(hab, canvas, ID_WATCHDOG, 10000), ID_WATCHDOG);
    // Let the timer fall due while the queue is not looked at.
    QMSG qmsg;
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, canvas, WM_TIMER, WM_TIMER));
    ASSERT_EQ(LONGFROMMP(qmsg.mp1), 1u);
    ASSERT_TRUE(WinGetMsg(hab, &qmsg, canvas, WM_TIMER, WM_TIMER)) << "it falls due again";
    // Work is set up in the reverse of the expected order: timer, paint, pointer, post. A loop
    // that simply served the oldest first would fail.
    ASSERT_TRUE(WinInvalidateRect(canvas, nullptr, FALSE));
    // The pointer moves over the canvas (the event as the platform delivers it, without a
    // loop of Qt's own running it), and then a message is posted.
    QWidget* widget = pm::widget_of(canvas);
    QMouseEvent move(QEvent::MouseMove, QPointF(3, 4), widget->mapToGlobal(QPointF(3, 4)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
    ASSERT_TRUE(WinPostMsg(canvas, UM_PING, 0, 0));
    // More than the timer's period passes, so it is due when the loop first looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<ULONG> order;
    while (order.size() < 4 && WinGetMsg(hab, &qmsg, canvas, 0, 0)) {
        order.push_back(qmsg.msg);
        // Dispatching matters for the paint: it empties the update region. Left undispatched,
        // WM_PAINT would come again in place of the timer.
        WinDispatchMsg(hab, &qmsg);
        if (qmsg.msg == WM_TIMER && LONGFROMMP(qmsg.mp1) == ID_WATCHDOG)
            break;
    }
    // Stopped before the comparison, so neither timer is still running when the window goes away.
    WinStopTimer(hab, canvas, 1);
    WinStopTimer(hab, canvas, ID_WATCHDOG);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(order, (std::vector<ULONG>{UM_PING, WM_MOUSEMOVE, WM_PAINT, WM_TIMER}));
}

TEST_F(Painting, TheFirstSizeIsFollowedByAPaintOfTheWholeClient)
{
    ULONG fcf = FCF_TITLEBAR;
    HWND other_client = NULLHANDLE;
    const HWND other = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, CANVAS, "", 0, 0, 2, &other_client);
    ASSERT_NE(other, NULLHANDLE);
    seen.clear();
    ASSERT_TRUE(WinSetWindowPos(other, HWND_TOP, 0, 0, 120, 90, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    // Read before the loop runs, so WM_SIZE was sent from inside WinSetWindowPos.
    ASSERT_EQ(seen.front(), WM_SIZE);
    QMSG qmsg;
    // The activated frame's client hears of the keyboard focus first.
    do
        ASSERT_TRUE(WinGetMsg(hab, &qmsg, other_client, 0, 0));
    while (qmsg.msg == WM_SETFOCUS);
    EXPECT_EQ(qmsg.msg, WM_PAINT);
    // Needed before last_update is read: the window procedure fills it in while handling the
    // paint.
    WinDispatchMsg(hab, &qmsg);
    RECTL client_rect;
    WinQueryWindowRect(other_client, &client_rect);
    // A window rectangle starts at (0, 0), so its right and top are the client's width and height.
    EXPECT_EQ(last_update.xRight - last_update.xLeft, client_rect.xRight);
    EXPECT_EQ(last_update.yTop - last_update.yBottom, client_rect.yTop);
    // This second frame is not the fixture's, so TearDown would not destroy it.
    WinDestroyWindow(other);
}

}  // namespace
