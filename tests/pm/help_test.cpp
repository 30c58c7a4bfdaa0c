/*
 * Drives the help manager the way a program and its user do: requests go in as HM_ messages, F1
 * keys and clicks, and the result is read back from the Qt widgets of the help window. The usual
 * path is to fill a HELPINIT, create an instance, associate it with a window, send a request and
 * search the panel's text. The window procedures record the HM_ messages that come back to the
 * application in a shared list, which shows when the help manager asked or told it something. The
 * application object, anchor and queue serve the whole suite, while the frame and the help
 * instance belong to one test. The help compiler is tested apart from this, as a separate process.
 */
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "platform/pm/help_manager.h"
#include "platform/pm/host.h"
#include "platform/pm/profile.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG ID_FRAME = 1;
constexpr ULONG ID_DIALOG = 1400;
// The panel the application names when asked for its keys help; the tests recognise it by the text
// "The keys panel."
constexpr USHORT KEYS_PANEL = 1223;

// The parameters are kept with the message because the tests unpack from them which kind of help
// was asked for and for which window and item.
struct received {
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
};

// Filled by both AppWndProc and HelpDialogProc. Tests that compare the whole list after several
// requests clear it before each one.
std::vector<received> seen;
// What AppWndProc answers when an item has no help entry: 0 lets extended help follow, TRUE says
// the window has dealt with it.
MRESULT subitem_answer = 0;

// Plays the application's window: answers the keys help query as a main window does.
MRESULT AppWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Recording happens before the switch, so messages that are answered here and those that go on
    // to the default procedure, such as HM_EXT_HELP_UNDEFINED, are both seen.
    if (msg >= HM_DISPLAY_HELP && msg <= HM_QUERY_KEYS_HELP)
        seen.push_back({msg, mp1, mp2});
    switch (msg) {
    case HM_QUERY_KEYS_HELP:
        return KEYS_PANEL;
    case HM_HELPSUBITEM_NOT_FOUND:
        return subitem_answer;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

class Help : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QApplication keeps referring to argc and argv for as long as it lives, so they are
        // static and outlast this function.
        static int argc = 1;
        static char name[] = "pm_help_test";
        static char* argv[] = {name, nullptr};
        app = new QApplication(argc, argv);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
        WinRegisterClass(hab, "HelpTestApp", AppWndProc, 0, 0);
    }

    // The help windows still open go with the application object.
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        delete app;
    }

    void SetUp() override
    {
        seen.clear();
        subitem_answer = 0;
        // An object window is never shown, which is enough for tests that only send messages.
        // Tests that need focus, a menu or a position create a standard frame of their own.
        // ID_FRAME comes back in the messages as the window's id.
        frame = WinCreateWindow(HWND_OBJECT, "HelpTestApp", "", 0, 0, 0, 0, 0, NULLHANDLE,
                                NULLHANDLE, ID_FRAME, nullptr, nullptr);
        ASSERT_NE(frame, NULLHANDLE);
    }

    void TearDown() override
    {
        // The instance goes before the window it is associated with. A test that destroys the
        // instance itself has to set hwndHelp back to NULLHANDLE, or it would be destroyed twice.
        if (hwndHelp)
            WinDestroyHelpInstance(hwndHelp);
        WinDestroyWindow(frame);
    }

    // A library that cannot be read still yields an instance here; the failure shows in
    // init.ulReturnCode. That is why the record is a member, which tests can read after this
    // returns, and why the handle is expected to be valid even for missing.hlp.
    HWND create(const char* library)
    {
        // The table field holds a number in place of an address: 0xFFFF in the high word and table
        // 1 in the low word. RecordWithAPointerForItsTableIsRefused covers a real address in the
        // same field.
        init = HELPINIT{44, 0, nullptr,
                        reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | 1)), 0, 0,
                        0, 0, "Test Help", 0, library};
        hwndHelp = WinCreateHelpInstance(hab, &init);
        EXPECT_NE(hwndHelp, NULLHANDLE);
        EXPECT_TRUE(WinAssociateHelpInstance(hwndHelp, frame));
        return hwndHelp;
    }

