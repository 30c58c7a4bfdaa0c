// The position in the strip on the program's own window, the song played on the real-time
// clock into a null sink: the keys Left, Right and Home (sent as WM_CHAR) move by bars across
// a metre change and to the start, stopped and playing; the slider moves playback; the time
// and the bar follow the device's clock while the song plays; a seek while stopped is where
// Continue goes on. Every wait is for a state.
#include "playing_window.h"

#include "midi/seek.h"
#include "platform/pm/controls.h"
#include "platform/pm/resources.h"
#include "ui/transport.h"

#include <QSlider>

#include <string>

namespace {

using namespace playing_window;

constexpr int WAIT_MS = 20000;
constexpr uint16_t DIVISION = 120;
// 4/4 for two bars, then 3/4: bars start at 0, 480, 960, 1320, 1680...
constexpr uint32_t METRE_CHANGE_TICK = 960;
constexpr uint32_t QUARTERS = 1200;  // ten minutes at 120 a minute

class NullSink : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null", 1); }
};
const auto* nullSink = ::testing::AddGlobalTestEnvironment(new NullSink);

std::string MetreSong()
{
    testsupport::smf_track track;
    track.events.push_back({0, {0xFF, 0x58, 0x04, 4, 2, 24, 8}});
    track.events.push_back({METRE_CHANGE_TICK, {0xFF, 0x58, 0x04, 3, 2, 24, 8}});
    for (uint32_t i = 0; i < QUARTERS; ++i) {
        track.events.push_back({i * DIVISION, {0x90, uint8_t(60 + i % 12), 90}});
        track.events.push_back({i * DIVISION + DIVISION / 2, {0x80, uint8_t(60 + i % 12), 0}});
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const auto& a, const auto& b) { return a.tick < b.tick; });
    const std::string path = TestFile("metre.mid");
    testsupport::write_file(path, testsupport::smf_build(0, DIVISION, {track}));
    return path;
}

class Transport : public PlayingWindow {
protected:
    void SetUp() override
    {
        ProgramWindow::SetUp();
        // Wide enough for the strip's position between the lamps and the right-hand part.
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 200, 1400, 220, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        QTest::qWait(0);
    }
    static std::string Text(ULONG id)
    {
        char text[64] = {};
        WinQueryWindowText(WinWindowFromID(hwndClient, id), sizeof text, text);
        return text;
    }
    // A key pressed (or released) on the client, as the layer delivers it.
    static bool Key(USHORT vkey, USHORT more_flags = 0)
    {
        const USHORT flags = KC_VIRTUALKEY | KC_SCANCODE | more_flags;
        const MPARAM mp1 = MPFROM2SHORT(flags, 1);
        return TransportChar(hwndClient, mp1, MPFROM2SHORT(0, vkey)) != 0;
    }
    static bool Press(USHORT vkey) { return Key(vkey) && Key(vkey, KC_KEYUP); }
    static QSlider* Slider()
    {
        const HWND slider = WinWindowFromID(hwndClient, ID_POSITION_SLIDER);
        QWidget* widget = pm::widget_of(slider);
        return widget ? widget->findChild<QSlider*>() : nullptr;
    }
    // Plays the song until the player has scanned it and is under way.
    void PlayUnderWay()
    {
        OpenChosenFile(MetreSong());
        Command(IDM_PLAY);
        ASSERT_TRUE(QTest::qWaitFor([] { return Playing() && SongMap() != nullptr; }, WAIT_MS));
    }
};

struct key_row {
    const char* name;
    USHORT vkey;
    USHORT flags;
    bool taken;
    uint32_t tick;  // where the position is after it
    const char* bar;
};

TEST_F(Transport, KeysMoveByBarsAcrossTheMetreChangeAndHomeToTheStart)
{
    PlayUnderWay();
    Command(IDM_STOP);
    ASSERT_EQ(playerActive.load(), 0u);
    const key_row rows[] = {
        {"Home", VK_HOME, 0, true, 0, "Bar 1:1"},
        {"Right: bar 2", VK_RIGHT, 0, true, 480, "Bar 2:1"},
        {"Right: bar 3, the last in 4/4", VK_RIGHT, 0, true, 960, "Bar 3:1"},
        {"Right: bar 4, 3/4 from bar 3's end", VK_RIGHT, 0, true, 1320, "Bar 4:1"},
        {"Right: bar 5", VK_RIGHT, 0, true, 1680, "Bar 5:1"},
        {"Left: bar 4", VK_LEFT, 0, true, 1320, "Bar 4:1"},
        {"Left: bar 3", VK_LEFT, 0, true, 960, "Bar 3:1"},
        {"Shift+Right is another's", VK_RIGHT, KC_SHIFT, false, 960, "Bar 3:1"},
        {"a release moves nothing", VK_RIGHT, KC_KEYUP, true, 960, "Bar 3:1"},
        {"Left: bar 2", VK_LEFT, 0, true, 480, "Bar 2:1"},
        {"Left: bar 1", VK_LEFT, 0, true, 0, "Bar 1:1"},
        {"Left before the first bar stays", VK_LEFT, 0, true, 0, "Bar 1:1"},
        {"Right again", VK_RIGHT, 0, true, 480, "Bar 2:1"},
    };
    for (const key_row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Key(row.vkey, row.flags), row.taken);
        EXPECT_EQ(PositionTick(), row.tick);
        EXPECT_EQ(Text(ID_POSITION_BAR), row.bar);
    }
    EXPECT_EQ(Text(ID_POSITION_TIME), "0:02 / 9:59");
    EXPECT_EQ(Slider()->value(), int(480 * POSITION_STEPS / SongMap()->length_ticks));

    // Continue goes on from the place, with the clock.
    WinSendMsg(hwndClient, WM_INITMENU, 0, 0);
    Command(IDM_CONTINUE);
    ASSERT_TRUE(QTest::qWaitFor(Playing, WAIT_MS));
    EXPECT_GE(PositionTick(), 480u);
    EXPECT_TRUE(QTest::qWaitFor([] { return Text(ID_POSITION_TIME) == "0:03 / 9:59"; }, WAIT_MS))
        << Text(ID_POSITION_TIME);
    EXPECT_LT(PositionTick(), 480u + 3 * 4 * DIVISION) << "Continue went on from the seek";
}

