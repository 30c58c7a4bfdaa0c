// The files opened last: the list's order, its stored form (paths with any bytes, bad values),
// the File menu's items and their commands, and the desktop's recent list written with GLib
// and read back with it.
#include "program_window.h"

#include "platform/os/desktop_recent.h"
#include "platform/pm/menus.h"
#include "tests/support/smf_file.h"
#include "ui/recent_files.h"

#include <glib.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace program_window;
using List = std::vector<std::string>;

// One row: adding the path `added` to the list `before` has to give `after`, both newest first.
struct ListCase {
    const char* name;
    List before;
    std::string added;
    List after;
};

TEST(RecentList, NewestFirstWithoutRepeatsAndAtMostEight)
{
    // In the row with the ninth path, /9 goes in front and /8, the oldest, drops out. In the next
    // row /8 is already listed, so it only moves from last to first and the length stays eight.
    const ListCase rows[] = {
        {"first of all", {}, "/a", {"/a"}},
        {"newest first", {"/a", "/b"}, "/c", {"/c", "/a", "/b"}},
        {"again moves to the front", {"/a", "/b", "/c"}, "/c", {"/c", "/a", "/b"}},
        {"already first", {"/a", "/b"}, "/a", {"/a", "/b"}},
        {"the ninth falls off", {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/9",
         {"/9", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
        {"a full list taking one again keeps all", {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"}, "/8",
         {"/8", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}},
        {"names differing only in case are two", {"/A"}, "/a", {"/a", "/A"}},
    };
    for (const ListCase& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WithRecentFile(row.before, row.added), row.after);
    }
}

// TEST_TMPDIR must be set, since a string cannot be made from a null pointer. The folder is shared
// and not emptied here, so the tests below keep their files under names of their own.
std::string TestDir()
{
    return std::getenv("TEST_TMPDIR");
}

// Writes a song of a single note: key 60 goes on at tick 0 (0x90) and off at tick 96 (0x80).
void WriteSong(const std::string& path)
{
    using testsupport::smf_event;
    const testsupport::smf_track track{{smf_event{0, {0x90, 60, 64}}, smf_event{96, {0x80, 60, 0}}}};
    testsupport::write_file(path, testsupport::smf_build(0, 96, {track}));
}

std::string Title()
{
    // Starts empty, so a query that writes nothing reads as an empty title.
    char title[512] = "";
    WinQueryWindowText(hwndFrame, sizeof title, title);
    return title;
}

// The base class deletes the profile file before each test, so the stored list starts out empty.
class RecentFiles : public ProgramWindow {
protected:
    void SetUp() override
    {
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
    }

    // The File menu as the user sees it once it has opened.
    static QStringList FileMenu()
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        // Opening a menu sends this message. Sending it by hand lets the program bring the items
        // up to date without a popup on the screen.
        WinSendMsg(hwndFrame, WM_INITMENU, MPFROMSHORT(IDM_FILE), MPFROMHWND(menu));
        auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(menu));
        QStringList texts;
        // File is the first menu of the bar. Separators are written as "-" so that a whole menu
        // can be compared as one list.
        for (QAction* a : bar->actions().value(0)->menu()->actions())
            texts << (a->isSeparator() ? QString("-") : a->text());
        return texts;
    }
    // The command is sent, not posted, so it has been carried out when this returns and the result
    // can be checked at once.
    static void Choose(USHORT id)
    {
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_MENU, FALSE));
    }
};

TEST_F(RecentFiles, PathsWithAnyBytesSurviveTheProfile)
{
    // The stored form puts a newline between paths and begins an escape with a percent sign, so
    // both need escaping inside a path. If the percent sign in "%41" were stored bare, that name
    // would come back with an "A". The bytes \xFF and \xE9 are not valid UTF-8 here and still have
    // to come back unchanged.
    const List odd = {
        "/music/plain.mid",
        "/music/100% sure.mid",
        "/music/two\nlines.mid",
        std::string("/music/\x01\x7F\xFF.mid"),
        "/music/latin1-\xE9.mid",
        "/music/F\xC3\xBCr Elise ~1.mid",
        "/music/%41 is no escape.mid",
    };
    SaveRecentFiles(odd);
    PrfCloseProfile(hini);
    // The new handle goes back into hini because TearDown closes the profile through it.
    hini = PrfOpenProfile(hab, path.c_str());
    EXPECT_EQ(LoadRecentFiles(), odd) << "read back from the file";

    SaveRecentFiles({});
    EXPECT_EQ(LoadRecentFiles(), List{});
}