public:
    // These two are public because HelpDialogProc, a free function, has to look at the help window
    // while the dialog is still running.
    static QWidget* visible_help_window() { return help_window(); }
    static std::string shown_text() { return shown(); }

protected:
    static QWidget* help_window()
    {
        // The window is known by object name, title and visibility, so a hidden one counts as
        // none. Two instances with the same title could not be told apart, which is why tests
        // destroy one before they create the next.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "help" && w->windowTitle() == "Test Help" && w->isVisible())
                return w;
        return nullptr;
    }

    // The text the help window shows now ("" when it is not shown or shows the index).
    static std::string shown()
    {
        QWidget* w = help_window();
        if (!w)
            return "";
        auto* pages = w->findChild<QStackedWidget*>();
        auto* panel = w->findChild<QTextBrowser*>("panel");
        // Panel and index are pages of one stack, and the panel keeps its text while the index is
        // in front. Without this check, old text would pass for what is shown.
        if (pages->currentWidget() != panel)
            return "";
        return panel->toPlainText().toStdString();
    }

    static bool shows(const std::string& text) { return shown().find(text) != std::string::npos; }

    static inline QApplication* app = nullptr;
    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    HWND frame = NULLHANDLE;
    HWND hwndHelp = NULLHANDLE;
    HELPINIT init{};
};

TEST_F(Help, EachRequestShowsItsPanel)
{
    create("help_test.hlp");
    EXPECT_EQ(init.ulReturnCode, 0u);
    EXPECT_EQ(help_window(), nullptr) << "nothing shows before a request";

    struct row {
        const char* name;
        ULONG msg;
        MPARAM mp1;
        std::string text;
    };
    // The rows share one window, so each request has to replace the text of the row before it.
    const row rows[] = {
        {"help for help", HM_DISPLAY_HELP, 0, "How to use help"},
        {"extended help of the frame", HM_EXT_HELP, 0, "Extended help of the main window."},
        {"keys help asks the window", HM_KEYS_HELP, 0, "The keys panel."},
        {"a panel by number", HM_DISPLAY_HELP, 1202, "Playing starts the song."},
    };
    for (const row& r : rows) {
        WinSendMsg(hwndHelp, r.msg, r.mp1, 0);
        EXPECT_TRUE(shows(r.text)) << r.name << ": " << shown();
    }
    // Of the four requests, only keys help goes back to the application, which alone knows the
    // panel's number.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, HM_QUERY_KEYS_HELP);
    EXPECT_EQ(help_window()->windowTitle(), "Test Help");
}

TEST_F(Help, PanelTextComesFromTheCompiledSource)
{
    create("help_test.hlp");
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1202, 0);
    const std::string text = shown();
    EXPECT_NE(text.find("Play"), std::string::npos) << "the title heads the panel";
    EXPECT_NE(text.find("first point"), std::string::npos);
    EXPECT_NE(text.find("second point"), std::string::npos);

    // Code page 437's 0x84 in the source is an ä on the screen.
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1500, 0);
    EXPECT_TRUE(shows("ä as in Länge")) << shown();

    // The link in panel 1200 leads to panel 1201, and Back returns.
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1200, 0);
    auto* panel = help_window()->findChild<QTextBrowser*>("panel");
    emit panel->anchorClicked(QUrl("panel:1201"));
    EXPECT_TRUE(shows("Opening a file: choose a MIDI file.")) << shown();
    EXPECT_TRUE(shows("The pattern *.mid also shows *.MID files.")) << "escaped stars stay: " << shown();
    // The button is found by its label, where the ampersand marks the shortcut letter.
    QPushButton* back = nullptr;
    for (QPushButton* b : help_window()->findChildren<QPushButton*>())
        if (b->text() == "&Back")
            back = b;
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    // Back goes one step, from 1201 to 1200, and not to panel 1500, which was shown before that.
    EXPECT_TRUE(shows("The file menu body.")) << shown();

    // An unknown number replaces the text with a message that names it, so the earlier panel is
    // not mistaken for the answer.
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 4711, 0);
    EXPECT_TRUE(shows("no help panel 4711")) << shown();
}

