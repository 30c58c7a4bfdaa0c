// The main window's procedure on the program's own window: the settings read at startup, the
// command enabling in each playback state, Open's refusals, the player's reports (lamp and
// boxes) and the close while a song plays and keys are held. What leaves MIDI OUT is captured
// by the smf sink on the real-time clock, so a ten-minute song is still playing whenever the
// test looks; every wait is for a state.
#include "playing_window.h"

#include "midi/player.h"
#include "mpu/message_box.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/menus.h"
#include "tests/support/smf_file.h"
#include "ui/keyboard_playing.h"
#include "ui/led.h"

#include <QFileDialog>
#include <QMessageBox>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace playing_window;
using testsupport::timed_message;

int captureCount = 0;

void UseNextCapture()
{
    const std::string sink = "smf:" + TestFile("capture" + std::to_string(++captureCount) + ".mid");
    setenv("TARNELIO_MIDI_OUT", sink.c_str(), 1);
}

// Before any suite opens the output path.
class CaptureSink : public ::testing::Environment {
public:
    void SetUp() override { UseNextCapture(); }
};
const auto* captureSink = ::testing::AddGlobalTestEnvironment(new CaptureSink);

class MainWindow : public PlayingWindow {
protected:
    void SetUp() override
    {
        // The lamps are made at the first layout of each new window.
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
    }
    // Ends the output path, answers what left MIDI OUT, and opens a fresh one as the suite
    // expects.
    static std::vector<timed_message> EndCapture()
    {
        const std::string path = TestFile("capture" + std::to_string(captureCount) + ".mid");
        OutputClose();
        std::string error;
        std::vector<timed_message> messages = testsupport::smf_read_timed(path, &error);
        EXPECT_EQ(error, "");
        UseNextCapture();
        EXPECT_TRUE(OutputOpen());
        OutputStart();
        return messages;
    }

    static bool Disabled(USHORT id)
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        return ((ULONG)(uintptr_t)(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(id, TRUE), MPFROMSHORT(MIA_DISABLED))) &
                MIA_DISABLED) != 0;
    }
    static USHORT PlayLamp() { return WinQueryWindowUShort(hwndPlayLamp, QWS_LEDSTATE); }

    // Runs the application's loop until the close's WM_QUIT ends it, as startup's loop does.
    static void RunLoopToQuit()
    {
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
            WinDispatchMsg(hab, &qmsg);
    }
};

struct VelocityCase {
    const char* name;
    bool stored;
    int32_t value;
    int32_t expected;
};

TEST_F(MainWindow, StoredVelocityOutsideTheMidiRangeReadsAsTheDefault)
{
    const VelocityCase rows[] = {
        {"none stored", false, 0, 127}, {"64", true, 64, 64},      {"0", true, 0, 0},
        {"127", true, 127, 127},        {"128", true, 128, 127},   {"-1", true, -1, 127},
        {"0x90 status byte", true, 0x90, 127}, {"huge", true, 1 << 30, 127},
    };
    for (const VelocityCase& row : rows) {
        SCOPED_TRACE(row.name);
        PrfWriteProfileData(hini, "Tarnelio", "Velo", row.stored ? &row.value : nullptr, sizeof row.value);
        keyVelocity = -5;
        LoadSettings();
        EXPECT_EQ(keyVelocity, row.expected);
    }
    // A value of another size is not a velocity.
    const int16_t narrow = 64;
    PrfWriteProfileData(hini, "Tarnelio", "Velo", &narrow, sizeof narrow);
    LoadSettings();
    EXPECT_EQ(keyVelocity, 127);
}

TEST_F(MainWindow, CommandEnablingFollowsThePlaybackState)
{
    struct Expected {
        bool play, stop, cont;
    };
    const auto check = [](const char* state, Expected expected) {
        SCOPED_TRACE(state);
        WinSendMsg(hwndClient, WM_INITMENU, 0, 0);
        EXPECT_FALSE(Disabled(IDM_OPEN));
        EXPECT_EQ(!Disabled(IDM_PLAY), expected.play);
        EXPECT_EQ(!Disabled(IDM_STOP), expected.stop);
        EXPECT_EQ(!Disabled(IDM_CONTINUE), expected.cont);
    };
    check("no file", {false, false, false});
    OpenChosenFile(LongSong());
    ASSERT_NE(midiFile, nullptr);
    check("file open, never played", {true, false, false});

    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    check("playing", {false, true, false});
    Command(IDM_STOP);
    ASSERT_EQ(playerTid, 0u);
    check("stopped in the middle", {true, false, true});

    Command(IDM_CONTINUE);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    check("continued", {false, true, false});
    // Play and Continue while a run goes start no second thread.
    const TID running = playerTid;
    Command(IDM_PLAY);
    Command(IDM_CONTINUE);
    EXPECT_EQ(playerTid, running);
    Command(IDM_STOP);
    // A second Stop with no thread left does nothing.
    Command(IDM_STOP);
    EXPECT_EQ(playerTid, 0u);
    check("stopped again", {true, false, true});
}

