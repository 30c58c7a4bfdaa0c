// The program's shortcut keys on its own window, typed into the focused Ch: spin field as a
// user would: each reaches its command only while its menu item is enabled. The output path
// runs on the real-time clock with the null sink here, and the song lasts ten minutes, so a
// run is still playing whenever the test looks (every wait is for a state, never a time).
#include "program_window.h"

#include "midi/player.h"
#include "tests/support/smf_file.h"

#include <QKeyEvent>

#include <cstdlib>
#include <fstream>

namespace {

using program_window::ProgramWindow;

// Before any suite opens the output path.
class RealTimeClock : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null", 1); }
};
const auto* realTimeClock = ::testing::AddGlobalTestEnvironment(new RealTimeClock);

// One note every half second for ten minutes.
std::string long_song()
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 1200; ++i) {
        track.events.push_back({i * 120, {0x90, uint8_t(60 + i % 12), 90}});
        track.events.push_back({i * 120 + 60, {0x80, uint8_t(60 + i % 12), 0}});
    }
    const std::vector<uint8_t> bytes = testsupport::smf_build(0, 120, {track});
    const std::string path = std::string(std::getenv("TEST_TMPDIR")) + "/long.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

class Shortcuts : public ProgramWindow {
protected:
    void SetUp() override
    {
        ProgramWindow::SetUp();
        WinSetFocus(HWND_DESKTOP, hwndChannelSpin);
        field = QApplication::focusWidget();
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field == pm::widget_of(hwndChannelSpin) || pm::widget_of(hwndChannelSpin)->isAncestorOf(field))
            << "the Ch: spin field has the focus";
    }

    // Ctrl and the letter, with the character the keyboard gives for it.
    void ctrl(char letter)
    {
        const auto key = static_cast<Qt::Key>(Qt::Key_A + (letter - 'a'));
        const QString text(QChar(letter - 'a' + 1));
        QTest::sendKeyEvent(QTest::Press, field, key, text, Qt::ControlModifier);
        QTest::sendKeyEvent(QTest::Release, field, key, text, Qt::ControlModifier);
    }

    static bool playing() { return playerActive.load() == 1 && playerTid != 0; }
    static bool stopped() { return playerTid == 0 && playerActive.load() == 0; }

    QWidget* field = nullptr;
};

TEST_F(Shortcuts, PlayStopAndContinueFollowTheCommandEnabling)
{
    // No file: Play, Stop and Continue are disabled, and Ctrl+r is no shortcut at all.
    for (char letter : {'p', 's', 'c', 'r'}) {
        ctrl(letter);
        EXPECT_TRUE(stopped()) << "Ctrl+" << letter << " with no file";
    }

    OpenChosenFile(long_song());
    ASSERT_NE(midiFile, nullptr);
    ctrl('s');
    EXPECT_TRUE(stopped()) << "Ctrl+s with nothing playing";

    ctrl('p');
    ASSERT_TRUE(playing()) << "Ctrl+p plays the open file";
    const TID first = playerTid;
    ctrl('p');
    EXPECT_EQ(playerTid, first) << "Ctrl+p while the file plays starts no second run";
    ctrl('c');
    EXPECT_EQ(playerTid, first) << "Ctrl+c while the file plays";
    // Once the file is loaded and merging, a stop leaves a song to continue.
    ASSERT_TRUE(QTest::qWaitFor([] { return songFinished.load() == 0; }, 30000));

    ctrl('s');
    EXPECT_TRUE(stopped()) << "Ctrl+s stops the run";
    ASSERT_EQ(songFinished.load(), 0u);

    ctrl('r');
    EXPECT_TRUE(stopped()) << "Ctrl+r is not Continue";
    ctrl('c');
    EXPECT_TRUE(playing()) << "Ctrl+c continues the stopped song, the spin field focused";
    EXPECT_NE(playerTid, first);
    ctrl('s');
    EXPECT_TRUE(stopped());
}

TEST_F(Shortcuts, OpenVelocityAndFiltersAlwaysWork)
{
    struct row {
        char letter;
        const char* title;
    };
    const row rows[] = {{'o', "Open MIDI File"}, {'v', "Key Velocity"}, {'f', "Filters"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        std::string opened;
        when_modal([&](QWidget* modal) {
            opened = modal->windowTitle().toStdString();
            modal->close();
        });
        ctrl(r.letter);
        // The command runs its modal window from the key; it has been shown and closed.
        EXPECT_EQ(opened, r.title);
    }
}

}  // namespace
