// The file dialog driven as a user would: Qt's own dialog, its list and its name field.

#include "platform/pm/dialogs.h"

#include "tests/pm/modal_driver.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// QApplication keeps references to argc and argv for as long as it lives, so both stand at
// namespace scope and outlast the suite's set-up.
int app_argc = 1;
char app_name[] = "file_dialog_test";
char* app_argv[] = {app_name, nullptr};

class FileDialog : public ::testing::Test {
protected:
    // One application, anchor block and message queue serve the whole suite. The application is
    // made before WinInitialize, and the tear-down runs backwards: queue, anchor, then the
    // application through qApp.
    static void SetUpTestSuite()
    {
        new QApplication(app_argc, app_argv);
        hab = WinInitialize(0);
        hmq = WinCreateMsgQueue(hab, 0);
    }
    static void TearDownTestSuite()
    {
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
        delete qApp;
    }

    void SetUp() override
    {
        // Every test starts from the same tree. Without remove_all, the deep directories of the
        // long-path test would stay and show up in lists that are compared exactly.
        dir = fs::path(::testing::TempDir()) / "songs";
        fs::remove_all(dir);
        fs::create_directories(dir / "more");
        // One name in capitals, one in small letters and one that "*.mid" must not match, so a
        // listing shows both how case is treated and whether the filter works.
        for (const char* name : {"WALTZ.MID", "minuet.mid", "notes.txt"})
            std::ofstream(dir / name) << "MThd";
    }

    // The record as the program fills it: cleared, size 328, open and centred, a title,
    // and the start directory followed by the pattern.
    static FILEDLG record_for(const std::string& full_file)
    {
        FILEDLG fd;
        std::memset(&fd, 0, sizeof fd);
        fd.cbSize = 328;
        fd.fl = FDS_OPEN_DIALOG | FDS_CENTER;
        fd.pszTitle = "Open MIDI File";
        // At most size minus one bytes are copied, so the last byte keeps the zero from memset and
        // the string is terminated whatever the length of full_file.
        std::strncpy(fd.szFullFile, full_file.c_str(), sizeof fd.szFullFile - 1);
        return fd;
    }

    // Reads the names from the list's model. An empty set also stands for a view or model that is
    // not there yet, which lets choose() poll this from the start.
    static std::set<std::string> shown_names(QFileDialog* dialog)
    {
        std::set<std::string> names;
        auto* view = dialog->findChild<QListView*>("listView");
        if (!view || !view->model())
            return names;
        // The rows are counted below the view's root index, which is the directory on show; the
        // model's top level is not that directory.
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            names.insert(view->model()->index(row, 0, root).data().toString().toStdString());
        return names;
    }

    // Waits until the list shows exactly `expected`, then chooses `name` by typing it.
    static void choose(QWidget* modal, const std::set<std::string>& expected, const std::string& name)
    {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Open MIDI File");
        // The directory is read in the background: wait for what it should show.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown_names(dialog) == expected; }, 10000))
            << "shown: " << testing::PrintToString(shown_names(dialog));
        // "listView" and "fileNameEdit" are the object names inside Qt's own widget dialog; a
        // native platform dialog has no such children.
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(name));
        // QFileDialog declares accept() protected while QDialog has it public. The call is
        // virtual, so QFileDialog's version still runs and takes up the typed name.
        static_cast<QDialog*>(dialog)->accept();
    }

    static inline HAB hab = 0;
    static inline HMQ hmq = 0;
    fs::path dir;
};

TEST_F(FileDialog, PatternMatchesWithoutRegardToCaseAndTheChosenPathComesBack)
{
    FILEDLG fd = record_for(dir.string() + "/*.mid");
    // Armed before the call, because WinFileDlg does not return until the dialog has ended. The
    // directory "more" is expected although it does not match the pattern: the filter applies to
    // files.
    when_modal([](QWidget* modal) { choose(modal, {"WALTZ.MID", "minuet.mid", "more"}, "WALTZ.MID"); });
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
    EXPECT_EQ(fd.lReturn, static_cast<LONG>(DID_OK));
    EXPECT_STREQ(fd.szFullFile, (dir / "WALTZ.MID").c_str());
}

