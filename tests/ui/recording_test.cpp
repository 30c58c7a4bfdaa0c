// Recording from the window: Record... chooses a file in the save dialog, asks before an
// existing one is replaced, says why a path is refused, lights the REC lamp and sets the menu;
// what the file, the mouse and the close send lands in the file in order and with the times
// it left MIDI OUT at, and nothing after Stop Recording. What left MIDI OUT is captured by the
// smf sink on the real-time clock, so a ten-minute song is playing whenever the test looks;
// every wait is for a state, mostly of the recording's own file, which the device keeps valid
// while it runs.
#include "playing_window.h"
#include "program_process.h"

#include "mpu/message_box.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/menus.h"
#include "tests/support/smf_file.h"
#include "ui/keyboard_playing.h"
#include "ui/led.h"
#include "ui/recording.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace playing_window;
using testsupport::timed_message;

int captureCount = 0;

std::string CapturePath() { return TestFile("capture" + std::to_string(captureCount) + ".mid"); }

void UseNextCapture()
{
    ++captureCount;
    setenv("TARNELIO_MIDI_OUT", ("smf:" + CapturePath()).c_str(), 1);
}

// Before any suite opens the output path.
class CaptureSink : public ::testing::Environment {
public:
    void SetUp() override { UseNextCapture(); }
};
const auto* captureSink = ::testing::AddGlobalTestEnvironment(new CaptureSink);

using Bytes = std::vector<uint8_t>;

// The channel messages of a file; *valid false when it does not decode.
std::vector<timed_message> ChannelMessages(const std::string& path, bool* valid = nullptr)
{
    std::string error;
    std::vector<timed_message> messages = testsupport::channel_messages(testsupport::smf_read_timed(path, &error));
    if (valid != nullptr)
        *valid = error.empty();
    return messages;
}

bool IsNoteOff(const Bytes& m)
{
    return m.size() == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0));
}

bool IsSongNoteOn(const Bytes& m)
{
    return m.size() == 3 && m[0] == 0x90 && m[2] == 90;
}

// Index of the first message at or after `from` that pred takes; messages.size() if none.
size_t Find(const std::vector<timed_message>& messages, size_t from, const std::function<bool(const Bytes&)>& pred)
{
    for (size_t i = from; i < messages.size(); ++i)
        if (pred(messages[i].bytes))
            return i;
    return messages.size();
}

std::string BoxText(QWidget* modal)
{
    auto* box = qobject_cast<QMessageBox*>(modal);
    return box ? modal->windowTitle().toStdString() + ": " + box->text().toStdString() : "not a box";
}

class RecordingWindow : public PlayingWindow {
protected:
    void SetUp() override
    {
        // The lamps are made at the first layout of each new window.
        hwndSustainLamp = hwndPlayLamp = hwndRecordLamp = NULLHANDLE;
        InstallWindowMessageBoxes();
        ProgramWindow::SetUp();
        folder = TestFile("recordings");
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        StopRecording();
        ProgramWindow::TearDown();
        fs::permissions(folder, fs::perms::owner_all);
    }

    // Ends the output path, answers what left MIDI OUT, and opens a fresh one as the suite
    // expects. A song still playing stops first: its player thread queues into the output.
    static std::vector<timed_message> EndCapture()
    {
        const std::string path = CapturePath();
        WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(IDM_STOP), 0);
        OutputClose();
        bool valid = false;
        std::vector<timed_message> messages = ChannelMessages(path, &valid);
        EXPECT_TRUE(valid) << path;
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
    // The menu and the lamp agree with the state the recording should be in.
    static void ExpectRecording(bool recording)
    {
        WinSendMsg(hwndClient, WM_INITMENU, 0, 0);
        EXPECT_EQ(Disabled(IDM_RECORD), recording) << "Record...";
        EXPECT_EQ(Disabled(IDM_STOP_RECORDING), !recording) << "Stop Recording";
        EXPECT_EQ(WinQueryWindowUShort(hwndRecordLamp, QWS_LEDSTATE), recording ? LED_ON : LED_OFF) << "REC lamp";
        EXPECT_EQ(Recording(), recording);
    }