TEST_F(Help, IndexListsTitlesAndEntriesAndLeadsToThem)
{
    create("help_test.hlp");
    WinSendMsg(hwndHelp, HM_HELP_INDEX, 0, 0);
    QWidget* w = help_window();
    ASSERT_NE(w, nullptr);
    auto* index = w->findChild<QListWidget*>("index");
    EXPECT_EQ(w->findChild<QStackedWidget*>()->currentWidget(), index);
    std::vector<std::string> terms;
    for (int i = 0; i < index->count(); ++i)
        terms.push_back(index->item(i)->text().toStdString());
    // A term of two panels names each panel.
    const std::vector<std::string> want = {"Files, opening (Open)", "Files, opening (Play)", "Keys", "Open",
                                           "Play", "The File menu", "Using help", "Velocity", "Welcome"};
    EXPECT_EQ(terms, want);
    QListWidgetItem* files = index->item(0);
    // The item's rectangle is in viewport coordinates, so the click is sent to the viewport and
    // not to the list widget.
    QTest::mouseClick(index->viewport(), Qt::LeftButton, {}, index->visualItemRect(files).center());
    EXPECT_TRUE(shows("Opening a file")) << shown();
}

TEST_F(Help, ContextHelpGoesThroughTheSubtables)
{
    create("help_test.hlp");
    // The last argument tells a menu item from a control: with true the window is told HLPM_MENU,
    // with false HLPM_WINDOW, as the next test shows.
    pm::show_context_help(hwndHelp, frame, 2001, true);
    EXPECT_TRUE(shows("Opening a file")) << shown();
    EXPECT_TRUE(seen.empty());

    // An item without an entry: the window is told, and its answer 0 means extended help.
    pm::show_context_help(hwndHelp, frame, 2025, true);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, HM_HELPSUBITEM_NOT_FOUND);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp1), HLPM_MENU);
    // The second parameter packs two ids: the window's in the low half and the item's, here 2025,
    // in the high half.
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp2), ID_FRAME);
    EXPECT_EQ(SHORT2FROMMP(seen[0].mp2), 2025);
    EXPECT_TRUE(shows("Extended help of the main window.")) << shown();

    // A window that answers TRUE has handled it: the panel stays.
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1202, 0);
    // Panel 1202 was brought up first because extended help was already showing; a wrong fall back
    // to it would otherwise go unnoticed.
    subitem_answer = TRUE;
    pm::show_context_help(hwndHelp, frame, 2025, true);
    EXPECT_TRUE(shows("Playing starts the song.")) << shown();
}

TEST_F(Help, DialogsFindTheInstanceOfTheirOwner)
{
    create("help_test.hlp");
    // The dialog is never associated with the instance itself. It has the frame as its owner, and
    // the lookup finds the instance through that.
    const HWND dialog = WinCreateWindow(HWND_OBJECT, "HelpTestApp", "", 0, 0, 0, 0, 0, frame,
                                        NULLHANDLE, ID_DIALOG, nullptr, nullptr);
    const HWND about = WinCreateWindow(HWND_OBJECT, "HelpTestApp", "", 0, 0, 0, 0, 0, frame,
                                       NULLHANDLE, 1403, nullptr, nullptr);
    EXPECT_EQ(pm::help_instance_of(dialog), hwndHelp);
    EXPECT_EQ(pm::help_instance_of(HWND_OBJECT), NULLHANDLE);

    pm::show_context_help(hwndHelp, dialog, 1402, false);
    EXPECT_TRUE(shows("Opening a file")) << shown();

    // The entry has no extended panel: the window hears of it and the panel stays.
    pm::show_context_help(hwndHelp, about, 5000, false);
    // Two messages for one request: first that the item 5000 has no entry, then, as the answer was
    // 0, that there is no extended panel to fall back on.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, HM_HELPSUBITEM_NOT_FOUND);
    EXPECT_EQ(SHORT1FROMMP(seen[0].mp1), HLPM_WINDOW);
    EXPECT_EQ(seen[1].msg, HM_EXT_HELP_UNDEFINED);
    EXPECT_TRUE(shows("Opening a file")) << shown();
    // The owned windows go here, before TearDown destroys their owner.
    WinDestroyWindow(about);
    WinDestroyWindow(dialog);
}