TEST_F(MainWindow, PlayerReportsSetThePlayLamp)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Loading: the lamp blinks, its lit and dark phases taking turns.
        WinSendMsg(hwndClient, UM_PLAYER_LOADING, 0, 0);
        const USHORT phase = PlayLamp();
        EXPECT_TRUE(QTest::qWaitFor([&] { return PlayLamp() != phase; }, 5000)) << "blinking";
        EXPECT_TRUE(QTest::qWaitFor([&] { return PlayLamp() == phase; }, 5000)) << "blinking on";
        WinSendMsg(hwndClient, UM_PLAYER_PLAYING, 0, 0);
        EXPECT_EQ(PlayLamp(), LED_ON);
        WinSendMsg(hwndClient, UM_PLAYER_DONE, 0, 0);
        EXPECT_EQ(PlayLamp(), LED_OFF);
    }
}

std::string BoxText(QWidget* modal)
{
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box ? modal->windowTitle().toStdString() + ": " + box->text().toStdString() : "not a box";
}

// A report whose box is up shows nothing more; another report stacks its own box over it,
// and once dismissed the first report's box can come again.
TEST_F(MainWindow, ReportBoxesAreNotStackedTwice)
{
    std::vector<std::string> shown;
    when_modal([&](QWidget* first) {
        shown.push_back(BoxText(first));
        WinSendMsg(hwndClient, UM_BAD_TRACK, 0, 0);
        // The same box asked for from another thread (the output thread's warnings come so).
        std::thread([] { MessageBoxWarn("Error", "Invalid track header"); }).join();
        when_modal([&](QWidget* second) {
            shown.push_back(BoxText(second));
            second->close();
        });
        WinSendMsg(hwndClient, UM_TRACK_LIMIT, 0, 0);
        first->close();
    });
    WinSendMsg(hwndClient, UM_BAD_TRACK, 0, 0);
    EXPECT_EQ(shown, (std::vector<std::string>{"Error: Invalid track header",
                                               "Sorry - Program Limitation: Too many tracks - only 16 will play"}));

    std::string again;
    when_modal([&](QWidget* box) {
        again = BoxText(box);
        box->close();
    });
    WinSendMsg(hwndClient, UM_SINGLE_TRACK, 0, 0);
    EXPECT_EQ(again, "Warning: Invalid number of tracks for this file format.  Only first track will play");
}

TEST_F(MainWindow, OpenSetsTheTitleAndStoresTheFolderWhole)
{
    // A folder path longer than a short buffer would hold, to see it stored whole.
    std::string dir = std::string(std::getenv("TEST_TMPDIR")) + "/";
    for (int i = 0; i < 6; ++i)
        dir += std::string(60, char('a' + i)) + "/";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(LongSong(), dir + "song.mid", std::filesystem::copy_options::overwrite_existing);
    OpenChosenFile(dir + "song.mid");
    ASSERT_NE(midiFile, nullptr);
    char title[256] = "";
    WinQueryWindowText(hwndFrame, sizeof title, title);
    EXPECT_STREQ(title, "Tarnelio - song.mid");
    char stored[CCHMAXPATH] = "";
    PrfQueryProfileString(hini, "Tarnelio", "OpenDir", "", stored, sizeof stored);
    EXPECT_EQ(std::string(stored), dir);
}

// Every note-on that left MIDI OUT has its note-off on the same channel after it.
void ExpectNoStuckNotes(const std::vector<timed_message>& messages)
{
    std::map<std::pair<int, int>, int> sounding;  // (channel, key) -> note-ons not yet off
    for (const timed_message& m : messages) {
        if (m.bytes.size() < 3)
            continue;
        const int kind = m.bytes[0] & 0xF0, channel = m.bytes[0] & 0x0F;
        if (kind == 0x90 && m.bytes[2] != 0)
            ++sounding[{channel, m.bytes[1]}];
        else if ((kind == 0x80 || kind == 0x90) && sounding[{channel, m.bytes[1]}] > 0)
            --sounding[{channel, m.bytes[1]}];
        else if (kind == 0xB0 && (m.bytes[1] == 123 || m.bytes[1] == 120))
            for (auto& [note, count] : sounding)
                if (note.first == channel)
                    count = 0;
    }
    for (const auto& [note, count] : sounding)
        EXPECT_EQ(count, 0) << "channel " << note.first + 1 << " key " << note.second << " left sounding";
}

