// Every way the program asks for help, on its own window, help table and compiled library:
// the Help menu's four commands, the keys help query, the dialogs' Help buttons, and F1 on a
// menu item and on a dialog control.
#include "program_window.h"

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help_library.h"
#include "platform/pm/menus.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using program_window::ProgramWindow;

// The tests share the help instance, frame, client and profile handles that ProgramWindow
// provides. This class adds only a way to run a menu command as if it had been chosen.
class Help : public ProgramWindow {
protected:
    // Sent, not posted, so the command has run by the time this returns. For a command that opens
    // a modal dialog, that means after the dialog is dismissed.
    void command(USHORT id) { WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0); }
};

TEST_F(Help, EveryPanelOfTheTablesIsInTheLibrary)
{
    // The menu items' panels (item id - 800) and the two dialogs'.
    for (int id : {1200, 1201, 1202, 1203, 1204, 1210, 1211, 1212, 1221, 1222, 1223, 1224, 1340,
                   1341, 1342, 1343, 1344, 1345, 1346, 1347, 1500, 1501}) {
        // Each panel is asked for by its number, so this checks the library's contents apart from
        // any menu or dialog that leads there.
        WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(id), 0);
        EXPECT_TRUE(shows_panel(id));
        EXPECT_EQ(shown().find("no help panel"), std::string::npos) << id;
    }
    EXPECT_EQ(help_window()->windowTitle(), "Tarnelio Help");
}

// An index term's words, without case or articles: "The Filters dialog", "filters dialog"
// and "Dialog, filters" are one entry to a reader.
std::multiset<std::string> index_words(const std::string& term)
{
    // A multiset ignores the order of the words but keeps repeats, so "Dialog, filters" and
    // "filters dialog" both give {dialog, filters}.
    std::multiset<std::string> words;
    std::string word;
    // One pass beyond the end supplies a blank, which ends the last word; without it "filters
    // dialog" would lose "dialog".
    for (size_t i = 0; i <= term.size(); ++i) {
        const char c = i < term.size() ? term[i] : ' ';
        // The cast matters because std::isalnum is undefined for a negative char other than EOF.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            continue;
        }
        // Separators in a row leave an empty word: in "Dialog, filters" the comma stores "dialog"
        // and the blank after it finds nothing to store.
        if (!word.empty() && word != "the" && word != "a" && word != "an")
            words.insert(word);
        word.clear();
    }
    return words;
}

// Reads the compiled library directly, so it needs no window and no fixture.
TEST(HelpLibrary, TheIndexListsEachTopicOnce)
{
    pm::help_library library;
    std::string error;
    ASSERT_TRUE(pm::read_help_library(TARNELIO_BINARY_DIR "/tarnelio.hlp", library, error)) << error;
    // Keeps the loop below from passing on an empty or nearly empty index.
    ASSERT_GT(library.index.size(), 14u);
    std::map<std::multiset<std::string>, std::string> seen;
    for (const pm::help_index_entry& e : library.index) {
        EXPECT_NE(library.find(e.panel), nullptr) << e.term << " leads to panel " << e.panel;
        // emplace leaves an existing entry alone and returns its position, so on a repeat
        // at->second is the earlier term, and the message can name both.
        const auto [at, added] = seen.emplace(index_words(e.term), e.term);
        EXPECT_TRUE(added) << "\"" << e.term << "\" repeats \"" << at->second << "\"";
    }
}

