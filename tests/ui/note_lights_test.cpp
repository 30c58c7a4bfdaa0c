// The lit keys on the program's own window, against the driver's report on the real-time
// clock with a null sink: once the window has caught up with a report, every key's pixels
// show that report's state (its channel's colour, paler for a pedal, resting when silent),
// lit white keys keep their joints and the black keys beside them; a song's end, Stop and
// Show Notes off leave nothing lit. Every wait is for a state.
#include "program_window.h"

#include "mpu/mpu.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "tests/support/smf_file.h"
#include "ui/computer_keyboard.h"
#include "ui/keyboard_playing.h"
#include "ui/note_lights.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace {

using program_window::ProgramWindow;

constexpr QRgb FACE = 0xFFFFFF;
constexpr QRgb OUTLINE = 0xCCCCCC;
constexpr QRgb BLACK = 0x000000;
constexpr int WAIT_MS = 20000;

// Before any suite opens the output path: the real-time clock, so a song takes its time.
class NullSink : public ::testing::Environment {
public:
    void SetUp() override { setenv("TARNELIO_MIDI_OUT", "null", 1); }
};
const auto* nullSink = ::testing::AddGlobalTestEnvironment(new NullSink);

bool IsBlack(int k) { return keyTable[k].image == IDB_KEY_BLACK; }
LONG Trunc(double v) { return static_cast<LONG>(v); }
LONG KeyLeft(int k) { return Trunc(static_cast<double>(keyUnit) * keyTable[k].xFactor); }