    // Record... answered in its dialog with `path` typed (nullptr: the offered name kept),
    // after which `accepted` runs, before the dialog's call returns; then each modal that
    // comes is handed to the next of `boxes` in turn, which answers it; one more fails the
    // test and is closed. What the dialog offered is kept in `offered`.
    void RecordTo(const char* path, std::vector<std::function<void(QWidget*)>> boxes = {},
                  std::function<void()> accepted = {})
    {
        auto steps = std::make_shared<std::vector<std::function<void(QWidget*)>>>(std::move(boxes));
        auto next = std::make_shared<std::function<void()>>();
        *next = [this, steps, next] {
            if (steps->empty()) {
                watch = when_modal([next](QWidget* modal) {
                    ADD_FAILURE() << "a modal more: " << BoxText(modal) << modal->windowTitle().toStdString();
                    (*next)();
                    modal->close();
                });
                return;
            }
            watch = when_modal([steps, next](QWidget* modal) {
                const auto step = steps->front();
                steps->erase(steps->begin());
                (*next)();
                step(modal);
            });
        };
        watch = when_modal([this, path, next, accepted](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr) << BoxText(modal);
            EXPECT_EQ(dialog->windowTitle(), "Record to MIDI File");
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            offered = dialog->directory().absolutePath().toStdString() + "/" + edit->text().toStdString();
            if (path != nullptr)
                edit->setText(QString::fromUtf8(path));
            (*next)();
            static_cast<QDialog*>(dialog)->accept();
            if (accepted)
                accepted();
        });
        Command(IDM_RECORD);
        delete watch;  // a modal that never came is waited for no longer
        *next = nullptr;
    }

    // Runs the application's loop until the close's WM_QUIT ends it, as startup's loop does.
    static void RunLoopToQuit()
    {
        QMSG qmsg;
        while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
            WinDispatchMsg(hab, &qmsg);
    }

    // Waits until the recording's file holds what pred takes.
    static bool FileHolds(const std::string& path, const std::function<bool(const std::vector<timed_message>&)>& pred)
    {
        return QTest::qWaitFor([&] { return pred(ChannelMessages(path)); }, 30000);
    }
    // Waits until the file holds `message`, and after it a note of the song.
    static bool FileHoldsThenASongNote(const std::string& path, const Bytes& message)
    {
        return FileHolds(path, [&](const std::vector<timed_message>& messages) {
            const size_t at = Find(messages, 0, [&](const Bytes& m) { return m == message; });
            return Find(messages, at + 1, IsSongNoteOn) < messages.size();
        });
    }

    std::string folder;
    std::string offered;
    QPointer<QTimer> watch;
};