// The close while a song plays: the player stops, a key held with button 1 and one held by
// the sustain button are silenced on their note-on's channel, and the loop ends.
TEST_F(MainWindow, CloseDuringPlaybackSilencesHeldKeys)
{
    OpenChosenFile(LongSong());
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    // The song's first note has left MIDI OUT: something sounds.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            MpuSounding now{};
            return OutputSounding(&now) && std::any_of(std::begin(now.keys), std::end(now.keys), [](BYTE k) { return k != 0; });
        },
        30000));

    midiChannel = 3;  // as the Ch: spin button would set it
    Mouse(WM_BUTTON2DOWN, PointOnKey(9));
    Mouse(WM_BUTTON1DOWN, PointOnKey(9));
    Mouse(WM_BUTTON1UP, PointOnKey(9));  // sounds on under the sustain button
    midiChannel = 5;
    Mouse(WM_BUTTON1DOWN, PointOnKey(19));  // held

    WinPostMsg(hwndClient, WM_CLOSE, 0, 0);
    RunLoopToQuit();
    EXPECT_EQ(playerTid, 0u);
    EXPECT_EQ(playerActive.load(), 0);
    const std::vector<timed_message> messages = EndCapture();

    const auto count = [&](std::vector<uint8_t> bytes) {
        return std::count_if(messages.begin(), messages.end(), [&](const timed_message& m) { return m.bytes == bytes; });
    };
    const uint8_t keyA = BASE_NOTE + 9, keyG = BASE_NOTE + 19;
    EXPECT_EQ(count({0x92, keyA, uint8_t(keyVelocity)}), 1);
    EXPECT_EQ(count({0x94, keyG, uint8_t(keyVelocity)}), 1);
    EXPECT_GT(count({0x90, 60, 90}), 0) << "the song was playing";
    ExpectNoStuckNotes(messages);
}