double Luminance(uint32_t rgb)
{
    auto linear = [](uint32_t c) {
        const double u = c / 255.0;
        return u <= 0.03928 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb >> 16 & 0xFF) + 0.7152 * linear(rgb >> 8 & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}
double Contrast(uint32_t a, uint32_t b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every tone shows against the key it lies on, the pedal's is another than the note's, and
// no two channels share a tone on the same kind of key.
TEST(ChannelColours, ShowOnTheirKeysAndDifferFromEachOther)
{
    std::set<uint32_t> white, black;
    for (int channel = 0; channel < 16; ++channel) {
        SCOPED_TRACE(channel);
        const BYTE held = static_cast<BYTE>(channel | MPU_KEY_HELD);
        const BYTE pedal = static_cast<BYTE>(channel | MPU_KEY_PEDAL);
        EXPECT_GE(Contrast(KeyLightColour(held, false), FACE), 1.5);
        EXPECT_GE(Contrast(KeyLightColour(held, true), BLACK), 3.0);
        EXPECT_GE(Contrast(KeyLightColour(pedal, false), FACE), 1.2);
        EXPECT_GE(Contrast(KeyLightColour(pedal, true), BLACK), 1.5);
        EXPECT_NE(KeyLightColour(pedal, false), KeyLightColour(held, false));
        EXPECT_NE(KeyLightColour(pedal, true), KeyLightColour(held, true));
        // A pedal's tone lies between the note's and the key's resting colour.
        EXPECT_GT(Luminance(KeyLightColour(pedal, false)), Luminance(KeyLightColour(held, false)));
        EXPECT_LT(Luminance(KeyLightColour(pedal, true)), Luminance(KeyLightColour(held, true)));
        white.insert(KeyLightColour(held, false));
        black.insert(KeyLightColour(held, true));
    }
    EXPECT_EQ(white.size(), 16u);
    EXPECT_EQ(black.size(), 16u);
    EXPECT_EQ(KeyLightColour(0, false), NO_LIGHT);
    EXPECT_EQ(KeyLightColour(0, true), NO_LIGHT);
}

class NoteLights : public ProgramWindow {
protected:
    void TearDown() override
    {
        // Whatever a case left sounding ends, so the next one starts from silence.
        for (int channel = 0; channel < 16; ++channel) {
            QueueMessage2(0, channel, 0xB0, 64, 0);
            QueueMessage2(0, channel, 0xB0, 120, 0);
        }
        // The report may be silent already, before these have left: the next case's first
        // note from the keyboard, which goes ahead of the file's queue, would then sound
        // before them and be cut off by its own channel's All Sound Off.
        QueueDrain();
        EXPECT_TRUE(QTest::qWaitFor([] { return Silent(Report()); }, WAIT_MS));
        ProgramWindow::TearDown();
    }

    static MpuSounding Report()
    {
        MpuSounding now{};
        EXPECT_TRUE(OutputSounding(&now));
        return now;
    }
    static bool Silent(const MpuSounding& s)
    {
        return std::all_of(std::begin(s.keys), std::end(s.keys), [](BYTE b) { return b == 0; });
    }
    static bool Lit(const MpuSounding& s) { return !Silent(s); }

    static QRgb Pixel(LONG x, LONG y)
    {
        const QImage* image = pm::backing_image(hwndClient);
        return image->pixel(x, image->height() - 1 - y) & 0xFFFFFF;
    }
    // The colour key k should show in: the lit tone, or its resting face.
    static QRgb Expected(const BYTE* keys, int k)
    {
        const uint32_t lit = KeyLightColour(keys[BASE_NOTE + k], IsBlack(k));
        return lit != NO_LIGHT ? lit : IsBlack(k) ? BLACK : FACE;
    }
    // The face of key k where no other key lies over it.
    static POINTL FacePoint(int k)
    {
        const LONG kh = KeyboardHeight();
        if (IsBlack(k))
            return {KeyLeft(k) + Trunc(0.4444 * keyUnit) / 2, Trunc(kh * 0.4375f) + kh / 4};
        return {KeyLeft(k) + Trunc(keyUnit) / 2, kh / 5};
    }
    // Waits until key k (0..84) shows state, in the lit keys and on its face.
    static bool ShowsKey(int k, BYTE state)
    {
        return QTest::qWaitFor(
            [&] {
                const POINTL at = FacePoint(k);
                return litKeys[BASE_NOTE + k] == state && Pixel(at.x, at.y) == Expected(litKeys, k);
            },
            WAIT_MS);
    }
    // "" when every key on screen shows keys' state, else what differs.
    static std::string Mismatch(const BYTE* keys)
    {
        RECTL client{};
        WinQueryWindowRect(hwndClient, &client);
        std::string wrong;
        for (int k = 0; k < KEY_COUNT; ++k) {
            const POINTL at = FacePoint(k);
            if (at.x >= client.xRight)
                continue;
            char text[96];
            if (Pixel(at.x, at.y) != Expected(keys, k)) {
                std::snprintf(text, sizeof text, "key %d shows %06X, not %06X; ", k, Pixel(at.x, at.y),
                              Expected(keys, k));
                wrong += text;
            }
            if (IsBlack(k))
                continue;
            // A lit white key keeps its joint, and leaves the black keys over it black
            // unless they are lit themselves.
            const LONG kh = KeyboardHeight();
            if (KeyLeft(k) > 0 && Pixel(KeyLeft(k), kh / 5) != OUTLINE) {
                std::snprintf(text, sizeof text, "key %d's joint shows %06X; ", k, Pixel(KeyLeft(k), kh / 5));
                wrong += text;
            }
            for (int beside : {k - 1, k + 1}) {
                if (beside < 0 || beside >= KEY_COUNT || !IsBlack(beside))
                    continue;
                const POINTL face = FacePoint(beside);
                if (Pixel(face.x, face.y) != Expected(keys, beside)) {
                    std::snprintf(text, sizeof text, "black key %d beside %d shows %06X; ", beside, k,
                                  Pixel(face.x, face.y));
                    wrong += text;
                }
            }
        }
        return wrong;
    }
    // Waits until the report has what want says of its notes and the window shows that
    // report; a note of 255 means "whatever", the rest must be silent.
    static ::testing::AssertionResult ShowsWhenReportHas(const std::map<int, BYTE>& want)
    {
        MpuSounding report{};
        const bool reached = QTest::qWaitFor(
            [&] {
                report = Report();
                for (int note = 0; note < 128; ++note) {
                    const auto it = want.find(note);
                    if (report.keys[note] != (it == want.end() ? 0 : it->second))
                        return false;
                }
                return shownSounding.changes == report.changes && Mismatch(report.keys).empty();
            },
            WAIT_MS);
        if (reached)
            return ::testing::AssertionSuccess();
        std::string keys;
        for (int note = 0; note < 128; ++note)
            if (report.keys[note] != 0)
                keys += std::to_string(note) + ":" + std::to_string(report.keys[note]) + " ";
        return ::testing::AssertionFailure() << "the report has " << keys << "(shown " << shownSounding.changes
                                             << ", read " << report.changes << "); the window differs: "
                                             << Mismatch(report.keys);
    }
    // The colour of the bar above the low (or high) end of the piano; 0x1000000 when the
    // strip's background shows there.
    static QRgb Mark(bool high)
    {
        RECTL client{};
        WinQueryWindowRect(hwndClient, &client);
        const LONG y = KeyboardHeight();
        return Pixel(high ? client.xRight - 2 : 1, y);
    }

    static bool Checked()
    {
        const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
        return (static_cast<ULONG>(WinSendMsg(menu, MM_QUERYITEMATTR, MPFROM2SHORT(IDM_SHOW_NOTES, TRUE),
                                              MPFROMSHORT(MIA_CHECKED))) &
                MIA_CHECKED) != 0;
    }
    static void Command(USHORT id) { WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0); }
};

BYTE Held(int channel) { return static_cast<BYTE>(channel | MPU_KEY_HELD); }
BYTE Pedal(int channel) { return static_cast<BYTE>(channel | MPU_KEY_PEDAL); }

// Notes from the window's own lane, on three channels, white keys beside black ones, a
// chord on one key from two channels, notes beyond both ends, then a pedal that keeps a
// released key.
TEST_F(NoteLights, EveryKeyShowsTheReportsState)
{
    ASSERT_TRUE(showNotes);
    // C4, C sharp 4 and E4 (the key beside D sharp) on channels 1, 5 and 10.
    QueueNote(0, 0, 60, 100, 1);
    QueueNote(0, 4, 61, 100, 1);
    QueueNote(0, 9, 64, 100, 1);
    ASSERT_TRUE(ShowsWhenReportHas({{60, Held(0)}, {61, Held(4)}, {64, Held(9)}}));
    const QRgb background = Mark(false);

    // The last channel to strike a key shows; the lowest and highest keys light at the edges.
    QueueNote(0, 2, 60, 100, 1);
    QueueNote(0, 7, BASE_NOTE, 100, 1);
    QueueNote(0, 15, BASE_NOTE + KEY_COUNT - 2, 100, 1);
    ASSERT_TRUE(ShowsWhenReportHas({{60, Held(2)}, {61, Held(4)}, {64, Held(9)}, {BASE_NOTE, Held(7)},
                                    {BASE_NOTE + KEY_COUNT - 2, Held(15)}}));
    EXPECT_EQ(Mark(false), background);

    // Beyond the piano: a bar at each end, in the colour of the note nearest to it.
    QueueNote(0, 3, 12, 100, 1);
    QueueNote(0, 5, 20, 100, 1);
    QueueNote(0, 11, 115, 100, 1);
    ASSERT_TRUE(ShowsWhenReportHas({{60, Held(2)}, {61, Held(4)}, {64, Held(9)}, {BASE_NOTE, Held(7)},
                                    {BASE_NOTE + KEY_COUNT - 2, Held(15)}, {12, Held(3)}, {20, Held(5)},
                                    {115, Held(11)}}));
    EXPECT_TRUE(QTest::qWaitFor([] { return Mark(false) == KeyLightColour(Held(5), false); }, WAIT_MS))
        << std::hex << Mark(false);
    EXPECT_TRUE(QTest::qWaitFor([] { return Mark(true) == KeyLightColour(Held(11), false); }, WAIT_MS))
        << std::hex << Mark(true);

    // Channel 5's pedal down, then its key and the low notes released: C sharp stays, paler.
    // The note-off goes the pedal's way, so that it follows it.
    QueueMessage2(0, 4, 0xB0, 64, 127);
    QueueMessage2(0, 4, 0x80, 61, 0);
    QueueNote(0, 3, 12, 0, 0);
    QueueNote(0, 5, 20, 0, 0);
    ASSERT_TRUE(ShowsWhenReportHas({{60, Held(2)}, {61, Pedal(4)}, {64, Held(9)}, {BASE_NOTE, Held(7)},
                                    {BASE_NOTE + KEY_COUNT - 2, Held(15)}, {115, Held(11)}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Mark(false) == background; }, WAIT_MS)) << std::hex << Mark(false);

    // All Sound Off on every channel: nothing sounds, nothing is lit.
    for (int channel = 0; channel < 16; ++channel)
        QueueMessage2(0, channel, 0xB0, 120, 0);
    ASSERT_TRUE(ShowsWhenReportHas({}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Mark(true) == background; }, WAIT_MS)) << std::hex << Mark(true);
}