// A single bad entry discards the whole list: the good /a.mid in the first rows is not kept
// either.
TEST_F(RecentFiles, BadStoredValueReadsAsAnEmptyList)
{
    struct Bad {
        const char* name;
        const char* stored;
    };
    // An escape is a percent sign and two upper-case hex digits. In "/a%4.mid" a dot stands where
    // the second digit belongs, and "/a%e9.mid" fails only by its case.
    const Bad rows[] = {
        {"relative path", "/a.mid\nsongs/b.mid"},
        {"empty entry", "/a.mid\n\n/b.mid"},
        {"broken escape", "/a%4.mid"},
        {"escape of no hex", "/a%ZZ.mid"},
        {"escaped NUL", "/a%00.mid"},
        {"lower-case hex is not what is written", "/a%e9.mid"},
        {"a path twice", "/a.mid\n/a.mid"},
        {"nine paths", "/1\n/2\n/3\n/4\n/5\n/6\n/7\n/8\n/9"},
    };
    for (const Bad& row : rows) {
        SCOPED_TRACE(row.name);
        PrfWriteProfileString(hini, PROFILE_APP, KEY_RECENT_FILES, row.stored);
        EXPECT_EQ(LoadRecentFiles(), List{});
    }
    // Two raw bytes stored as data, without the NUL that ends a stored string.
    PrfWriteProfileData(hini, PROFILE_APP, KEY_RECENT_FILES, "\x01\x02", 2);
    EXPECT_EQ(LoadRecentFiles(), List{}) << "binary data";
    // The same form with one path fewer is accepted, so the last row above failed by its count
    // alone.
    PrfWriteProfileString(hini, PROFILE_APP, KEY_RECENT_FILES, "/1\n/2\n/3\n/4\n/5\n/6\n/7\n/8");
    EXPECT_EQ(LoadRecentFiles().size(), 8u) << "eight are fine";
}

TEST_F(RecentFiles, OpenedFilesAreListedInTheFileMenuAndOpenFromThere)
{
    // The menu's own items are taken first and the expected menu is built on them, so the test
    // need not know what they are.
    const QStringList own = FileMenu();
    EXPECT_NE(own.last(), "-") << "no separator of ours while the list is empty";
    const std::string dir = TestDir() + "/menu/";
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.mid", "b~c & d.mid", "e.mid"})
        WriteSong(dir + name);
    OpenChosenFile(dir + "a.mid");
    OpenChosenFile(dir + "b~c & d.mid");
    OpenChosenFile(dir + "e.mid");
    // Opening a.mid again moves it from last to first, which makes the order a, e, b.
    OpenChosenFile(dir + "a.mid");

    QStringList expected = own;
    // The ampersand before the digit marks the item's key. One within a name is doubled, because
    // Qt would take a single one as such a mark, while the tilde stays as it is.
    expected << "-" << "&1 a.mid" << "&2 e.mid" << "&3 b~c && d.mid";
    EXPECT_EQ(FileMenu(), expected);

    // The commands count from zero, so + 2 is the third item, b~c & d.mid. Opening it puts it in
    // front of a and e, as the stored list shows below.
    Choose(IDM_RECENT_FIRST + 2);
    EXPECT_EQ(Title(), "Tarnelio - b~c & d.mid");
    EXPECT_NE(midiFile, nullptr);
    EXPECT_EQ(LoadRecentFiles(), (List{dir + "b~c & d.mid", dir + "a.mid", dir + "e.mid"}));
    Choose(IDM_RECENT_FIRST + 5);  // no such item: nothing happens
    EXPECT_EQ(Title(), "Tarnelio - b~c & d.mid");
}

TEST_F(RecentFiles, F1OnARecentItemShowsItsPanel)
{
    const std::string dir = TestDir() + "/help/";
    std::filesystem::create_directories(dir);
    for (const char* name : {"a.mid", "b.mid", "c.mid"}) {
        WriteSong(dir + name);
        OpenChosenFile(dir + name);
    }
    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
    QMenu* file = bar->actions().value(0)->menu();
    // The menu is really opened here, unlike in FileMenu(), because the key press needs a visible
    // menu with an active item.
    file->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 5000));
    // The recent items end the menu. The files were opened as a, b, c, so it ends in c, b, a and
    // the last but one is b.
    QAction* item = file->actions().value(file->actions().size() - 2);
    ASSERT_EQ(item->text(), "&2 b.mid");
    file->setActiveAction(item);
    QTest::keyClick(file, Qt::Key_F1);
    EXPECT_TRUE(shows_panel(1310));
    // The menu and the help window are both put away, so neither is left showing for the next
    // test.
    file->hide();
    hide_help();
}