TEST_F(FileDialog, CancelLeavesTheRecordsFileAlone)
{
    const std::string start = dir.string() + "/*.mid";
    FILEDLG fd = record_for(start);
    when_modal([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    // A cancelled dialog still gives a handle that is not null, as it did run; lReturn tells how
    // it ended.
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
    EXPECT_EQ(fd.lReturn, static_cast<LONG>(DID_CANCEL));
    EXPECT_EQ(start, fd.szFullFile);
}

TEST_F(FileDialog, PathsLongerThanTheOldRecordsAreNeverCut)
{
    fs::path deep = dir;
    // Six directories of 50 characters, "aaa..." to "fff...", add 6 * 51 = 306 characters with
    // their separators, so the path passes 300 whatever the temporary directory is called.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(50, static_cast<char>('a' + i));
    fs::create_directories(deep);
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "e" would become part of \x9f.
    const std::string name = "Gr\xc3\xb6\xc3\x9f" "e.mid";  // UTF-8, as Linux names are
    std::ofstream(deep / name) << "MThd";
    const std::string expected = (deep / name).string();
    ASSERT_GT(expected.size(), 300u);

    FILEDLG fd = record_for(deep.string() + "/*.mid");
    when_modal([name](QWidget* modal) { choose(modal, {name}, name); });
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
    EXPECT_EQ(fd.lReturn, static_cast<LONG>(DID_OK));
    EXPECT_EQ(expected, fd.szFullFile);
}

TEST_F(FileDialog, RecordsItCannotServeAreRefusedWithoutADialog)
{
    bool shown = false;
    QPointer<QTimer> watch = when_modal([&shown](QWidget* modal) {
        shown = true;
        modal->close();
    });
    FILEDLG bad_size = record_for(dir.string() + "/*.mid");
    bad_size.cbSize = 0;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &bad_size), NULLHANDLE);

    FILEDLG not_open = record_for(dir.string() + "/*.mid");
    not_open.fl = FDS_CENTER;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &not_open), NULLHANDLE);
    EXPECT_EQ(not_open.lReturn, static_cast<LONG>(DID_ERROR));

    FILEDLG open_and_save = record_for(dir.string() + "/*.mid");
    open_and_save.fl = FDS_OPEN_DIALOG | FDS_SAVEAS_DIALOG;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &open_and_save), NULLHANDLE);
    EXPECT_EQ(open_and_save.lReturn, static_cast<LONG>(DID_ERROR));

    FILEDLG off_thread = record_for(dir.string() + "/*.mid");
    HWND result = 1;
    std::thread([&] { result = WinFileDlg(HWND_DESKTOP, NULLHANDLE, &off_thread); }).join();
    EXPECT_EQ(result, NULLHANDLE);
    EXPECT_EQ(off_thread.lReturn, static_cast<LONG>(DID_ERROR));

    // A dialog that had come up would have been closed by the watch before the call returned.
    EXPECT_FALSE(shown);
    delete watch;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A save dialog offers the record's name in its folder and answers a file that need not
// exist; a name typed bare gets the offered one's extension; an existing file comes back
// without a question, which is the program's to ask.
TEST_F(FileDialog, SaveDialogAnswersANewOrExistingNameWithoutAsking)
{
    struct SaveCase {
        const char* name;
        const char* typed;  // nullptr: the offered name is kept
        const char* expected;
    } rows[] = {
        {"offered name kept", nullptr, "recording.mid"},
        {"bare name", "take", "take.mid"},
        {"other extension", "take.smf", "take.smf"},
        {"existing file", "minuet.mid", "minuet.mid"},
        {"existing file by another case", "WALTZ.MID", "WALTZ.MID"},
    };
    for (const SaveCase& row : rows) {
        SCOPED_TRACE(row.name);
        FILEDLG fd = record_for((dir / "recording.mid").string());
        fd.fl = FDS_SAVEAS_DIALOG | FDS_CENTER;
        fd.pszTitle = "Record to MIDI File";
        const PSZ types[] = {"MIDI files (*.mid)", nullptr};
        fd.papszITypeList = types;
        std::vector<std::string> questions;
        QPointer<QTimer> question;
        when_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Record to MIDI File");
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(dialog->directory().absolutePath().toStdString(), dir.string());
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->text(), "recording.mid");
            if (row.typed != nullptr)
                edit->setText(row.typed);
            // A question Qt asked itself would be the next modal: answered No, it is counted.
            question = when_modal([&](QWidget* asked) {
                questions.push_back(asked->windowTitle().toStdString());
                asked->close();
                dialog->reject();
            });
            static_cast<QDialog*>(dialog)->accept();
        });
        EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
        delete question;
        EXPECT_TRUE(questions.empty()) << questions.front();
        EXPECT_EQ(fd.lReturn, static_cast<LONG>(DID_OK));
        EXPECT_EQ((dir / row.expected).string(), fd.szFullFile);
    }
    std::string kept;
    std::ifstream(dir / "minuet.mid") >> kept;
    EXPECT_EQ(kept, "MThd") << "the dialog writes nothing";
    EXPECT_FALSE(fs::exists(dir / "recording.mid"));
}