// Two seconds of chords on three channels, each overlapping the next so that the song never
// falls silent before its end, the second half under channel 1's pedal, which the song leaves
// down.
std::string ChordSong()
{
    testsupport::smf_track track;
    for (uint32_t beat = 0; beat < 8; ++beat) {
        const uint32_t at = beat * 60;  // 120 per quarter at 120 bpm: eighth notes
        if (beat == 4)
            track.events.push_back({at, {0xB0, 64, 127}});
        for (auto [channel, note] : {std::pair<uint8_t, uint8_t>{0, 48}, {1, 55}, {9, 64}}) {
            const uint8_t n = static_cast<uint8_t>(note + beat % 4);
            track.events.push_back({at, {uint8_t(0x90 | channel), n, 90}});
            track.events.push_back({at + 70, {uint8_t(0x80 | channel), n, 0}});
        }
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const testsupport::smf_event& a, const testsupport::smf_event& b) { return a.tick < b.tick; });
    const std::string path = std::string(std::getenv("TEST_TMPDIR")) + "/chords.mid";
    testsupport::write_file(path, testsupport::smf_build(0, 120, {track}));
    return path;
}

TEST_F(NoteLights, NothingStaysLitAfterTheEndOfASongOrStop)
{
    OpenChosenFile(ChordSong());
    ASSERT_NE(midiFile, nullptr);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "Stop" : "the end");
        Command(IDM_PLAY);
        // Something lights while it plays, and shows as the report has it.
        MpuSounding report{};
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                report = Report();
                return Lit(report) && shownSounding.changes == report.changes && Mismatch(report.keys).empty();
            },
            WAIT_MS))
            << Mismatch(report.keys);
        if (stop)
            Command(IDM_STOP);
        else
            ASSERT_TRUE(QTest::qWaitFor([] { return playerActive.load() == 0 && songFinished.load() == 1; }, WAIT_MS));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                report = Report();
                return Silent(report) && shownSounding.changes == report.changes && Mismatch(report.keys).empty();
            },
            WAIT_MS))
            << Mismatch(report.keys);
    }
}

