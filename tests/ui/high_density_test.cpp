// The piano on a high-density screen: at a scale factor of 2 the window keeps its
// coordinates, its backing image holds the screen's pixels, and what is drawn there (the
// stretched key images, the strip's text) has edges at those pixels, not blurred and not
// magnified from the window's; the strip's controls still hold their texts.
#include "tests/ui/keyboard_window.h"

#include "platform/pm/controls.h"
#include "resources/resource_ids.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QWidget>

#include <cstdlib>
#include <set>

namespace {

using keyboard_window::KeyboardWindow;

LONG Trunc(double value) { return static_cast<LONG>(value); }

constexpr LONG CLIENT_CX = 700;
constexpr LONG CLIENT_CY = 160;

class HighDensity : public KeyboardWindow {
protected:
    static void SetUpTestSuite()
    {
        // Before the QApplication exists: Qt reads it once.
        setenv("QT_SCALE_FACTOR", "2", 1);
        KeyboardWindow::SetUpTestSuite();
    }

    // What the window shows on the screen, in the screen's pixels.
    void paint()
    {
        KeyboardWindow::paint();
        shown = pm::widget_of(client)->grab().toImage();
    }
    const QImage& image() const { return shown; }
    // The device pixel at (x, y) counted from the image's top-left corner.
    QRgb device(int x, int y) const { return shown.pixel(x, y) & 0xFFFFFF; }

    // Columns x (even) whose two device pixels differ on row y: an edge inside one of the
    // window's pixels, which a magnified picture never has.
    int edges_inside_pixels(int y, int from_x, int to_x) const
    {
        int inside = 0;
        for (int x = from_x - from_x % 2; x + 1 < to_x; x += 2)
            if (device(x, y) != device(x + 1, y))
                ++inside;
        return inside;
    }

    QImage shown;
};

TEST_F(HighDensity, TheBackingImageHasTheScreensPixelsForTheWindowsSize)
{
    size_client(CLIENT_CX, CLIENT_CY);
    paint();
    RECTL rect{};
    WinQueryWindowRect(client, &rect);
    EXPECT_EQ(rect.xRight, CLIENT_CX) << "the window's coordinates stay the logical ones";
    EXPECT_EQ(rect.yTop, CLIENT_CY);
    for (const QImage* picture : {pm::backing_image(client), const_cast<const QImage*>(&shown)}) {
        EXPECT_DOUBLE_EQ(picture->devicePixelRatio(), 2.0);
        EXPECT_EQ(picture->width(), 2 * CLIENT_CX);
        EXPECT_EQ(picture->height(), 2 * CLIENT_CY);
    }
    // The key images keep the size asked for, in the window's pixels.
    BITMAPINFOHEADER info{};
    ASSERT_TRUE(GpiQueryBitmapParameters(keyImages[IDB_KEY_BLACK - IDB_KEY_NARROW_RIGHT], &info));
    EXPECT_EQ(info.cx, static_cast<LONG>(BLACK_KEY_WIDTH * keyUnit));
}

TEST_F(HighDensity, KeyEdgesAreSharpAtTheScreensPixels)
{
    size_client(CLIENT_CX, CLIENT_CY);
    paint();
    // A row through the white keys only, below the black ones.
    const int y = image().height() - 1 - 2 * (KeyboardHeight() / 4);
    std::set<QRgb> colours;
    for (int x = 0; x < image().width(); ++x)
        colours.insert(device(x, y));
    // Nearest-neighbour pixels of the key images: their own few colours, no blend between.
    EXPECT_LE(colours.size(), 4u) << "a filtered stretch blends the outline into the face";
    EXPECT_GT(edges_inside_pixels(y, 0, image().width()), 10)
        << "the keys were stretched at the window's pixels and magnified";
}

TEST_F(HighDensity, StripTextIsDrawnAtTheScreensPixels)
{
    size_client(CLIENT_CX, CLIENT_CY);
    paint();
    // "Ch:" lies at the left of the strip, one character high.
    const int top = 2 * (CLIENT_CY - (clientHeight - Trunc(1.5 * charHeight) + charHeight));
    int inside = 0;
    for (int y = top; y < top + 2 * charHeight; ++y)
        inside += edges_inside_pixels(y, 0, 2 * 3 * charWidth + 4);
    EXPECT_GT(inside, 4) << "the label's glyphs were drawn at the window's pixels and magnified";
}

// The controls of the strip are the sizes the layout gives them: at a scale factor the
// widest text each must show still fits inside it.
TEST_F(HighDensity, TheStripsControlsHoldTheirTexts)
{
    size_client(CLIENT_CX, CLIENT_CY);
    paint();
    struct spin_case {
        HWND spin;
        const char* widest;
    };
    for (const spin_case& c : {spin_case{hwndChannelSpin, "16"}, spin_case{hwndProgramSpin, "128"}}) {
        auto* spin = qobject_cast<QSpinBox*>(pm::widget_of(c.spin));
        ASSERT_NE(spin, nullptr);
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.rect = spin->rect();
        option.buttonSymbols = spin->buttonSymbols();
        const QRect field = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, spin);
        const int text = QFontMetrics(spin->font()).horizontalAdvance(QString::fromLatin1(c.widest));
        EXPECT_GE(field.width(), text) << c.widest << " is cut in its spin button";
        EXPECT_GE(field.height(), QFontMetrics(spin->font()).height() - 2) << c.widest;
    }
    for (HWND lamp : {hwndSustainLamp, hwndPlayLamp}) {
        char label[8] = {};
        WinQueryWindowText(lamp, sizeof label, label);
        const HPS hps = WinGetPS(lamp);
        RECTL extent{0, 0, 1000, 1000};
        WinDrawText(hps, -1, label, &extent, 0, 0, DT_QUERYEXTENT | DT_CENTER | DT_BOTTOM);
        WinReleasePS(hps);
        RECTL rect{};
        WinQueryWindowRect(lamp, &rect);
        EXPECT_LE(extent.xRight - extent.xLeft, rect.xRight) << label << " is wider than its lamp";
    }
}

// A window moved to a screen of another density: its image is made again at that screen's
// pixels, and the window painted into it.
TEST_F(HighDensity, AnotherDensityRenewsTheImage)
{
    size_client(CLIENT_CX, CLIENT_CY);
    paint();
    QWidget* widget = pm::widget_of(client);
    QScreen* screen = QGuiApplication::primaryScreen();
    QHighDpiScaling::setScreenFactor(screen, 1.5);
    ASSERT_DOUBLE_EQ(widget->devicePixelRatioF(), 3.0);
    widget->grab();  // a paint of the widget, as the screen change brings
    const QImage* backing = pm::backing_image(client);
    EXPECT_DOUBLE_EQ(backing->devicePixelRatio(), 3.0);
    EXPECT_EQ(backing->width(), 3 * CLIENT_CX);
    EXPECT_EQ(backing->height(), 3 * CLIENT_CY);
    // The window is asked to paint it all again, and its text is at the new pixels.
    EXPECT_FALSE(pm::host_of(client)->update.isEmpty());
    WinSendMsg(client, WM_PAINT, 0, 0);
    shown = widget->grab().toImage();
    EXPECT_EQ(shown.width(), 3 * CLIENT_CX);
    QHighDpiScaling::setScreenFactor(screen, 1.0);
    EXPECT_DOUBLE_EQ(widget->devicePixelRatioF(), 2.0);
}

}  // namespace