TEST_F(Help, MissingLibraryIsSaidOnceAndShownOnRequest)
{
    ::testing::internal::CaptureStderr();
    create("missing.hlp");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("missing.hlp"), std::string::npos) << err;
    EXPECT_NE(init.ulReturnCode, 0u);

    ::testing::internal::CaptureStderr();
    // A second capture covers just the requests, so the complaint made at creation cannot hide a
    // repeated one.
    WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
    WinSendMsg(hwndHelp, HM_HELP_INDEX, 0, 0);
    const std::string again = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.find("missing.hlp"), std::string::npos) << "said once: " << again;
    // The index was asked for last, and shown() is empty while the index page is in front, so this
    // also proves that the index request led to the message panel.
    EXPECT_TRUE(shows("missing.hlp could not be found or read")) << shown();
}

TEST_F(Help, LibraryThatIsNoHelpLibraryIsSaidAndShown)
{
    const std::string path = ::testing::TempDir() + "/garbage.hlp";
    // The file is readable, well-formed JSON, so it is refused for its content. The stream is a
    // temporary that closes at the end of the statement, which means the file is complete before
    // it is read.
    std::ofstream(path) << "{\"format\": \"something else\"}";
    ::testing::internal::CaptureStderr();
    create(path.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("garbage.hlp is not a help library"), std::string::npos) << err;
    WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 0, 0);
    EXPECT_TRUE(shows("garbage.hlp could not be found or read")) << shown();
}

// Runs the help compiler on a source and answers its exit status and standard error.
std::pair<int, std::string> compile_help(const std::string& source)
{
    const std::string dir = ::testing::TempDir();
    // The file's name matters: the expected messages begin with "bad.help:" and a line number.
    // Each call overwrites the source of the one before.
    std::ofstream(dir + "/bad.help", std::ios::binary) << source;
    // The shell joins standard error to standard output, since popen reads only the latter.
    const std::string cmd = std::string(TARNELIO_PYTHON) + " " TARNELIO_SOURCE_DIR "/tools/help_compiler.py " +
                            dir + "/bad.help " + dir + "/bad.hlp 2>&1";
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        output += buf;
    // The pipe is read to its end before the process is waited for. The value is a wait status and
    // not the bare exit code, so on Linux an exit code of 1 arrives as 256; the caller compares it
    // with 0 only. If popen fails, -1 comes back with empty output, and the message check fails.
    const int status = p ? pclose(p) : -1;
    return {status, output};
}