// Unticked, nothing is lit and the timer does not run; the choice is stored and read back,
// and a stored value that is neither 0 nor 1 reads as on.
TEST_F(NoteLights, ShowNotesOffLightsNothingAndIsKept)
{
    EXPECT_TRUE(Checked());
    QueueNote(0, 6, 67, 100, 1);
    ASSERT_TRUE(ShowsWhenReportHas({{67, Held(6)}}));

    Command(IDM_SHOW_NOTES);
    EXPECT_FALSE(showNotes);
    EXPECT_FALSE(Checked());
    EXPECT_EQ(NoteLightsPeriodMs(), 0u) << "the timer still runs";
    const BYTE silent[128] = {};
    EXPECT_TRUE(QTest::qWaitFor([&] { return Mismatch(silent).empty(); }, WAIT_MS)) << Mismatch(silent);
    // Notes that sound now stay unlit.
    QueueNote(0, 6, 69, 100, 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return Report().keys[69] == Held(6); }, WAIT_MS));
    WinInvalidateRect(hwndClient, nullptr, FALSE);
    WinSendMsg(hwndClient, WM_PAINT, 0, 0);
    EXPECT_EQ(Mismatch(silent), "");
    int32_t stored = -1;
    ULONG size = sizeof stored;
    ASSERT_TRUE(PrfQueryProfileData(hini, "Tarnelio", "ShowNotes", &stored, &size));
    EXPECT_EQ(stored, 0);

    Command(IDM_SHOW_NOTES);
    EXPECT_TRUE(Checked());
    ASSERT_TRUE(ShowsWhenReportHas({{67, Held(6)}, {69, Held(6)}}));

    struct row {
        const char* name;
        bool write;
        int32_t value;
        bool shown;
    };
    for (const row& r : {row{"off", true, 0, false}, row{"on", true, 1, true}, row{"out of range", true, 7, true},
                         row{"missing", false, 0, true}}) {
        SCOPED_TRACE(r.name);
        if (r.write)
            PrfWriteProfileData(hini, "Tarnelio", "ShowNotes", &r.value, sizeof r.value);
        else
            PrfWriteProfileData(hini, "Tarnelio", "ShowNotes", nullptr, 0);
        WinDestroyWindow(hwndFrame);
        hwndSustainLamp = hwndPlayLamp = NULLHANDLE;
        ASSERT_NE(CreateMainFrame(), NULLHANDLE);
        WinSetWindowPos(hwndFrame, HWND_TOP, 0, 200, 800, 220, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        EXPECT_EQ(showNotes, r.shown);
        EXPECT_EQ(Checked(), r.shown);
        EXPECT_EQ(NoteLightsPeriodMs() != 0, r.shown);
    }
}

