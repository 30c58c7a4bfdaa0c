// The file dialog driven as a user would: Qt's own dialog, its list and its name field.

#include "platform/pm/dialogs.h"

#include "tests/pm/modal_driver.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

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
    // The QPointer turns null if the timer is deleted elsewhere, so the delete at the end then
    // does nothing.
    QPointer<QTimer> watch = when_modal([&shown](QWidget* modal) {
        shown = true;
        modal->close();
    });
    FILEDLG bad_size = record_for(dir.string() + "/*.mid");
    bad_size.cbSize = 0;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &bad_size), NULLHANDLE);

    FILEDLG not_open = record_for(dir.string() + "/*.mid");
    // The size is right here, but FDS_OPEN_DIALOG is missing, so the flags alone cause the
    // refusal.
    not_open.fl = FDS_CENTER;
    EXPECT_EQ(WinFileDlg(HWND_DESKTOP, NULLHANDLE, &not_open), NULLHANDLE);
    EXPECT_EQ(not_open.lReturn, static_cast<LONG>(DID_ERROR));

    FILEDLG off_thread = record_for(dir.string() + "/*.mid");
    // Starts at 1 so that a null handle can only have come from the call. The join puts that write
    // before the checks below.
    HWND result = 1;
    std::thread([&] { result = WinFileDlg(HWND_DESKTOP, NULLHANDLE, &off_thread); }).join();
    EXPECT_EQ(result, NULLHANDLE);
    EXPECT_EQ(off_thread.lReturn, static_cast<LONG>(DID_ERROR));

    // A dialog that had come up would have been closed by the watch before the call returned.
    EXPECT_FALSE(shown);
    // The watch must not outlast this test: its callback holds a reference to the local `shown`
    // and would close a later test's dialog.
    delete watch;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