// The mouse's notes and the song's, recorded while both play, are in the file in the order
// and at the times they left MIDI OUT (the capture's, less the recording's start); nothing
// that sounded after Stop Recording reaches it, even once the device has closed.
TEST_F(RecordingWindow, HoldsTheSongAndTheMouseInOrderAndNothingAfterTheStop)
{
    OpenChosenFile(LongSong());
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    ExpectRecording(false);

    const std::string path = folder + "/take.mid";
    RecordTo(path.c_str());
    ASSERT_TRUE(Recording());
    ExpectRecording(true);

    midiChannel = 4;
    const uint8_t key = BASE_NOTE + 9;
    const Bytes mouseOn{0x93, key, uint8_t(keyVelocity)};
    // A song note, then the mouse's key down over song notes, then up, then a song note.
    ASSERT_TRUE(FileHolds(path, [](const auto& messages) { return Find(messages, 0, IsSongNoteOn) < messages.size(); }));
    Mouse(WM_BUTTON1DOWN, PointOnKey(9));
    ASSERT_TRUE(FileHoldsThenASongNote(path, mouseOn));
    Mouse(WM_BUTTON1UP, PointOnKey(9));
    const auto mouseOff = [key](const Bytes& m) { return IsNoteOff(m) && (m[0] & 0x0F) == 3 && m[1] == key; };
    ASSERT_TRUE(FileHolds(path, [&](const auto& messages) {
        return Find(messages, Find(messages, 0, mouseOff) + 1, IsSongNoteOn) < messages.size();
    }));
    Command(IDM_STOP_RECORDING);
    ExpectRecording(false);
    EXPECT_TRUE(Playing()) << "the song plays on";

    bool valid = false;
    const std::vector<timed_message> recorded = ChannelMessages(path, &valid);
    ASSERT_TRUE(valid);
    const Bytes stopped = testsupport::read_file(path);

    // After the stop the mouse plays again and the song goes on, until a recording of the
    // output's own shows both; the device then closes, which would finish a recording still
    // running.
    const std::string probe = folder + "/after-the-stop.mid";
    ASSERT_EQ(OutputStartRecording(probe.c_str(), false), 0u);
    const Bytes mouseAfter{0x93, uint8_t(BASE_NOTE + 11), uint8_t(keyVelocity)};
    Mouse(WM_BUTTON1DOWN, PointOnKey(11));
    Mouse(WM_BUTTON1UP, PointOnKey(11));
    EXPECT_TRUE(FileHoldsThenASongNote(probe, mouseAfter));
    EXPECT_EQ(OutputStopRecording(), 0u);
    const std::vector<timed_message> captured = EndCapture();
    EXPECT_EQ(testsupport::read_file(path), stopped) << "written after Stop Recording";

    const size_t on = Find(recorded, 0, [&](const Bytes& m) { return m == mouseOn; });
    ASSERT_LT(on, recorded.size());
    const size_t off = Find(recorded, on + 1, mouseOff);
    ASSERT_LT(off, recorded.size());
    EXPECT_LT(Find(recorded, 0, IsSongNoteOn), on) << "a song note before the mouse's";
    EXPECT_LT(Find(recorded, on + 1, IsSongNoteOn), off) << "a song note under the held key";
    EXPECT_LT(Find(recorded, off + 1, IsSongNoteOn), recorded.size()) << "a song note after it";
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [&](const timed_message& m) { return m.bytes == mouseOn; }), 1);

    // Each message is the capture's at the same time from the mouse's note-on, except the
    // note-offs that the stop adds for notes still sounding.
    const auto inCapture = [&](const Bytes& bytes) {
        return std::find_if(captured.begin(), captured.end(), [&](const timed_message& m) { return m.bytes == bytes; });
    };
    const auto capturedOn = inCapture(mouseOn);
    ASSERT_NE(capturedOn, captured.end());
    const double origin_us = capturedOn->time_us - recorded[on].time_us;
    const double end_us = recorded.back().time_us;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const timed_message& r = recorded[i];
        const bool found = std::any_of(captured.begin(), captured.end(), [&](const timed_message& c) {
            return c.bytes == r.bytes && std::abs(c.time_us - origin_us - r.time_us) <= 1000.0;
        });
        if (!found && !(IsNoteOff(r.bytes) && r.time_us == end_us))
            ADD_FAILURE() << "message " << i << " at " << r.time_us << " us is not in the capture";
    }
    EXPECT_NE(inCapture(mouseAfter), captured.end()) << "the mouse played after the stop";

    char stored[CCHMAXPATH] = "";
    PrfQueryProfileString(hini, "Tarnelio", "RecordDir", "", stored, sizeof stored);
    EXPECT_EQ(std::string(stored), folder + "/");
}

// An existing file is replaced only after Yes, in the one question the program asks; No (or
// Escape) goes back to the dialog. A file that comes between the dialog and the start is
// asked about in the same way.
TEST_F(RecordingWindow, AnExistingFileIsReplacedOnlyAfterYes)
{
    const Bytes kept{'k', 'e', 'e', 'p'};
    enum class answer { yes, no_then_cancel, escape_then_cancel };
    struct ReplaceCase {
        const char* name;
        bool appears_after_dialog;
        answer reply;
    } rows[] = {
        {"existing, Yes", false, answer::yes},
        {"existing, No", false, answer::no_then_cancel},
        {"existing, Escape", false, answer::escape_then_cancel},
        {"comes after the dialog, Yes", true, answer::yes},
        {"comes after the dialog, No", true, answer::no_then_cancel},
    };
    for (const ReplaceCase& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder + "/existing.mid";
        fs::remove(path);
        if (!row.appears_after_dialog)
            testsupport::write_file(path, kept);

        std::vector<std::string> questions;
        std::string reopened;
        std::vector<std::function<void(QWidget*)>> boxes;
        boxes.push_back([&](QWidget* box) {
            questions.push_back(BoxText(box));
            auto* question = qobject_cast<QMessageBox*>(box);
            ASSERT_NE(question, nullptr);
            if (row.reply == answer::yes)
                QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
            else if (row.reply == answer::no_then_cancel)
                QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
            else
                QTest::keyClick(question, Qt::Key_Escape);
        });
        if (row.reply != answer::yes)
            boxes.push_back([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                ASSERT_NE(dialog, nullptr) << "back to the dialog: " << BoxText(modal);
                reopened = dialog->selectedFiles().value(0).toStdString();
                dialog->reject();
            });
        // The dialog has closed on a name that was free, and the file comes before the start.
        const auto appears = [&] {
            ASSERT_FALSE(fs::exists(path));
            testsupport::write_file(path, kept);
        };
        RecordTo(path.c_str(), boxes, row.appears_after_dialog ? std::function<void()>(appears) : nullptr);

        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0], "Record to MIDI File: " + path + " exists already.\nDo you want to replace it?");
        if (row.reply == answer::yes) {
            ExpectRecording(true);
            Command(IDM_STOP_RECORDING);
            bool valid = false;
            ChannelMessages(path, &valid);
            EXPECT_TRUE(valid) << "replaced by the recording";
        } else {
            ExpectRecording(false);
            EXPECT_EQ(reopened, path) << "the dialog comes back at the name";
            EXPECT_EQ(testsupport::read_file(path), kept);
        }
    }
}

