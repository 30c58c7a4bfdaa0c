// Files dropped on the program's window, as the desktop drops them (on the piano's widget),
// together or as a folder, make a play list whose first opens as Open would open it; what is
// plainly no MIDI file, what cannot be opened and what is not on this computer are refused
// with a box, and the file open before stays.
#include "program_window.h"

#include "platform/pm/dialogs.h"
#include "tests/support/smf_file.h"
#include "ui/play_list.h"

#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace program_window;

// Sends drag and drop events straight to the piano's widget and judges the outcome by the window's
// title, midiFile, the play list and the box shown. The fixture opens before.mid ahead of every
// test, so there is always an open file that a refused drop must leave alone. Drop delivers the
// URLs, waits until the window has dealt with them and returns the box's title and text, or ""
// when none came up; only after it returns do the title and the play list reflect the drop.
std::string Title()
{
    char title[512] = "";
    WinQueryWindowText(hwndFrame, sizeof title, title);
    return title;
}

// Song writes the files, Drop delivers them, and dir holds both them and before.mid.
class DroppedFiles : public ProgramWindow {
protected:
    void SetUp() override
    {
        // Drop recognises a box by its being a QMessageBox, so these boxes are installed before
        // the window starts.
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
        // The slash at the end matters: file names are appended directly, and the stored OpenDir
        // is compared with this very string.
        dir = std::string(std::getenv("TEST_TMPDIR")) + "/dropped/";
        std::filesystem::create_directories(dir);
        Song("before.mid");
        OpenChosenFile(dir + "before.mid");
        ASSERT_EQ(Title(), "Tarnelio - before.mid");
    }
    // Writes a one-track file holding a single note, middle C for 96 ticks or one quarter, and
    // returns its full path. The name may include a subfolder, which has to exist already.
    std::string Song(const std::string& name) const
    {
        using testsupport::smf_event;
        const testsupport::smf_track track{{smf_event{0, {0x90, 60, 64}}, smf_event{96, {0x80, 60, 0}}}};
        testsupport::write_file(dir + name, testsupport::smf_build(0, 96, {track}));
        return dir + name;
    }
    // Drops the URLs on the piano and waits until the window has handled them; answers the
    // box shown meanwhile ("" for none).
    static std::string Drop(const QList<QUrl>& urls)
    {
        std::string box;
        // Armed before the drop, because a modal box holds up the wait below until something
        // closes it. Any other modal window is closed as well, so it cannot stall the test, but
        // leaves box empty.
        QPointer<QTimer> watch = when_modal([&](QWidget* modal) {
            if (auto* b = qobject_cast<QMessageBox*>(modal))
                box = modal->windowTitle().toStdString() + ": " + b->text().toStdString();
            modal->close();
        });
        // The events only point to the data, so it has to live until both have been sent.
        QMimeData data;
        data.setUrls(urls);
        QWidget* piano = pm::widget_of(hwndClient);
        // As in a real drag, the widget must accept the entering data before a drop makes sense.
        QDragEnterEvent enter(QPoint(30, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(piano, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(30, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(piano, &drop);
        // The window hears of the drop from the loop; a mark sent after it comes back after it.
        bool handled = false;
        QTimer::singleShot(0, [&] { handled = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return handled; }, 10000));
        // With no box shown the watcher is still waiting; left alive, it would close a later
        // window and write to a box string that is gone. If it has already deleted itself, the
        // QPointer is null and delete does nothing.
        delete watch;
        return box;
    }

    std::string dir;
};

// Two files dropped together: the first opens, both form the play list, and the profile remembers
// their folder.
TEST_F(DroppedFiles, FirstFileDroppedOpensAsInOpen)
{
    const std::string song = Song("dropped song.mid");
    const std::string other = Song("other.mid");
    EXPECT_EQ(Drop({QUrl::fromLocalFile(QString::fromStdString(song)),
                    QUrl::fromLocalFile(QString::fromStdString(other))}),
              "");
    EXPECT_EQ(Title(), "Tarnelio - dropped song.mid");
    ASSERT_NE(midiFile, nullptr);
    char stored[CCHMAXPATH] = "";
    PrfQueryProfileString(hini, "Tarnelio", "OpenDir", "", stored, sizeof stored);
    EXPECT_EQ(std::string(stored), dir) << "as after Open";
    EXPECT_EQ(PlayListFiles(), (std::vector<std::string>{song, other})) << "the files dropped together make a list";
}

TEST_F(DroppedFiles, AFolderOrAFileElsewhereAmongTheDroppedMakesTheList)
{
    const std::string inner = dir + "folder/";
    std::filesystem::create_directories(inner);
    // Written before first.mid, so the list's order, first and then second, cannot simply be the
    // order of creation.
    const std::string second = Song("folder/second.mid");
    const std::string first = Song("folder/first.mid");
    EXPECT_EQ(Drop({QUrl::fromLocalFile(QString::fromStdString(dir + "folder"))}), "");
    EXPECT_EQ(Title(), "Tarnelio - first.mid");
    EXPECT_EQ(PlayListFiles(), (std::vector<std::string>{first, second}));

    // A URL that is not local comes first here: it is reported in a box, and the local file after
    // it still opens.
    EXPECT_EQ(Drop({QUrl("https://example.org/song.mid"), QUrl::fromLocalFile(QString::fromStdString(second))}),
              "Error: Cannot open https://example.org/song.mid: only files on this computer can be opened");
    EXPECT_EQ(Title(), "Tarnelio - second.mid") << "the local file opens all the same";
}

// Each row must leave before.mid open, so every one starts from the same state and the rows can
// stand in any order.
TEST_F(DroppedFiles, WhatCannotBeOpenedIsRefusedAndTheOpenFileStays)
{
    testsupport::write_file(dir + "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    std::filesystem::create_directories(dir + "empty");
    // A WAV file begins with RIFF just as an RMID file does; only the WAVE tag after the size
    // tells them apart, so this catches a check that looks at the first four bytes alone.
    testsupport::write_file(dir + "sound.wav", {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    struct Case {
        const char* name;
        QUrl url;
        std::string box;
    };
    // The expected text is the box's title, "Error", a colon and its message, as Drop joins them.
    const Case rows[] = {
        {"no MIDI file", QUrl::fromLocalFile(QString::fromStdString(dir + "notes.txt")),
         "Error: Bad File format - missing or invalid header"},
        {"a WAV file", QUrl::fromLocalFile(QString::fromStdString(dir + "sound.wav")),
         "Error: Bad File format - missing or invalid header"},
        {"no such file", QUrl::fromLocalFile(QString::fromStdString(dir + "missing.mid")),
         "Error: Cannot open " + dir + "missing.mid: No such file or directory"},
        {"a folder without MIDI files", QUrl::fromLocalFile(QString::fromStdString(dir + "empty")),
         "Error: Cannot open " + dir + "empty: Is a directory"},
        {"on another computer", QUrl("https://example.org/song.mid"),
         "Error: Cannot open https://example.org/song.mid: only files on this computer can be opened"},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Drop({row.url}), row.box);
        EXPECT_EQ(Title(), "Tarnelio - before.mid");
        EXPECT_NE(midiFile, nullptr) << "the file open before is still open";
    }
}

// Wraps an ordinary MIDI file in a RIFF container of form RMID and drops that.
TEST_F(DroppedFiles, RmidFileOpens)
{
    const std::vector<uint8_t> smf = testsupport::read_file(Song("inner.mid"));
    // Bytes 4 to 7 are the RIFF size, left at zero until the whole length is known.
    std::vector<uint8_t> rmid = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'};
    const uint32_t data = static_cast<uint32_t>(smf.size());
    // RIFF sizes are little-endian: 300, which is 0x12C, is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        rmid.push_back(static_cast<uint8_t>(data >> (8 * i)));
    rmid.insert(rmid.end(), smf.begin(), smf.end());
    // The size leaves out the RIFF tag and the size field itself. A 50-byte MIDI file makes 20 +
    // 50 = 70 bytes in all, so 62 is stored.
    const uint32_t riff = static_cast<uint32_t>(rmid.size() - 8);
    for (int i = 0; i < 4; ++i)
        rmid[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    testsupport::write_file(dir + "song.rmi", rmid);
    EXPECT_EQ(Drop({QUrl::fromLocalFile(QString::fromStdString(dir + "song.rmi"))}), "");
    EXPECT_EQ(Title(), "Tarnelio - song.rmi");
}

TEST_F(DroppedFiles, FileWithAMidiTagButABadHeaderGetsOpensOwnBox)
{
    // The tag is right, but the file ends two bytes into the header's length. Unlike notes.txt, it
    // gets past the check for a MIDI tag, so the old file is closed before the fault is found. The
    // box reads the same in both cases; only midiFile shows the difference.
    testsupport::write_file(dir + "short.mid", {'M', 'T', 'h', 'd', 0, 0});
    EXPECT_EQ(Drop({QUrl::fromLocalFile(QString::fromStdString(dir + "short.mid"))}),
              "Error: Bad File format - missing or invalid header");
    EXPECT_EQ(midiFile, nullptr) << "as Open does, the old file was closed to read this one";
}

}  // namespace