TEST_F(Help, ThePanelsSayWhatTheProgramDoes)
{
    // A row passes when its panel holds every phrase in says and none in never. The phrases are
    // matched exactly, so rewording a panel means changing its row too.
    struct row {
        const char* name;
        int panel;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const row rows[] = {
        {"system exclusive data is sent unless filtered", 1501,
         {"System Exclusive: the system exclusive messages in the file", "which Tarnelio otherwise sends"},
         {"never sends"}},
        {"the file dialog's button reads Open", 1201, {"press Open"}, {"press OK"}},
        {"what to do without audio", 1230,
         {"TARNELIO_MIDI_OUT=null", "TARNELIO_MIDI_OUT=wav:", "TARNELIO_MIDI_OUT=jack"}, {}},
        {"the velocity's number", 1500, {"the number above it shows the velocity"}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(r.panel), 0);
        // An assertion, because the phrase checks would otherwise read another panel's text.
        ASSERT_TRUE(shows_panel(r.panel));
        const std::string text = shown();
        for (const std::string& s : r.says)
            EXPECT_NE(text.find(s), std::string::npos) << s;
        for (const std::string& s : r.never)
            EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
}

TEST_F(Help, TheHelpWindowOpensAtTheSizeItWasLeftAt)
{
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(1221), 0);
    QWidget* w = help_window();
    ASSERT_NE(w, nullptr);
    const QSize first = w->size();
    // Derived from the first size so that it is sure to differ from it: a window first shown at
    // 600 x 400 would become 550 x 340. A help window that merely opened at its usual size again
    // would fail.
    const QSize chosen(first.width() - 50, first.height() - 60);
    w->resize(chosen);

    // The next run: the profile read again from its file, the help made as startup makes it.
    WinDestroyHelpInstance(hwndHelp);
    // Closing and reopening the profile makes the size come back from the file, not from an open
    // handle.
    PrfCloseProfile(hini);
    hini = PrfOpenProfile(hab, path.c_str());
    ASSERT_NE(CreateHelp(TARNELIO_BINARY_DIR "/tarnelio.hlp"), NULLHANDLE);
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(1221), 0);
    // The window is asked for again, since w came from the help instance destroyed above.
    ASSERT_NE(help_window(), nullptr);
    EXPECT_EQ(help_window()->size(), chosen) << "first shown at " << first.width() << " x " << first.height();
    // The profile entry is two 32-bit integers, width then height. length goes in as the buffer's
    // size in bytes.
    int32_t stored[2] = {};
    ULONG length = sizeof stored;
    ASSERT_TRUE(PrfQueryProfileData(hini, PROFILE_APP, KEY_HELP_WINDOW, stored, &length));
    EXPECT_EQ(stored[0], chosen.width());
    EXPECT_EQ(stored[1], chosen.height());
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
        // Without this, a panel left open by the row before could satisfy the check.
        hide_help();
        command(r.command);
        if (r.panel)
            EXPECT_TRUE(shows_panel(r.panel));
        else
            EXPECT_TRUE(index_shown());
    }
    // The window's own answer is checked as well, since Keys Help takes its panel number from this
    // reply and not from the command.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(WinSendMsg(hwndClient, HM_QUERY_KEYS_HELP, 0, 0)), 1223u);

    // The index leads to the panels: every entry opens a panel of the library.
    command(IDM_HELP_INDEX);
    auto* index = help_window()->findChild<QListWidget*>("index");
    ASSERT_GT(index->count(), 10) << "the index lists the commands, dialogs and topics";
    for (int i = 0; i < index->count(); ++i) {
        // The click below replaces the index with a panel, so the index is brought back for every
        // entry.
        command(IDM_HELP_INDEX);
        // An entry scrolled out of view has a rectangle outside the viewport, and the click would
        // miss it.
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
        // Set up before the command is sent, because command() does not return until this step has
        // had the dialog dismissed.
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
                // Checked before the dismissal below, which closes the dialog in any case.
                EXPECT_TRUE(modal->isVisible()) << "Help leaves the dialog open";
                poll->stop();
                // The timer is still delivering its own signal here, so it is deleted later from
                // the event loop and not at once.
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
    // Positions count separators as actions: in the first menu Open is 0, the separator 1 and Play
    // 2. Adding or moving an item shifts the rows after it.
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
        {2, 0, 1341},  // Faster, in Practice
        {2, 4, 1344},  // Transpose Up (after the separator)
        {3, 2, 1223},  // Keys Help
        {3, 3, 1224},  // Help Index
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.panel);
        hide_help();
        QMenu* menu = bar->actions().value(r.submenu)->menu();
        ASSERT_NE(menu, nullptr);
        // popup() returns at once, where exec() would block, so the test can go on to select an
        // item and press F1.
        menu->popup(QPoint(0, 0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
        QAction* item = menu->actions().value(r.item);
        ASSERT_TRUE(item->isEnabled());
        // Selects the item without triggering it, so F1 asks about the command and does not run
        // it.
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
    // Two rows name controls without an entry of their own, which must fall back to the panel of
    // the whole dialog.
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
            // A control may be built of several widgets, with the focus on an inner one, so a
            // focused descendant counts too.
            EXPECT_TRUE(QTest::qWaitFor([control] {
                QWidget* focus = QApplication::focusWidget();
                return focus != nullptr && (focus == control || control->isAncestorOf(focus));
            }, 5000));
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : control, Qt::Key_F1);
            // Read straight after the key, inside the step; the Help button's test has to wait
            // because its command is posted.
            ok = shows_panel(r.panel);
            // Ends the modal loop, which lets command() below return and ok be checked.
            WinDismissDlg(dlg, DID_CANCEL);
        });
        command(r.command);
        EXPECT_TRUE(ok);
    }
}

}  // namespace