TEST_F(Transport, TheTimeFollowsTheSongAndKeysAndSliderSeekWhilePlaying)
{
    PlayUnderWay();
    EXPECT_TRUE(QTest::qWaitFor([] { return Text(ID_POSITION_TIME) == "0:01 / 9:59"; }, WAIT_MS))
        << "the time did not follow the song: " << Text(ID_POSITION_TIME);
    EXPECT_TRUE(QTest::qWaitFor([] { return Text(ID_POSITION_BAR) == "Bar 1:4"; }, WAIT_MS))
        << Text(ID_POSITION_BAR);

    // The slider to the middle: the song plays on from five minutes in.
    Slider()->setValue(POSITION_STEPS / 2);
    QTest::qWait(0);
    EXPECT_TRUE(QTest::qWaitFor([] { return Playing() && PositionTick() >= QUARTERS * DIVISION / 2; }, WAIT_MS));
    EXPECT_TRUE(QTest::qWaitFor([] { return Text(ID_POSITION_TIME) == "5:01 / 9:59"; }, WAIT_MS))
        << Text(ID_POSITION_TIME);

    // Home while playing: from the start again, still playing.
    EXPECT_TRUE(Press(VK_HOME));
    EXPECT_TRUE(QTest::qWaitFor([] { return Playing() && Text(ID_POSITION_TIME) == "0:01 / 9:59"; }, WAIT_MS))
        << Text(ID_POSITION_TIME);
    EXPECT_LT(PositionTick(), 4 * DIVISION);

    // Right while playing: the next bar's start, playing on from there.
    const uint32_t before = PositionTick();
    EXPECT_TRUE(Press(VK_RIGHT));
    EXPECT_GE(PositionTick(), 480u);
    EXPECT_GT(PositionTick(), before);
    EXPECT_TRUE(QTest::qWaitFor(Playing, WAIT_MS));

    // Stop: the position stays where the music was.
    Command(IDM_STOP);
    const uint32_t stopped = PositionTick();
    EXPECT_GE(stopped, 480u);
    EXPECT_EQ(Text(ID_POSITION_BAR), "Bar " + std::to_string(midi::tick_to_bar_beat(*SongMap(), stopped).bar) + ":" +
                                         std::to_string(midi::tick_to_bar_beat(*SongMap(), stopped).beat));
}

TEST_F(Transport, APlayAfterASeekStartsAtTheBeginningAndOpenForgetsThePlace)
{
    PlayUnderWay();
    Command(IDM_STOP);
    EXPECT_TRUE(Press(VK_RIGHT));
    EXPECT_EQ(PositionTick(), 480u);
    Command(IDM_PLAY);
    EXPECT_TRUE(QTest::qWaitFor([] { return Playing() && SongMap() != nullptr && PositionTick() < 480u; }, WAIT_MS))
        << "Play starts at the beginning";
    Command(IDM_STOP);
    OpenChosenFile(MetreSong());
    EXPECT_EQ(SongMap(), nullptr);
    EXPECT_EQ(Text(ID_POSITION_TIME), "0:00 / 0:00");
    EXPECT_TRUE(Key(VK_RIGHT)) << "taken, though there is nowhere to go";
    EXPECT_EQ(PositionTick(), 0u);
}

TEST(SongTime, Format)
{
    struct row {
        const char* name;
        double at_us, length_us;
        const char* text;
    } rows[] = {
        {"start", 0, 0, "0:00 / 0:00"},
        {"seconds truncated", 59.99e6, 61e6, "0:59 / 1:01"},
        {"an hour and more", 3725e6, 5400e6, "62:05 / 90:00"},
    };
    for (const row& r : rows) {
        char text[32];
        FormatSongTime(text, sizeof text, r.at_us, r.length_us);
        EXPECT_STREQ(text, r.text) << r.name;
    }
}

}  // namespace