// The record's further types come after its pattern and every file comes last; each type
// matches its extensions without regard to case.
TEST_F(FileDialog, TypesFollowThePatternAndEveryFileComesLast)
{
    for (const char* name : {"song.MIDI", "karaoke.Kar", "windows.RMI"})
        std::ofstream(dir / name) << "MThd";
    const PSZ types[] = {"MIDI files (*.mid *.midi *.kar *.rmi)", nullptr};
    FILEDLG fd = record_for(dir.string() + "/*.mid");
    fd.papszITypeList = types;
    const std::set<std::string> pattern{"WALTZ.MID", "minuet.mid", "more"};
    const std::set<std::string> midi{"WALTZ.MID", "minuet.mid", "song.MIDI", "karaoke.Kar", "windows.RMI", "more"};
    std::set<std::string> every = midi;
    every.insert("notes.txt");
    const std::vector<std::pair<QString, std::set<std::string>>> rows = {
        {"*.mid", pattern},
        {"MIDI files (*.mid *.midi *.kar *.rmi)", midi},
        {"All files (*)", every},
    };
    std::vector<std::string> filters;
    when_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        for (const QString& filter : dialog->nameFilters())
            filters.push_back(filter.toStdString());
        EXPECT_EQ(dialog->selectedNameFilter(), "*.mid") << "the pattern is the first choice";
        for (const auto& [filter, names] : rows) {
            dialog->selectNameFilter(filter);
            // Matching happens in the background.
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown_names(dialog) == names; }, 10000))
                << filter.toStdString() << " shows " << testing::PrintToString(shown_names(dialog));
        }
        dialog->reject();
    });
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
    EXPECT_EQ(filters, (std::vector<std::string>{"*.mid", "MIDI files (*.mid *.midi *.kar *.rmi)", "All files (*)"}));
}

// The detail view shows its size, type and date columns whole beside a name column of some
// width, without scrolling sideways, even after a dialog before it had them narrowed (Qt
// keeps the widths of the last file dialog in the user's settings).
TEST_F(FileDialog, DetailColumnsShowWhole)
{
    {
        QFileDialog narrowed(nullptr, "narrowed");
        narrowed.setOption(QFileDialog::DontUseNativeDialog);
        narrowed.setViewMode(QFileDialog::Detail);
        auto* tree = narrowed.findChild<QTreeView*>("treeView");
        ASSERT_NE(tree, nullptr);
        tree->header()->setSectionResizeMode(QHeaderView::Interactive);
        for (int column = 1; column < tree->header()->count(); ++column)
            tree->header()->resizeSection(column, 12);
    }
    FILEDLG fd = record_for(dir.string() + "/*.mid");
    when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown_names(dialog).size() == 3; }, 10000));
        auto* tree = dialog->findChild<QTreeView*>("treeView");
        ASSERT_NE(tree, nullptr);
        EXPECT_TRUE(tree->isVisible()) << "the detail view is the one shown";
        QHeaderView* header = tree->header();
        for (int column = 1; column < header->count(); ++column)
            EXPECT_GE(header->sectionSize(column), static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(column))
                << header->model()->headerData(column, Qt::Horizontal).toString().toStdString();
        EXPECT_GE(header->sectionSize(0), QFontMetrics(tree->font()).horizontalAdvance(QString(24, u'x')));
        EXPECT_LE(header->length(), tree->viewport()->width());


        dialog->reject();
    });
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
}

// A folder dialog answers the folder chosen, and refuses a record that asks for a file too.
TEST_F(FileDialog, FolderDialogAnswersAFolder)
{
    FILEDLG fd = record_for(dir.string() + "/");
    fd.fl = FDS_FOLDER_DIALOG | FDS_CENTER;
    when_modal([](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText("more");
        static_cast<QDialog*>(dialog)->accept();
    });
    EXPECT_NE(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &fd), NULLHANDLE);
    EXPECT_EQ(fd.lReturn, static_cast<LONG>(DID_OK));
    EXPECT_EQ((dir / "more").string(), fd.szFullFile);

    FILEDLG folder_and_open = record_for(dir.string() + "/");
    folder_and_open.fl = FDS_FOLDER_DIALOG | FDS_OPEN_DIALOG;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &folder_and_open), NULLHANDLE);
}

}  // namespace