TEST(HelpCompiler, RefusesBadSourcesNamingTheLine)
{
    struct row {
        const char* name;
        std::string source;
        std::string message;
    };
    const row rows[] = {
        {"text before the first panel", "Hello\n= 1 One\n", "bad.help:1: text before the first panel"},
        {"a second panel 1", "= 1 One\n\n= 1 Again\n", "bad.help:3: a second panel 1"},
        {"a link to nowhere", "= 1 One\nSee [two](2).\n", "bad.help:2: a link to panel 2, which does not exist"},
        {"a panel without title", "= 7\n", "bad.help:1: a panel begins '= NUMBER Title'"},
        {"panel 0", "= 0 Zero\n", "bad.help:1: panel number 0 is not 1 to 65535"},
        {"no panels at all", "# only a comment\n", "no panels"},
        {"an index entry twice", "= 1 One\n: Uno\n: uno\n",
         "bad.help:3: the index entry 'uno' for panel 1 is there already"},
        {"the title as an entry", "= 1 One\n: One\n", "bad.help:2: the index entry 'One' for panel 1"},
    };
    for (const row& r : rows) {
        auto [status, output] = compile_help(r.source);
        EXPECT_NE(status, 0) << r.name;
        EXPECT_NE(output.find(r.message), std::string::npos) << r.name << ": " << output;
    }
}

TEST_F(Help, RecordWithAPointerForItsTableIsRefused)
{
    static int not_a_table;
    HELPINIT bad{44, 0, nullptr, reinterpret_cast<PHELPTABLE>(&not_a_table), 0, 0, 0, 0,
                 "Test Help", 0, "help_test.hlp"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(WinCreateHelpInstance(hab, &bad), NULLHANDLE);
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    // A null record is refused as well. Neither call touches hwndHelp, so TearDown has no instance
    // to destroy.
    EXPECT_EQ(WinCreateHelpInstance(hab, nullptr), NULLHANDLE);
}

TEST_F(Help, F1OnAMenuItemShowsThePanelOfItsSubtableEntry)
{
    ULONG fcf = FCF_TITLEBAR | FCF_MENU;
    HWND client = NULLHANDLE;
    const HWND std_frame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "HelpTestApp", "F1", 0, 0, ID_FRAME, &client);
    ASSERT_NE(std_frame, NULLHANDLE);
    ASSERT_TRUE(WinSetWindowPos(std_frame, HWND_TOP, 0, 300, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    // Not made with create(), which would associate the instance with the fixture's object window;
    // F1 has to find it from std_frame.
    init = HELPINIT{44, 0, nullptr,
                    reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | 1)), 0, 0, 0, 0,
                    "Test Help", 0, "help_test.hlp"};
    hwndHelp = WinCreateHelpInstance(hab, &init);
    ASSERT_TRUE(WinAssociateHelpInstance(hwndHelp, std_frame));

    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(std_frame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    QMenu* file = bar->actions().value(0)->menu();
    // popup() returns at once, unlike exec(), so the test goes on while the menu is open.
    file->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 5000));

    struct row {
        const char* name;
        int item;
        std::string text;
        std::vector<ULONG> told;  // what the client hears
    };
    const row rows[] = {
        {"an item with an entry", 0, "Opening a file", {}},
        {"an item without one gets the extended panel", 1, "Extended help of the main window.",
         {HM_HELPSUBITEM_NOT_FOUND}},
    };
    for (const row& r : rows) {
        seen.clear();
        // Stands for the user moving the highlight onto the item; the key then goes to the open
        // menu, which has to work out the item's id.
        file->setActiveAction(file->actions().value(r.item));
        QTest::keyClick(file, Qt::Key_F1);
        EXPECT_TRUE(shows(r.text)) << r.name << ": " << shown();
        std::vector<ULONG> told;
        for (const received& m : seen)
            told.push_back(m.msg);
        EXPECT_EQ(told, r.told) << r.name;
    }
    file->hide();

    // Keys help asks the frame's client, which answers for the window.
    seen.clear();
    WinSendMsg(hwndHelp, HM_KEYS_HELP, 0, 0);
    EXPECT_TRUE(shows("The keys panel.")) << shown();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, HM_QUERY_KEYS_HELP);
    WinDestroyWindow(std_frame);
}

// The lines of text the help window's panel shows at a time.
int panel_lines(QWidget* w)
{
    // Counts whole lines only: a viewport 500 pixels high with a line spacing of 19 gives 26.
    auto* panel = w->findChild<QTextBrowser*>("panel");
    return panel->viewport()->height() / panel->fontMetrics().lineSpacing();
}