// A stop signal's quit, posted from another thread as the signal watch posts it, ends the
// dialog and the question as No would end them, starts nothing and leaves the quit for the
// application's loop: the program ends instead of asking again.
TEST_F(RecordingWindow, QuitUnderTheDialogOrTheQuestionRecordsNothing)
{
    const std::string existing = folder + "/existing.mid";
    const Bytes kept{'k', 'e', 'e', 'p'};
    testsupport::write_file(existing, kept);
    const auto quit = [](QWidget*) { std::thread([] { WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0); }).join(); };
    for (const bool underQuestion : {false, true}) {
        SCOPED_TRACE(underQuestion ? "under the question" : "under the dialog");
        std::vector<std::string> shown;
        if (underQuestion) {
            RecordTo(existing.c_str(), {[&](QWidget* box) {
                         shown.push_back(BoxText(box));
                         quit(box);
                     }});
            EXPECT_EQ(shown.size(), 1u);
        } else {
            watch = when_modal(quit);
            Command(IDM_RECORD);
            delete watch;
        }
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        ExpectRecording(false);
        EXPECT_EQ(testsupport::read_file(existing), kept);
        RunLoopToQuit();
    }
}

// A path the device cannot record to gets an "Error" box with its reason, asks nothing,
// and changes nothing else: the song plays on, no lamp, no folder stored.
TEST_F(RecordingWindow, AnUnwritablePathIsSaidAndThePlayerGoesOn)
{
    OpenChosenFile(LongSong());
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    const TID player = playerTid;
    const struct {
        const char* name;
        std::string path;
    } rows[] = {
        {"a folder that does not exist", folder + "/absent/take.mid"},
        {"a folder where no file can be made", "/proc/take.mid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> shown;
        RecordTo(row.path.c_str(), {[&](QWidget* box) {
                     shown.push_back(BoxText(box));
                     box->close();
                 }});
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].rfind("Error: ", 0), 0u) << shown[0];
        EXPECT_NE(shown[0].find(row.path), std::string::npos) << shown[0];
        ExpectRecording(false);
        EXPECT_TRUE(Playing());
        EXPECT_EQ(playerTid, player);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_FALSE(fs::exists(folder + "/absent"));
    char stored[CCHMAXPATH] = "";
    EXPECT_FALSE(PrfQueryProfileString(hini, "Tarnelio", "RecordDir", "", stored, sizeof stored) > 1) << stored;
}

// The dialog offers recording.mid in the folder recorded to last; a stored value that names
// no folder offers it in the home folder instead.
TEST_F(RecordingWindow, TheDialogOffersTheLastFolderOrTheHomeFolder)
{
    const std::string home = std::getenv("HOME");
    testsupport::write_file(folder + "/a-file", {'x'});
    const std::string inHome = home + "/recording.mid";
    const struct {
        const char* name;
        bool store;
        std::string stored;
        std::string offered;
    } rows[] = {
        {"none stored", false, "", inHome},
        {"a folder", true, folder + "/", folder + "/recording.mid"},
        {"a folder without its slash", true, folder, folder + "/recording.mid"},
        {"a file", true, folder + "/a-file", inHome},
        {"a folder that is gone", true, folder + "/gone/", inHome},
        {"a relative path", true, "recordings/", inHome},
        {"empty", true, "", inHome},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PrfWriteProfileString(hini, "Tarnelio", "RecordDir", row.store ? row.stored.c_str() : nullptr);
        std::string offeredNow;
        watch = when_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr) << BoxText(modal);
            offeredNow = dialog->directory().absolutePath().toStdString() + "/" +
                         dialog->findChild<QLineEdit*>("fileNameEdit")->text().toStdString();
            dialog->reject();
        });
        Command(IDM_RECORD);
        delete watch;
        EXPECT_EQ(offeredNow, row.offered);
        ExpectRecording(false);
    }
}

