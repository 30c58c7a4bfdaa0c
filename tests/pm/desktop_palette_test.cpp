// A desktop that prefers dark, said by its GTK theme, with no platform theme to give its
// palette: the program starts in Fusion with the dark palette, and its widgets (a dialog's,
// the help's text) take it.
#include "platform/pm/desktop_palette.h"
#include "platform/pm/pm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QTextBrowser>

#include <cstdlib>

namespace {

TEST(DesktopPalette, DarkGtkThemeStartsTheProgramDark)
{
    setenv("GTK_THEME", "Adwaita:dark", 1);
    unsetenv("QT_QPA_PLATFORMTHEME");
    const HAB hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);

    EXPECT_EQ(QApplication::style()->name(), "fusion");
    const QPalette palette = QApplication::palette();
    EXPECT_LT(palette.color(QPalette::Window).lightness(), 80);
    EXPECT_GT(palette.color(QPalette::WindowText).lightness(), 200);
    EXPECT_LT(palette.color(QPalette::Base).lightness(), 80);
    EXPECT_GT(palette.color(QPalette::Link).lightness(), 150) << "links readable on the dark base";

    QTextBrowser help;
    EXPECT_EQ(help.palette().color(QPalette::Base), palette.color(QPalette::Base));
    EXPECT_EQ(help.palette().color(QPalette::Text), palette.color(QPalette::Text));

    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
}

}  // namespace