TEST_F(Help, TheWindowReadsAPageAtATimeAndKeepsTheSizeItsUserGivesIt)
{
    ULONG fcf = FCF_TITLEBAR;
    HWND client = NULLHANDLE;
    const HWND std_frame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "HelpTestApp", "Sized", 0, 0, ID_FRAME, &client);
    ASSERT_TRUE(WinSetWindowPos(std_frame, HWND_TOP, 0, 300, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    const std::string ini = ::testing::TempDir() + "/help_size.ini";
    // A file left by an earlier run would bring its saved size along, and the first window has to
    // open without one.
    std::remove(ini.c_str());
    HINI profile = PrfOpenProfile(hab, ini.c_str());
    ASSERT_NE(profile, NULLHANDLE);
    // The layout of the saved data: two 32-bit numbers, width then height, 8 bytes in all.
    struct record {
        int32_t cx, cy;
    };
    // One run of the program: the instance, its size kept in the profile, a panel shown.
    const auto open_help = [&] {
        // The old window has to go first, as help_window() could not tell it from the new one.
        if (hwndHelp)
            WinDestroyHelpInstance(hwndHelp);
        init = HELPINIT{44, 0, nullptr,
                        reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | 1)), 0, 0, 0, 0,
                        "Test Help", 0, "help_test.hlp"};
        hwndHelp = WinCreateHelpInstance(hab, &init);
        // Set up before the first request, because that request is what shows the window and so
        // needs the saved size.
        EXPECT_TRUE(pm::keep_help_window_size(hwndHelp, profile, "Test", "HelpSize"));
        EXPECT_TRUE(WinAssociateHelpInstance(hwndHelp, std_frame));
        WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1202, 0);
        return help_window();
    };

    QWidget* w = open_help();
    ASSERT_NE(w, nullptr);
    const QSize reading = w->size();
    EXPECT_GE(panel_lines(w), 25) << "a help window of " << reading.width() << " x " << reading.height();
    const QRect screen = w->screen()->availableGeometry();
    EXPECT_LE(w->height(), screen.height()) << "within the screen";
    // Too tall for the bands above and below the frame: wholly on the screen all the same.
    EXPECT_TRUE(screen.contains(w->geometry())) << w->geometry().y() << " + " << w->height();

    // The user makes it smaller; the next run opens it at that size, and where that fits
    // beside the frame (the 300 pixels below it), there.
    w->resize(360, 220);
    record kept{};
    // Goes in as the room in the buffer. The size is read while the window is still open, so it
    // has to be stored on the resize and not only when the window closes.
    ULONG length = sizeof kept;
    ASSERT_TRUE(PrfQueryProfileData(profile, "Test", "HelpSize", &kept, &length));
    EXPECT_EQ(kept.cx, 360);
    EXPECT_EQ(kept.cy, 220);
    PrfCloseProfile(profile);
    // Closing and opening the profile again shows that the size outlives the handle. The lambda
    // captures profile by reference and so uses the new one.
    profile = PrfOpenProfile(hab, ini.c_str());
    w = open_help();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), QSize(360, 220));
    EXPECT_FALSE(w->frameGeometry().intersects(pm::widget_of(std_frame)->frameGeometry()))
        << "help at " << w->frameGeometry().y() << ", frame at " << pm::widget_of(std_frame)->frameGeometry().y();

    struct row {
        const char* name;
        std::string bytes;
        bool reading_size;  // else: as large as the screen allows
    };
    // One size below and one above what can be used. The "1234" row is 4 bytes where a record has
    // 8, so it cannot be read as a size at all.
    const record tiny{100, 50}, huge{20000, 20000};
    const row rows[] = {
        {"too small to read in", std::string(reinterpret_cast<const char*>(&tiny), sizeof tiny), true},
        {"a record of another size", "1234", true},
        {"larger than the screen", std::string(reinterpret_cast<const char*>(&huge), sizeof huge), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The window of the run before is still open here, and open_help destroys it. Its end must
        // not write its own size over these bytes, or the row would test the wrong record.
        PrfWriteProfileData(profile, "Test", "HelpSize", r.bytes.data(), static_cast<ULONG>(r.bytes.size()));
        w = open_help();
        ASSERT_NE(w, nullptr);
        if (r.reading_size) {
            EXPECT_EQ(w->size(), reading);
        } else {
            // 20000 is cut to the full width of the screen, while the height stops short of it.
            // The lower bound on the height catches a window that was cut down too far.
            EXPECT_EQ(w->width(), screen.width());
            EXPECT_GT(w->height(), reading.height() / 2);
            EXPECT_LT(w->height(), screen.height()) << "room is left for the title bar";
        }
    }
    // The instance stores its size through the profile, so it goes before the profile is closed.
    // Clearing the handle keeps TearDown from destroying it again.
    WinDestroyHelpInstance(hwndHelp);
    hwndHelp = NULLHANDLE;
    PrfCloseProfile(profile);
    WinDestroyWindow(std_frame);
}