// A point low on key k, where only white keys are.
POINTL PointOnKey(int k)
{
    RECTL client{};
    WinQueryWindowRect(hwndClient, &client);
    for (LONG x = 0; x < client.xRight; ++x)
        if (KeyFromPoint(x, 2) == k && KeyFromPoint(x + 2, 2) == k)
            return {x + 1, 2};
    ADD_FAILURE() << "no point on key " << k;
    return {-1, -1};
}
void Mouse(ULONG msg, POINTL at)
{
    WinSendMsg(hwndClient, msg, MPFROM2SHORT(static_cast<USHORT>(at.x), static_cast<USHORT>(at.y)), 0);
}

// The piano's button 2 holds the mouse's notes without a pedal message: a key that only it
// holds shows as a pedal's, the key under button 1 as a note's, and its release darkens both.
TEST_F(NoteLights, ButtonTwoHoldsTheMousesNotesPaler)
{
    const int c4 = 60 - BASE_NOTE, e4 = 64 - BASE_NOTE;
    const BYTE channel = static_cast<BYTE>(midiChannel - 1);
    Mouse(WM_BUTTON2DOWN, PointOnKey(c4));
    Mouse(WM_BUTTON1DOWN, PointOnKey(c4));
    EXPECT_TRUE(ShowsKey(c4, Held(channel)));
    Mouse(WM_MOUSEMOVE, PointOnKey(e4));
    EXPECT_TRUE(ShowsKey(c4, Pedal(channel))) << int(litKeys[60]);
    EXPECT_TRUE(ShowsKey(e4, Held(channel))) << int(litKeys[64]);
    Mouse(WM_BUTTON1UP, PointOnKey(e4));
    EXPECT_TRUE(ShowsKey(e4, Pedal(channel))) << int(litKeys[64]);
    EXPECT_EQ(Report().keys[60], Held(channel)) << "the notes still sound as notes";
    Mouse(WM_BUTTON2UP, PointOnKey(e4));
    EXPECT_TRUE(ShowsWhenReportHas({}));
}