// The window's close while it records, a key held: the recording ends first, so the file is
// complete with the key's end, and nothing later reaches it.
TEST_F(RecordingWindow, CloseEndsTheRecordingWithItsFileComplete)
{
    OpenChosenFile(LongSong());
    Command(IDM_PLAY);
    ASSERT_TRUE(QTest::qWaitFor(Playing, 30000));
    const std::string path = folder + "/closed.mid";
    RecordTo(path.c_str());
    ASSERT_TRUE(Recording());
    midiChannel = 2;
    const uint8_t key = BASE_NOTE + 14;
    Mouse(WM_BUTTON1DOWN, PointOnKey(14));
    ASSERT_TRUE(FileHolds(path, [&](const auto& messages) {
        return Find(messages, 0, [&](const Bytes& m) { return m == Bytes{0x91, key, uint8_t(keyVelocity)}; }) <
               messages.size();
    }));

    WinPostMsg(hwndClient, WM_CLOSE, 0, 0);
    RunLoopToQuit();
    EXPECT_FALSE(Recording());
    bool valid = false;
    const std::vector<timed_message> recorded = ChannelMessages(path, &valid);
    ASSERT_TRUE(valid);
    const Bytes closed = testsupport::read_file(path);
    ASSERT_FALSE(recorded.empty());
    EXPECT_TRUE(IsNoteOff(recorded.back().bytes) || (recorded.back().bytes[0] & 0xF0) == 0xB0)
        << "ends with the notes' ends";
    const size_t on = Find(recorded, 0, [&](const Bytes& m) { return m == Bytes{0x91, key, uint8_t(keyVelocity)}; });
    EXPECT_LT(Find(recorded, on + 1, [&](const Bytes& m) { return IsNoteOff(m) && (m[0] & 0x0F) == 1 && m[1] == key; }),
              recorded.size())
        << "the held key ends in the file";
    EndCapture();
    EXPECT_EQ(testsupport::read_file(path), closed) << "written after the close";
}

