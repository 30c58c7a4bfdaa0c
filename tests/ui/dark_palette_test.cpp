// The window in the desktop's dark colours: the strip's background and its labels follow the
// application's palette (repainted when it changes while the window is up), the piano stays
// black and white.
#include "program_window.h"

#include "platform/pm/desktop_palette.h"

#include <QColor>
#include <QImage>

namespace {

using namespace program_window;

class DarkPalette : public ProgramWindow {
protected:
    void TearDown() override
    {
        QApplication::setPalette(light);
        ProgramWindow::TearDown();
    }
    static QImage Client() { return *pm::backing_image(hwndClient); }
    // Lightness (0..255) of a pixel in Qt's top-left coordinates of the client.
    static int Lightness(int x, int y) { return QColor(Client().pixel(x, y)).lightness(); }
    // The lightest pixel of the "Ch:" label, drawn right-aligned in the strip's first cells.
    static int LabelLightness()
    {
        const QImage image = Client();
        // The label's cell, y0 = the strip's bottom (1.5 charHeight below the top) and a
        // charHeight tall, in Qt's top-left coordinates.
        const int top = static_cast<int>(1.5 * charHeight) - charHeight;
        int lightest = 0;
        for (int y = std::max(0, top); y < top + charHeight; ++y)
            for (int x = 2; x < 3 * charWidth + 2; ++x)
                lightest = std::max(lightest, QColor(image.pixel(x, y)).lightness());
        return lightest;
    }
    // A pixel of the strip's background, left of the label, and of a white key's face near
    // its bottom (the first white key, below the black keys).
    static int StripBackground() { return Lightness(1, 1); }
    static QRgb WhiteKey()
    {
        return Client().pixel(static_cast<int>(keyUnit / 2), Client().height() - 4) & 0xFFFFFF;
    }
    // The first black pixel a little below the top of the keys: a black key's; -1 for none.
    static int BlackKeyX()
    {
        const QImage image = Client();
        const int y = clientHeight - KeyboardHeight() + 4;
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == 0)
                return x;
        return -1;
    }
    static QRgb AtBlackKey(int x) { return Client().pixel(x, clientHeight - KeyboardHeight() + 4) & 0xFFFFFF; }

    const QPalette light = QApplication::palette();
};

TEST_F(DarkPalette, StripFollowsThePaletteAndThePianoStaysBlackAndWhite)
{
    ASSERT_TRUE(QTest::qWaitFor([] { return BlackKeyX() >= 0; }, 5000)) << "the window is painted";
    const int black = BlackKeyX();
    EXPECT_GT(StripBackground(), 150) << "the light default, to see the change";
    EXPECT_EQ(WhiteKey(), 0xFFFFFFu);

    QApplication::setPalette(pm::dark_palette());
    EXPECT_TRUE(QTest::qWaitFor([] { return StripBackground() < 80; }, 5000))
        << "the strip is repainted dark: " << StripBackground();
    EXPECT_GT(LabelLightness(), 180) << "the label's text is light";
    EXPECT_EQ(WhiteKey(), 0xFFFFFFu) << "a white key stays white";
    EXPECT_EQ(AtBlackKey(black), 0x000000u) << "a black key stays black";

    QApplication::setPalette(light);
    EXPECT_TRUE(QTest::qWaitFor([] { return StripBackground() > 150; }, 5000)) << "and back";
}

TEST(DesktopPalette, GtkThemeAsksForDarkByItsVariant)
{
    struct Case {
        const char* name;
        const char* value;
        bool dark;
    };
    const Case rows[] = {
        {"unset", nullptr, false},     {"empty", "", false},
        {"Adwaita", "Adwaita", false}, {"Adwaita:dark", "Adwaita:dark", true},
        {"upper case", "Adwaita:Dark", true}, {"dark in the name only", "Adwaita-dark", false},
        {"light variant", "Adwaita:light", false},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pm::gtk_theme_is_dark(row.value), row.dark);
    }
}

}  // namespace