void Key(BYTE scan, bool release)
{
    const USHORT flags = KC_SCANCODE | (release ? KC_KEYUP : 0);
    WinSendMsg(hwndClient, WM_CHAR, MPFROMLONG(flags | (1 << 16) | (scan << 24)), 0);
}

// The space bar is the same sustain for the computer keyboard's notes: a key let go under it
// shows as a pedal's, a key still down as a note's, and the space bar's release darkens both.
TEST_F(NoteLights, TheSpaceBarHoldsTheComputerKeysNotesPaler)
{
    constexpr BYTE SCAN_Z = 0x2C, SCAN_X = 0x2D, SCAN_SPACE = 0x39;
    const int z = KeyOfScanCode(SCAN_Z, keyOctave), x = KeyOfScanCode(SCAN_X, keyOctave);
    ASSERT_GE(z, 0);
    ASSERT_GE(x, 0);
    const BYTE channel = static_cast<BYTE>(midiChannel - 1);
    Key(SCAN_Z, false);
    Key(SCAN_X, false);
    EXPECT_TRUE(ShowsKey(z, Held(channel)));
    Key(SCAN_SPACE, false);
    Key(SCAN_Z, true);
    EXPECT_TRUE(ShowsKey(z, Pedal(channel))) << int(litKeys[BASE_NOTE + z]);
    EXPECT_TRUE(ShowsKey(x, Held(channel))) << int(litKeys[BASE_NOTE + x]);
    Key(SCAN_SPACE, true);
    EXPECT_TRUE(ShowsKey(z, 0));
    EXPECT_TRUE(ShowsKey(x, Held(channel)));
    Key(SCAN_X, true);
    EXPECT_TRUE(ShowsWhenReportHas({}));
}

// The item follows the Options menu's own past a separator, ticked, and F1 on it shows its
// panel.
TEST_F(NoteLights, ShowNotesHasItsPlaceAndItsHelp)
{
    auto* bar = qobject_cast<QMenuBar*>(pm::widget_of(WinWindowFromID(hwndFrame, FID_MENU)));
    ASSERT_NE(bar, nullptr);
    QMenu* options = bar->actions().value(1)->menu();
    ASSERT_NE(options, nullptr);
    // Other additions may follow it.
    ASSERT_GE(options->actions().size(), 4);
    EXPECT_TRUE(options->actions()[2]->isSeparator());
    QAction* item = options->actions()[3];
    EXPECT_EQ(item->text().toStdString(), "Show &Notes");
    EXPECT_TRUE(item->isCheckable() && item->isChecked());

    options->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return options->isVisible(); }, 5000));
    options->setActiveAction(item);
    QTest::keyClick(options, Qt::Key_F1);
    EXPECT_TRUE(shows_panel(1330));
    options->hide();
}

// With nothing lit the timer slows to the idle poll, which still finds a note that the window
// did not send; a note found brings the frame rate back.
TEST_F(NoteLights, AnIdleWindowPollsSlowlyAndStillFindsNotes)
{
    ASSERT_TRUE(ShowsWhenReportHas({}));
    ASSERT_TRUE(QTest::qWaitFor([] { return NoteLightsPeriodMs() == NOTE_LIGHTS_IDLE_MS; }, WAIT_MS))
        << NoteLightsPeriodMs();
    QueueNote(0, 1, 72, 100, 1);
    ASSERT_TRUE(ShowsWhenReportHas({{72, Held(1)}}));
    EXPECT_EQ(NoteLightsPeriodMs(), NOTE_LIGHTS_FRAME_MS);
    // Play wakes it at once, before anything sounds.
    QueueNote(0, 1, 72, 0, 0);
    ASSERT_TRUE(ShowsWhenReportHas({}));
    ASSERT_TRUE(QTest::qWaitFor([] { return NoteLightsPeriodMs() == NOTE_LIGHTS_IDLE_MS; }, WAIT_MS));
    OpenChosenFile(ChordSong());
    Command(IDM_PLAY);
    EXPECT_EQ(NoteLightsPeriodMs(), NOTE_LIGHTS_FRAME_MS);
}

}  // namespace