// The program itself under Xvfb and openbox, driven by keys as a user drives it (xdotool):
// Record... with the name offered, Play, then SIGKILL while it records. What it played up
// to about a second before is at the path, a valid file of the song's notes in order.
TEST(RecordingKilled, TheProgramKilledWhileItRecordsLeavesAValidFile)
{
    using namespace std::chrono_literals;
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "wmctrl"})
        if (!uitest::have_program(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    const std::string dir = uitest::scratch_dir("recording_killed");
    // A note every 100 ms for ten minutes, each ended before the next.
    testsupport::smf_track track;
    constexpr uint32_t NOTES = 6000;
    const auto key_of = [](uint32_t i) { return uint8_t(40 + i * 7 % 41); };
    for (uint32_t i = 0; i < NOTES; ++i) {
        track.events.push_back({i * 24, {0x90, key_of(i), 80}});
        track.events.push_back({i * 24 + 18, {0x80, key_of(i), 0}});
    }
    const std::string song = dir + "/song.mid";
    testsupport::write_file(song, testsupport::smf_build(0, 120, {track}));

    uitest::x_server x = uitest::start_x_server(dir);
    if (x.display.empty())
        GTEST_SKIP() << "Xvfb did not come up";
    // openbox gives a new window the focus; its own key bindings would take Alt+F.
    const std::string config = dir + "/openbox.xml";
    std::ofstream(config) << "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                             "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>"
                             "<mouse></mouse><keyboard></keyboard></openbox_config>\n";
    uitest::program_child wm =
        uitest::start_program({"--config-file", config}, dir, {{"DISPLAY", x.display}}, {}, "/usr/bin/openbox");
    const std::string xdotool = "DISPLAY=" + x.display + " timeout 20 xdotool ";
    ASSERT_TRUE(uitest::wait_until([&] {
        return uitest::command_output("DISPLAY=" + x.display + " wmctrl -m >/dev/null 2>&1 && echo up") == "up\n";
    }, 20s)) << "openbox did not start";

    const std::string path = dir + "/recording.mid";
    uitest::program_child app = uitest::start_program(
        {song}, dir,
        {{"DISPLAY", x.display}, {"HOME", dir}, {"TARNELIO_MIDI_OUT", "null"}, {"TARNELIO_INI", dir + "/tarnelio.ini"}},
        {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"});
    ASSERT_GT(app.pid, 0);
    const std::string pid = std::to_string(app.pid);
    // The windows of the program that show, by X id.
    const auto shown = [&](const std::string& name = "") {
        std::string query = xdotool + "search --onlyvisible --pid " + pid;
        if (!name.empty())
            query += " --all --name '^" + name + "$'";
        std::vector<std::string> ids;
        std::istringstream lines(uitest::command_output(query + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);)
            ids.push_back(line);
        return ids;
    };
    const auto active = [&] {
        std::string id = uitest::command_output(xdotool + "getactivewindow 2>/dev/null");
        return id.substr(0, id.find('\n'));
    };
    const auto key = [&](const std::string& keys) { uitest::command_output(xdotool + "key --clearmodifiers " + keys); };
    const auto fail = [&](const char* what) {
        kill(app.pid, SIGKILL);
        return std::string(what) + "; the program said: " + uitest::read_text(app.err_path);
    };

    std::string main;
    ASSERT_TRUE(uitest::wait_until([&] {
        const auto ids = shown("Tarnelio - song.mid");
        main = ids.empty() ? "" : ids.front();
        return !main.empty() && active() == main;
    }, 30s)) << fail("the window did not show with the song open");

    // File (Alt+F), Record... (R): the dialog, its name offered in the home folder; Enter.
    const auto dialog_active = [&] {
        const auto dialog = shown("Record to MIDI File");
        return !dialog.empty() && active() == dialog.front();
    };
    key("alt+f");
    ASSERT_TRUE(uitest::wait_until([&] { return shown().size() > 1; }, 20s)) << fail("the File menu did not open");
    // A menu may show a moment before it takes the keys: R again while it is still up.
    ASSERT_TRUE(uitest::wait_until([&] {
        if (shown().size() == 2 && shown("Record to MIDI File").empty())
            key("r");
        return uitest::wait_until(dialog_active, 2s);
    }, 20s)) << fail("the Record dialog did not come");
    key("Return");
    ASSERT_TRUE(uitest::wait_until([&] { return shown("Record to MIDI File").empty() && active() == main; }, 20s))
        << fail("the dialog did not close");
    ASSERT_TRUE(uitest::wait_until([&] { return fs::exists(path); }, 20s)) << fail("no recording began");
    key("ctrl+p");

    constexpr size_t SEEN_BEFORE_KILL = 30;
    // The notes only: the song's start sends its channel reset first.
    const auto notes = [&](bool* valid = nullptr) {
        std::vector<timed_message> messages = ChannelMessages(path, valid);
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [](const timed_message& m) { return (m.bytes[0] & 0xE0) != 0x80; }),
                       messages.end());
        return messages;
    };
    const bool written = uitest::wait_until([&] { return notes().size() >= SEEN_BEFORE_KILL; }, 30s);
    kill(app.pid, SIGKILL);
    const uitest::program_result ended = uitest::wait_program(app, 20s);
    kill(wm.pid, SIGTERM);
    uitest::wait_program(wm, 20s);
    uitest::stop_x_server(x);
    ASSERT_TRUE(written) << "the file held " << notes().size() << " notes; " << ended.err;
    EXPECT_EQ(ended.exit_code, -1) << "ended by the signal";

    // The song's notes from its first, in order, each ended before the next; the last may
    // have been cut at its note-on.
    bool valid = false;
    const std::vector<timed_message> recorded = notes(&valid);
    ASSERT_TRUE(valid) << "the file does not decode";
    ASSERT_GE(recorded.size(), SEEN_BEFORE_KILL);
    for (size_t i = 0; i < recorded.size(); ++i) {
        const uint32_t note = uint32_t(i / 2);
        const Bytes& m = recorded[i].bytes;
        if (i % 2 == 0) {
            ASSERT_EQ(m, (Bytes{0x90, key_of(note), 80})) << "message " << i;
        } else {
            ASSERT_TRUE(IsNoteOff(m) && (m[0] & 0x0F) == 0 && m[1] == key_of(note)) << "message " << i;
        }
        if (i > 0) {
            EXPECT_GT(recorded[i].time_us, recorded[i - 1].time_us) << "message " << i;
        }
    }
    std::printf("killed while recording: the file held %zu notes' messages (%.1f s of the song)\n", recorded.size(),
                (recorded.back().time_us - recorded.front().time_us) / 1e6);
}

}  // namespace
