// Every way the program asks for help, on its own window, help table and compiled library:
// the Help menu's four commands, the keys help query, the dialogs' Help buttons, and F1 on a
// menu item and on a dialog control.
#include "program_window.h"

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/menus.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <vector>

namespace {

using program_window::ProgramWindow;

class Help : public ProgramWindow {
protected:
    void command(USHORT id) { WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0); }
};

TEST_F(Help, EveryPanelOfTheTablesIsInTheLibrary)
{
    // The menu items' panels (item id - 800) and the two dialogs'.
    for (int id : {1200, 1201, 1202, 1203, 1204, 1210, 1211, 1212, 1221, 1222, 1223, 1224, 1500, 1501}) {
        WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(id), 0);
        EXPECT_TRUE(shows_panel(id));
        EXPECT_EQ(shown().find("no help panel"), std::string::npos) << id;
    }
    EXPECT_EQ(help_window()->windowTitle(), "Tarnelio Help");
}

TEST_F(Help, TheHelpMenusCommandsShowTheirPanels)
{
    struct row {
        const char* name;
        USHORT command;
        int panel;  // 0: the index
    };
    const row rows[] = {
        {"Welcome is the main window's extended help", IDM_WELCOME, 1221},
        {"Help for Help", IDM_HELP_FOR_HELP, 1222},
        {"Keys Help asks the window, which answers 1223", IDM_KEYS_HELP, 1223},
        {"Help Index", IDM_HELP_INDEX, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hide_help();
        command(r.command);
        if (r.panel)
            EXPECT_TRUE(shows_panel(r.panel));
        else
            EXPECT_TRUE(index_shown());
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(WinSendMsg(hwndClient, HM_QUERY_KEYS_HELP, 0, 0)), 1223u);

    // The index leads to the panels: every entry opens a panel of the library.
    command(IDM_HELP_INDEX);
    auto* index = help_window()->findChild<QListWidget*>("index");
    ASSERT_GT(index->count(), 10) << "the index lists the commands, dialogs and topics";
    for (int i = 0; i < index->count(); ++i) {
        command(IDM_HELP_INDEX);
        index->scrollToItem(index->item(i));
        QTest::mouseClick(index->viewport(), Qt::LeftButton, {},
                          index->visualItemRect(index->item(i)).center());
        EXPECT_FALSE(shown().empty()) << index->item(i)->text().toStdString();
        EXPECT_EQ(shown().find("no help panel"), std::string::npos) << index->item(i)->text().toStdString();
    }
}

TEST_F(Help, TheDialogsHelpButtonsShowTheirPanels)
{
    struct row {
        USHORT command;
        ULONG button;
        int panel;
    };
    const row rows[] = {{IDM_VELOCITY, IDC_VELOCITY_HELP, 1500}, {IDM_FILTERS, IDC_FILTERS_HELP, 1501}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.panel);
        hide_help();
        bool shownInDialog = false;
        when_modal([&](QWidget* modal) {
            const HWND dlg = pm::window_of(modal);
            EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
            QTest::mouseClick(pm::widget_of(WinWindowFromID(dlg, r.button)), Qt::LeftButton);
            // The button's command is posted to the dialog, whose loop runs once this step
            // returns: wait there for the panel, then close the dialog.
            auto* poll = new QTimer;
            int polls = 0;
            QObject::connect(poll, &QTimer::timeout, poll, [&, poll, dlg, modal] {
                shownInDialog = shows_panel(r.panel);
                if (!shownInDialog && ++polls < 1000)
                    return;
                EXPECT_TRUE(modal->isVisible()) << "Help leaves the dialog open";
                poll->stop();
                poll->deleteLater();
                WinDismissDlg(dlg, DID_CANCEL);
            });
            poll->start(5);
        });
        command(r.command);
        EXPECT_TRUE(shownInDialog);
    }
}

TEST_F(Help, F1OnAMenuItemShowsItsPanel)
{
    // With a file open, Play is enabled and can be selected.
    OpenChosenFile(TARNELIO_SOURCE_DIR "/resources/demo/c-major-scale.mid");
    ASSERT_NE(midiFile, nullptr);
    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    struct row {
        int submenu;
        int item;  // index of the action in the submenu
        int panel;
    };
    const row rows[] = {
        {0, 0, 1201},  // Open
        {0, 2, 1202},  // Play (after the separator)
        {1, 0, 1211},  // Velocity
        {1, 1, 1212},  // Filters
        {2, 2, 1223},  // Keys Help
        {2, 3, 1224},  // Help Index
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.panel);
        hide_help();
        QMenu* menu = bar->actions().value(r.submenu)->menu();
        ASSERT_NE(menu, nullptr);
        menu->popup(QPoint(0, 0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
        QAction* item = menu->actions().value(r.item);
        ASSERT_TRUE(item->isEnabled());
        menu->setActiveAction(item);
        QTest::keyClick(menu, Qt::Key_F1);
        EXPECT_TRUE(shows_panel(r.panel));
        menu->hide();
    }
}

TEST_F(Help, F1OnADialogControlFollowsTheDialogsSubtable)
{
    struct row {
        const char* name;
        USHORT command;
        ULONG control;
        int panel;
    };
    const row rows[] = {
        {"velocity slider", IDM_VELOCITY, IDC_VELOCITY_SLIDER, 1500},
        {"velocity OK: no entry, the dialog's panel", IDM_VELOCITY, DID_OK, 1500},
        {"From keyboard", IDM_FILTERS, IDC_FILTER_KEYBOARD_PROGRAM, 1501},
        {"Pressure: no entry, the dialog's panel", IDM_FILTERS, IDC_FILTER_KEY_PRESSURE, 1501},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        hide_help();
        bool ok = false;
        when_modal([&](QWidget* modal) {
            const HWND dlg = pm::window_of(modal);
            EXPECT_TRUE(QTest::qWaitForWindowActive(modal));
            WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, r.control));
            QWidget* control = pm::widget_of(WinWindowFromID(dlg, r.control));
            EXPECT_TRUE(QTest::qWaitFor([control] {
                QWidget* focus = QApplication::focusWidget();
                return focus != nullptr && (focus == control || control->isAncestorOf(focus));
            }, 5000));
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : control, Qt::Key_F1);
            ok = shows_panel(r.panel);
            WinDismissDlg(dlg, DID_CANCEL);
        });
        command(r.command);
        EXPECT_TRUE(ok);
    }
}

}  // namespace