// What the dialog procedure of the next test saw, step by step.
struct dialog_step {
    USHORT control;
    std::string shown;
    std::vector<ULONG> told;
};
std::vector<dialog_step> dialog_steps;
// These carry results out of the dialog procedure, which runs inside WinDlgBox; the test checks
// them once that call has returned.
bool help_usable_in_dialog = false;
bool dialog_active = false;
HWND hwndDialogHelp = NULLHANDLE;
std::string dialog_extended_help;
constexpr ULONG UM_STEP = WM_USER + 7;

bool index_opens_by_click(QWidget* w);

MRESULT HelpDialogProc(HWND dlg, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg >= HM_DISPLAY_HELP && msg <= HM_QUERY_KEYS_HELP)
        seen.push_back({msg, mp1, mp2});
    switch (msg) {
    case WM_INITDLG:
        // Posted and not sent, so that the steps run from the dialog's own message loop, after its
        // initialisation is over.
        WinPostMsg(dlg, UM_STEP, 0, 0);
        return FALSE;
    case UM_STEP: {
        dialog_active = QTest::qWaitForWindowActive(pm::widget_of(dlg));
        // Control 1402 has an entry in the dialog's subtable and 1410 has none, which gives one
        // direct hit and one fall back to extended help.
        for (USHORT control : {USHORT(1402), USHORT(1410)}) {
            seen.clear();
            WinSetFocus(HWND_DESKTOP, WinWindowFromID(dlg, control));
            // The key goes to whichever widget has the focus, so the focus has to be set on the
            // control first.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
            dialog_step step{control, Help::shown_text(), {}};
            for (const received& m : seen)
                step.told.push_back(m.msg);
            dialog_steps.push_back(step);
        }
        // The dialog's Help button: the dialog is the active window, so its own entry.
        WinSendMsg(hwndDialogHelp, HM_EXT_HELP, 0, 0);
        dialog_extended_help = Help::shown_text();
        help_usable_in_dialog = index_opens_by_click(Help::visible_help_window());
        WinDismissDlg(dlg, DID_OK);
        return 0;
    }
    // The answer 0 asks for the extended panel. The message has already been recorded above, so
    // the test can check that it came.
    case HM_HELPSUBITEM_NOT_FOUND:
        return 0;
    default:
        return WinDefDlgProc(dlg, msg, mp1, mp2);
    }
}

