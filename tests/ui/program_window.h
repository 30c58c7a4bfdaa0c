#pragma once
// The program's own window as startup makes it: the output path (the tests' sink on the
// virtual clock), a fresh profile, the help instance with the built tarnelio.hlp, the frame
// of class "Tarnelio" with MainWndProc, its menu, shortcuts and help table.
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/help.h"
#include "platform/pm/host.h"
#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "resources/resource_ids.h"
#include "tests/pm/modal_driver.h"
#include "ui/app.h"
#include "ui/message_box_warn.h"
#include "ui/placement.h"
#include "ui/settings.h"
#include "ui/startup.h"
#include "ui/keyboard_view.h"
#include "ui/led.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace program_window {

// Panel number -> title, read from the help source the library is compiled from.
inline std::map<int, std::string> panel_titles()
{
    std::map<int, std::string> titles;
    std::ifstream in(TARNELIO_SOURCE_DIR "/resources/tarnelio.help");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("= ", 0) != 0)
            continue;
        const size_t space = line.find(' ', 2);
        titles[std::stoi(line.substr(2, space - 2))] = line.substr(space + 1);
    }
    return titles;
}

class ProgramWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_TRUE(OutputOpen());
        OutputStart();
        RegisterMainClass(MainWndProc);
    }
    static void TearDownTestSuite()
    {
        OutputClose();
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
    void SetUp() override
    {
        path = std::string(std::getenv("TEST_TMPDIR")) + "/program.ini";
        std::remove(path.c_str());
        hini = PrfOpenProfile(hab, path.c_str());
        keyVelocity = 127;
        filterFlags.store(0);

        ULONG helpReturn = 0;
        ASSERT_NE(CreateHelp(TARNELIO_BINARY_DIR "/tarnelio.hlp", &helpReturn), NULLHANDLE);
        ASSERT_EQ(helpReturn, 0u) << "the help library and table are there";
        ASSERT_NE(CreateMainFrame(), NULLHANDLE);
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 200, 800, 220, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        WinAssociateHelpInstance(hwndHelp, hwndFrame);
        ASSERT_TRUE(QTest::qWaitForWindowActive(pm::widget_of(hwndFrame)));
    }
    void TearDown() override
    {
        // A run still going ends as Stop ends it.
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_STOP), 0);
        WinDestroyWindow(hwndFrame);
        ReleaseKeyImages();
        hwndFrame = hwndClient = NULLHANDLE;
        WinDestroyHelpInstance(hwndHelp);
        hwndHelp = NULLHANDLE;
        if (midiFile != nullptr)
            std::fclose(midiFile);
        midiFile = nullptr;
        PrfCloseProfile(hini);
        hini = NULLHANDLE;
    }

    // The help window of the program, when it is shown.
    static QWidget* help_window()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "help" && w->windowTitle() == "Tarnelio Help" && w->isVisible())
                return w;
        return nullptr;
    }
    // The panel text shown now; "" when no panel is shown.
    static std::string shown()
    {
        QWidget* w = help_window();
        if (!w)
            return "";
        auto* panel = w->findChild<QTextBrowser*>("panel");
        if (w->findChild<QStackedWidget*>()->currentWidget() != panel)
            return "";
        return panel->toPlainText().toStdString();
    }
    static bool index_shown()
    {
        QWidget* w = help_window();
        return w && w->findChild<QStackedWidget*>()->currentWidget() == w->findChild<QListWidget*>("index");
    }
    static void hide_help()
    {
        if (QWidget* w = help_window())
            w->hide();
    }
    // Does the panel shown begin with panel id's title?
    static ::testing::AssertionResult shows_panel(int id)
    {
        static const std::map<int, std::string> titles = panel_titles();
        const auto title = titles.find(id);
        if (title == titles.end())
            return ::testing::AssertionFailure() << "the help source has no panel " << id;
        const std::string text = shown();
        if (text.rfind(title->second, 0) != 0)
            return ::testing::AssertionFailure() << "panel " << id << " (" << title->second << ") is not shown: \""
                                                 << text.substr(0, 80) << "\"";
        return ::testing::AssertionSuccess();
    }

    static inline HAB hab = NULLHANDLE;
    static inline HMQ hmq = NULLHANDLE;
    std::string path;
};

}  // namespace program_window