// A stop signal's quit, posted from another thread as the signal watch posts it, ends each
// modal window as its Cancel would: nothing is stored, no file is opened, and the quit is
// left for the application's loop, which then ends.
TEST_F(MainWindow, QuitUnderAModalWindowEndsItAsCancel)
{
    const struct {
        const char* name;
        std::function<void()> open;
    } rows[] = {
        {"Key Velocity", [] { Command(IDM_VELOCITY); }},
        {"Filters", [] { Command(IDM_FILTERS); }},
        {"About", [] { Command(IDM_ABOUT); }},
        {"Open MIDI File", [] { Command(IDM_OPEN); }},
        {"message box", [] { MessageBoxWarn("Warning", "a sink failed"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool shown = false;
        when_modal([&](QWidget*) {
            shown = true;
            std::thread([] { WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0); }).join();
        });
        row.open();
        EXPECT_TRUE(shown);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        RunLoopToQuit();
    }
    int32_t velocity = 0;
    ULONG size = sizeof velocity;
    EXPECT_FALSE(PrfQueryProfileData(hini, "Tarnelio", "Velo", &velocity, &size)) << "the velocity was stored";
    uint16_t filters = 0;
    size = sizeof filters;
    EXPECT_FALSE(PrfQueryProfileData(hini, "Tarnelio", "Filter", &filters, &size)) << "the filters were stored";
    EXPECT_EQ(midiFile, nullptr);
}

// A song of one note, half a second long at division 96.
std::vector<uint8_t> OneNoteSong()
{
    testsupport::smf_track track;
    track.events.push_back({0, {0x90, 60, 90}});
    track.events.push_back({96, {0x80, 60, 0}});
    return testsupport::smf_build(0, 96, {track});
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A chunk with a little-endian length, as RIFF files have them, padded to an even length.
std::vector<uint8_t> RiffChunk(const char* tag, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(tag, tag + 4);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(data.size() >> shift));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2)
        out.push_back(0);
    return out;
}

// A path that cannot be opened, or names no regular file, gets a box that says so, without
// the window waiting on it; a file that opens and fails the header check gets the check's
// box. Either way no file is open afterwards and the title stays.
TEST_F(MainWindow, OpenSaysWhyAFileIsRefused)
{
    const std::string fifo = TestFile("song.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string locked = TestFile("locked.mid");
    testsupport::write_file(locked, OneNoteSong());
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const std::string text = TestFile("notes.mid");
    testsupport::write_file(text, {'n', 'o', 't', 'e', 's', '\n'});
    std::vector<uint8_t> noTracks = testsupport::smf_build(1, 96, {});
    const std::string empty = TestFile("no-tracks.mid");
    testsupport::write_file(empty, noTracks);
    std::vector<uint8_t> divisionZero = OneNoteSong();
    divisionZero[12] = divisionZero[13] = 0;
    const std::string zero = TestFile("division-0.mid");
    testsupport::write_file(zero, divisionZero);
    const std::string dir = std::getenv("TEST_TMPDIR");

    const struct {
        const char* name;
        std::string path;
        std::string box;
        bool unprivileged;  // opened by a user that the file's mode shuts out
    } rows[] = {
        {"missing", TestFile("absent.mid"), "Error: Cannot open " + TestFile("absent.mid") + ": No such file or directory", false},
        {"no read permission", locked, "Error: Cannot open " + locked + ": Permission denied", true},
        {"directory", dir, "Error: Cannot open " + dir + ": Is a directory", false},
        {"FIFO", fifo, "Error: Cannot open " + fifo + ": a named pipe, not a file", false},
        {"character device", "/dev/zero", "Error: Cannot open /dev/zero: a device, not a file", false},
        {"no header", text, "Error: Bad File format - missing or invalid header", false},
        {"no tracks", empty, "Error: Strange File format - no tracks!", false},
        {"division 0", zero, "Error: Bad File format - unusable division 0x0000", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string box;
        QPointer<QTimer> watch = when_modal([&](QWidget* modal) {
            box = BoxText(modal);
            modal->close();
        });
        // Root reads any file: the open is tried as nobody.
        const bool drop = row.unprivileged && geteuid() == 0;
        if (drop) {
            ASSERT_EQ(seteuid(65534), 0);
        }
        OpenChosenFile(row.path);
        if (drop) {
            ASSERT_EQ(seteuid(0), 0);
        }
        delete watch;  // a box that never came is waited for no longer
        EXPECT_EQ(box, row.box);
        EXPECT_EQ(midiFile, nullptr);
        char title[256] = "";
        WinQueryWindowText(hwndFrame, sizeof title, title);
        EXPECT_STREQ(title, "Tarnelio");
    }
}

// Files the format allows beside the plain ones open without a box and play: chunks of
// unknown types are passed over, and an RMID file plays the SMF of its data chunk.
TEST_F(MainWindow, OpenAcceptsUnknownChunksAndRmidFiles)
{
    const std::vector<uint8_t> song = OneNoteSong();
    const std::vector<uint8_t> header(song.begin(), song.begin() + 14), track(song.begin() + 14, song.end());
    const std::vector<uint8_t> junk = {'J', 'u', 'n', 'k', 0, 0, 0, 3, 'a', 'b', 'c'};
    const std::vector<uint8_t> info = RiffChunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 2, 0, 0, 0, 'x', 0});
    const struct {
        const char* name;
        std::vector<uint8_t> content;
    } rows[] = {
        {"unknown-before.mid", Concat({header, junk, track})},
        {"unknown-after.mid", Concat({header, track, junk})},
        {"plain.rmi", RiffChunk("RIFF", Concat({{'R', 'M', 'I', 'D'}, RiffChunk("data", song)}))},
        {"info.rmi", RiffChunk("RIFF", Concat({{'R', 'M', 'I', 'D'}, info, RiffChunk("data", song), info}))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = TestFile(row.name);
        testsupport::write_file(path, row.content);
        std::string box;
        QPointer<QTimer> watch = when_modal([&](QWidget* modal) {
            box = BoxText(modal);
            modal->close();
        });
        OpenChosenFile(path);
        EXPECT_EQ(box, "");
        ASSERT_NE(midiFile, nullptr);
        char title[256] = "";
        WinQueryWindowText(hwndFrame, sizeof title, title);
        EXPECT_EQ(std::string(title), std::string("Tarnelio - ") + row.name);

        Command(IDM_PLAY);
        ASSERT_TRUE(QTest::qWaitFor([] { return playerActive.load() == 0 && songFinished.load() == 1 && PlayLamp() == LED_OFF; }, 30000));
        const std::vector<timed_message> messages = EndCapture();
        const auto has = [&](uint8_t status, uint8_t key) {
            return std::any_of(messages.begin(), messages.end(), [&](const timed_message& m) {
                return m.bytes.size() == 3 && m.bytes[0] == status && m.bytes[1] == key;
            });
        };
        EXPECT_TRUE(has(0x90, 60)) << "the note";
        EXPECT_TRUE(has(0x80, 60)) << "its end";
        delete watch;
        EXPECT_EQ(box, "") << "no report of the player";
    }
}

// The Open command's dialog offers its pattern first, then MIDI files by every extension in
// use, then every file.
TEST_F(MainWindow, OpenOffersMidiFilesByEveryExtension)
{
    std::vector<std::string> filters;
    QPointer<QTimer> watch = when_modal([&](QWidget* modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(modal))
            for (const QString& filter : dialog->nameFilters())
                filters.push_back(filter.toStdString());
        static_cast<QDialog*>(modal)->reject();
    });
    Command(IDM_OPEN);
    delete watch;
    EXPECT_EQ(filters, (std::vector<std::string>{"*.mid", "MIDI files (*.mid *.midi *.kar *.rmi)", "All files (*)"}));
    EXPECT_EQ(midiFile, nullptr);
}

}  // namespace