TEST_F(Help, F1OnADialogControlUsesTheDialogsSubtableWhileTheDialogRuns)
{
    ULONG fcf = FCF_TITLEBAR;
    HWND client = NULLHANDLE;
    const HWND std_frame =
        WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "HelpTestApp", "F1", 0, 0, ID_FRAME, &client);
    ASSERT_TRUE(WinSetWindowPos(std_frame, HWND_TOP, 0, 0, 300, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW));
    init = HELPINIT{44, 0, nullptr,
                    reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | 1)), 0, 0, 0, 0,
                    "Test Help", 0, "help_test.hlp"};
    hwndHelp = WinCreateHelpInstance(hab, &init);
    ASSERT_TRUE(WinAssociateHelpInstance(hwndHelp, std_frame));

    dialog_steps.clear();
    // Handed over in a global, as the dialog procedure cannot see the fixture's member.
    hwndDialogHelp = hwndHelp;
    // std_frame is passed as the owner, and the dialog finds its help instance through it. The
    // call returns only when the last step dismisses the dialog with DID_OK.
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, std_frame, HelpDialogProc, 0, ID_DIALOG, nullptr), DID_OK);
    ASSERT_TRUE(dialog_active) << "F1 goes to the active window";
    ASSERT_EQ(dialog_steps.size(), 2u);
    // The Help button has an entry in the dialog's subtable.
    EXPECT_NE(dialog_steps[0].shown.find("Opening a file"), std::string::npos) << dialog_steps[0].shown;
    EXPECT_TRUE(dialog_steps[0].told.empty());
    // The check box has none: the dialog is told, and its 0 brings the extended panel.
    EXPECT_NE(dialog_steps[1].shown.find("Extended help of the velocity dialog"), std::string::npos)
        << dialog_steps[1].shown;
    EXPECT_EQ(dialog_steps[1].told, std::vector<ULONG>{HM_HELPSUBITEM_NOT_FOUND});
    EXPECT_NE(dialog_extended_help.find("Extended help of the velocity dialog"), std::string::npos)
        << dialog_extended_help;
    EXPECT_TRUE(help_usable_in_dialog) << "the dialog blocked the help window";
    WinDestroyWindow(std_frame);
}

TEST_F(Help, HelpWindowStaysUsableWhileAModalDialogRuns)
{
    // Both orders matter: a window that is already up when the dialog starts, and one first shown
    // while the dialog is blocking input to others.
    for (bool shown_before : {true, false}) {
        SCOPED_TRACE(shown_before ? "help window shown before the dialog" : "first shown by the dialog");
        if (hwndHelp)
            WinDestroyHelpInstance(hwndHelp);
        create("help_test.hlp");
        if (shown_before)
            WinSendMsg(hwndHelp, HM_DISPLAY_HELP, 1202, 0);

        QDialog dialog;
        dialog.setModal(true);
        bool usable = false;
        QWidget* w = nullptr;
        // A timer of zero fires once the loop in exec() is running, so the request is made while
        // the dialog really is modal. done() then ends that loop.
        QTimer::singleShot(0, &dialog, [&] {
            // What a dialog's Help button does.
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            w = help_window();
            usable = index_opens_by_click(w);
            dialog.done(0);
        });
        dialog.exec();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(usable) << "the dialog blocked the help window";
        EXPECT_TRUE(w->isVisible()) << "the dialog's end leaves the help window up";
    }
}

// Clicks the help window's Index button as the window system delivers a click, where Qt
// drops input to a window a modal one blocks; answers whether the index then shows.
bool index_opens_by_click(QWidget* w)
{
    if (!w)
        return false;
    QPushButton* index_button = nullptr;
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == "&Index")
            index_button = b;
    auto* pages = w->findChild<QStackedWidget*>();
    // Without a native window there is nothing to deliver a click to, so this counts as not usable
    // and does not crash.
    if (!index_button || !pages || !w->windowHandle())
        return false;
    // The click is addressed to the native window, so the button's centre is converted from its
    // own coordinates to the window's.
    const QPoint at = index_button->mapTo(w, index_button->rect().center());
    QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, at);
    return pages->currentWidget() == w->findChild<QListWidget*>("index");
}

}  // namespace