TEST_F(RecentFiles, ChosenFileThatIsGoneLeavesTheListWithOpensBoxAndTheOpenFileStays)
{
    const std::string dir = TestDir() + "/gone/";
    std::filesystem::create_directories(dir);
    WriteSong(dir + "gone.mid");
    WriteSong(dir + "kept.mid");
    OpenChosenFile(dir + "gone.mid");
    OpenChosenFile(dir + "kept.mid");
    // The file goes from the disk only; its path is still second in the list, behind kept.mid.
    std::filesystem::remove(dir + "gone.mid");

    std::string box;
    // This has to be set up before Choose, which does not return while the box is open. Whatever
    // modal comes is closed, so an unexpected one fails the comparison below instead of blocking
    // the test.
    when_modal([&](QWidget* modal) {
        if (auto* b = qobject_cast<QMessageBox*>(modal))
            box = modal->windowTitle().toStdString() + ": " + b->text().toStdString();
        modal->close();
    });
    Choose(IDM_RECENT_FIRST + 1);
    EXPECT_EQ(box, "Error: Cannot open " + dir + "gone.mid: No such file or directory");
    EXPECT_EQ(LoadRecentFiles(), List{dir + "kept.mid"});
    EXPECT_EQ(Title(), "Tarnelio - kept.mid");
    EXPECT_NE(midiFile, nullptr) << "the file open before is still open";

    // The last one gone too: the menu is back to its own items, without our separator.
    std::filesystem::remove(dir + "kept.mid");
    // Only the box's closing matters this time; its text was checked above.
    when_modal([](QWidget* modal) { modal->close(); });
    Choose(IDM_RECENT_FIRST);
    EXPECT_EQ(LoadRecentFiles(), List{});
    const QStringList menu = FileMenu();
    EXPECT_NE(menu.last(), "-");
    EXPECT_FALSE(menu.last().contains("kept.mid")) << menu.join(", ").toStdString();
}

TEST_F(RecentFiles, OpenedFileJoinsTheDesktopsRecentList)
{
    const std::string data_home = TestDir() + "/data-home";
    std::filesystem::remove_all(data_home);
    // Points the desktop's list into the test's folder, so the user's own list is not touched. The
    // folder was just removed, so opening the song has to create it.
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    const std::string dir = TestDir() + "/desktop/";
    std::filesystem::create_directories(dir);
    // The name is hard for both layers of the list: in a URI the percent sign becomes %25 and the
    // o-umlaut %C3%B6, and in XML a bare ampersand is not allowed.
    const std::string song = dir + "Sch\xC3\xB6n & 50%.mid";
    WriteSong(song);
    OpenChosenFile(song);
    // Reset before the first assertion, since a failed ASSERT leaves the test at once and would
    // carry the setting into later tests.
    unsetenv("XDG_DATA_HOME");

    const std::string xbel = data_home + "/recently-used.xbel";
    // The mask keeps the permission bits, which must be exactly 0600.
    EXPECT_EQ(std::filesystem::status(xbel).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << "the list is its user's only";
    GBookmarkFile* bookmarks = g_bookmark_file_new();
    GError* error = nullptr;
    ASSERT_TRUE(g_bookmark_file_load_from_file(bookmarks, xbel.c_str(), &error))
        << (error ? error->message : "");
    // GLib builds the URI itself, so the entry is looked up by GLib's escaping and not by the
    // program's. The result is owned here and freed below.
    gchar* uri = g_filename_to_uri(song.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    EXPECT_TRUE(g_bookmark_file_has_item(bookmarks, uri)) << uri;
    EXPECT_TRUE(g_bookmark_file_has_application(bookmarks, uri, "Tarnelio", nullptr));
    gchar* mime = g_bookmark_file_get_mime_type(bookmarks, uri, nullptr);
    EXPECT_STREQ(mime, "audio/midi");
    g_free(mime);
    g_free(uri);
    g_bookmark_file_free(bookmarks);
}

TEST(DesktopRecent, ListThatCannotBeReadIsLeftAsItIs)
{
    const std::string data_home = std::string(std::getenv("TEST_TMPDIR")) + "/garbled-home";
    std::filesystem::create_directories(data_home);
    const std::string xbel = data_home + "/recently-used.xbel";
    // An opening tag that is cut off, so the file is not well-formed XML.
    testsupport::write_file(xbel, {'<', 'x', 'b', 'e', 'l'});
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    EXPECT_EQ(os::desktop_recent_path(), xbel);
    std::string reason;
    EXPECT_FALSE(os::add_to_desktop_recent("/music/a.mid", "audio/midi", "Tarnelio", "tarnelio-launch %f", reason));
    unsetenv("XDG_DATA_HOME");
    // The reason has to name the file, so that a user can tell which list was not read.
    EXPECT_NE(reason.find(xbel), std::string::npos) << reason;
    // The same five bytes must still be there: a failed read must not end in a new list written
    // over the old one.
    EXPECT_EQ(testsupport::read_file(xbel), (std::vector<uint8_t>{'<', 'x', 'b', 'e', 'l'}));
}

}  // namespace
