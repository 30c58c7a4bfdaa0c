/*
 * Shows the song's position in the client's strip and turns slider moves and keys into seeks.
 * Timer ticks, player reports, seeks, an opened file and a changed loop lead to ShowPosition,
 * which reads the song map and the position afresh and updates the controls that differ.
 * LayoutTransport creates the controls on its first call for a window, so it has to come before
 * the rest. It and ShowPosition call each other when the loop's text changes width, and
 * loopColumns ends that exchange.
 */
#include "ui/transport.h"

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/seek.h"
#include "platform/pm/controls.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/keyboard_view.h"
#include "ui/loop.h"
#include "ui/media_control.h"
#include "ui/practice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Strip columns, in character widths: from after the lamps to before the tempo's place.
constexpr LONG FIRST_COLUMN = 32;
constexpr LONG COLUMNS_LEFT_AT_RIGHT = PRACTICE_STRIP_COLUMNS;  // the practice part's
// The widths of the texts, in the font's widest character: "mm:ss / mm:ss", "Bar 999:9".
constexpr LONG TIME_COLUMNS = 9;
constexpr LONG BAR_COLUMNS = 6;
constexpr double LOOP_COLUMNS_PER_CHARACTER = 0.75;  // the widest character's share of a width
constexpr LONG MIN_SLIDER_COLUMNS = 6;
constexpr double US_PER_SECOND = 1e6;
constexpr uint32_t SECONDS_PER_MINUTE = 60;

HWND hwndOwner = NULLHANDLE;  // the client the controls below belong to
HWND hwndSlider = NULLHANDLE;
HWND hwndTime = NULLHANDLE;
HWND hwndBar = NULLHANDLE;
HWND hwndLoop = NULLHANDLE;
LONG loopColumns = 0;  // what the layout gave the loop's text: none while there is no loop
bool timerRunning = false;
// The increment last set on the slider or read from it; -1 matches no position, so the first
// ShowPosition sets the arm.
LONG shownIncrement = -1;

HWND CreateText(HWND hwnd, ULONG id)
{
    return WinCreateWindow(hwnd, WC_STATIC, "", WS_VISIBLE | SS_TEXT | DT_LEFT | DT_VCENTER, 0, 0,
                           0, 0, hwnd, HWND_TOP, id, nullptr, nullptr);
}

void CreateControls(HWND hwnd)
{
    // One increment more than POSITION_STEPS, because both ends count: 0 to 1000.
    SLDCDATA data{sizeof(SLDCDATA), static_cast<USHORT>(POSITION_STEPS + 1), 0, 0, 0};
    hwndSlider = WinCreateWindow(hwnd, WC_SLIDER, nullptr, WS_VISIBLE | SLS_HORIZONTAL | SLS_RIBBONSTRIP,
                                 0, 0, 0, 0, hwnd, HWND_TOP, ID_POSITION_SLIDER, &data, nullptr);
    hwndTime = CreateText(hwnd, ID_POSITION_TIME);
    hwndBar = CreateText(hwnd, ID_POSITION_BAR);
    hwndLoop = CreateText(hwnd, ID_POSITION_LOOP);
    hwndOwner = hwnd;
    timerRunning = false;
    shownIncrement = -1;
    SetPositionClock(true);
}

std::string LoopText()
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    return LoopStripText(map.get(), LoopRange());
}

LONG ColumnsFor(const std::string& text)
{
    // The product is cut to whole columns and one is added: 9 characters give 6 + 1 = 7. An empty
    // text gives 0, which hides the loop's control.
    return text.empty() ? 0 : static_cast<LONG>(text.size() * LOOP_COLUMNS_PER_CHARACTER) + 1;
}

// Compares before setting, so that a timer tick, ten a second, does not redraw a text that stayed
// the same.
void SetText(HWND text, const char* value)
{
    char shown[64];
    WinQueryWindowText(text, sizeof shown, shown);
    if (std::strcmp(shown, value) != 0)
        WinSetWindowText(text, const_cast<PSZ>(value));
}

// Shows where the song is now; the slider's arm only when it moved (setting it is not a
// user's change and sends no notification).
void ShowPosition()
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    char time[32];
    char bar[32];
    LONG increment = 0;
    if (!map) {
        FormatSongTime(time, sizeof time, 0, 0);
        std::snprintf(bar, sizeof bar, "Bar 1:1");
    } else {
        // A position past the end is held to the song's length, which keeps the increment within
        // POSITION_STEPS.
        const uint32_t tick = std::min(PositionTick(), map->length_ticks);
        FormatSongTime(time, sizeof time, midi::tick_to_us(*map, tick),
                       midi::tick_to_us(*map, map->length_ticks));
        const midi::bar_beat at = midi::tick_to_bar_beat(*map, tick);
        std::snprintf(bar, sizeof bar, "Bar %u:%u", unsigned(at.bar), unsigned(at.beat));
        // The product is 64-bit because a 32-bit one would overflow past tick 4,294,967. Tick 480
        // of 1920 gives 250; a song of no length keeps 0 and is not divided by.
        if (map->length_ticks > 0)
            increment = static_cast<LONG>(uint64_t(tick) * POSITION_STEPS / map->length_ticks);
    }
    SetText(hwndTime, time);
    SetText(hwndBar, bar);
    const std::string loop = LoopStripText(map.get(), LoopRange());
    // The loop's text takes room from the slider only while there is a loop.
    if (ColumnsFor(loop) != loopColumns) {
        // LayoutTransport stores the new loopColumns before it calls back here, so the second pass
        // finds the widths equal and fills the controls itself.
        LayoutTransport(hwndOwner);
        return;
    }
    SetText(hwndLoop, loop.c_str());
    if (increment != shownIncrement) {
        WinSendMsg(hwndSlider, SLM_SETSLIDERINFO, MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE),
                   MPFROMSHORT(static_cast<USHORT>(increment)));
        shownIncrement = increment;
    }
}

// Moves playback to tick; a run that played is stopped, and the window's Continue starts
// the run that plays on from there.
void SeekTo(HWND hwnd, uint32_t tick)
{
    // WinSendMsg returns once the command has been handled, so the position shown next is read
    // after the restart.
    if (SeekPlayer(tick))
        WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(IDM_CONTINUE), 0);
    ShowPosition();
    MediaControlSeeked();
}

// The start of the bar steps bars from the one the position is in.
uint32_t BarStep(const midi::song_map& map, int steps)
{
    const uint32_t tick = std::min(PositionTick(), map.length_ticks);
    // Signed, so that a step back from bar 1 gives 0 instead of wrapping to a huge number. No
    // limit is applied here; the result goes to bar_start_tick as it is.
    const int64_t bar = midi::tick_to_bar_beat(map, tick).bar;
    return midi::bar_start_tick(map, bar + steps);
}

}  // namespace

void FormatSongTime(char* text, size_t size, double position_us, double length_us)
{
    // Cuts to whole seconds and takes a negative time as 0: 125.9 seconds show as 2:05. Minutes
    // run on past 59, as there is no hours field.
    const auto seconds = [](double us) { return static_cast<uint32_t>(std::max(0.0, us) / US_PER_SECOND); };
    const uint32_t at = seconds(position_us);
    const uint32_t length = seconds(length_us);
    std::snprintf(text, size, "%u:%02u / %u:%02u", unsigned(at / SECONDS_PER_MINUTE),
                  unsigned(at % SECONDS_PER_MINUTE), unsigned(length / SECONDS_PER_MINUTE),
                  unsigned(length % SECONDS_PER_MINUTE));
}

void LayoutTransport(HWND hwnd)
{
    if (hwndOwner != hwnd)
        CreateControls(hwnd);
    RECTL rcl{};
    WinQueryWindowRect(hwnd, &rcl);
    const LONG left = FIRST_COLUMN * charWidth;
    const LONG right = rcl.xRight - COLUMNS_LEFT_AT_RIGHT * charWidth;
    // PM counts y from the bottom edge, so this puts the row at the top of the client.
    const LONG y = static_cast<LONG>(clientHeight - 1.5 * charHeight);
    const LONG height = static_cast<LONG>(1.5 * charHeight);
    const LONG timeWidth = TIME_COLUMNS * charWidth;
    const LONG barWidth = BAR_COLUMNS * charWidth;
    loopColumns = ColumnsFor(LoopText());
    const LONG loopWidth = loopColumns * charWidth;
    // A narrow window drops the slider first, then the texts.
    LONG sliderWidth = right - left - timeWidth - barWidth - loopWidth - charWidth;
    const bool textsFit = right - left >= timeWidth + barWidth + loopWidth;
    // With charWidth 10 and no loop the texts need 150. A space of 300 leaves the slider 140; a
    // space of 200 leaves 40, under the minimum of 60, so the slider goes and the texts stay; a
    // space of 140 hides them all.
    if (sliderWidth < MIN_SLIDER_COLUMNS * charWidth)
        sliderWidth = 0;
    WinShowWindow(hwndSlider, sliderWidth > 0);
    WinShowWindow(hwndTime, textsFit);
    WinShowWindow(hwndBar, textsFit);
    WinShowWindow(hwndLoop, textsFit && loopWidth > 0);
    if (!textsFit)
        return;
    if (sliderWidth > 0)
        WinSetWindowPos(hwndSlider, HWND_TOP, left, y, sliderWidth, height, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    // Without a slider the texts move to the left end and the gap of one character goes too.
    const LONG textLeft = sliderWidth > 0 ? left + sliderWidth + charWidth : left;
    WinSetWindowPos(hwndTime, HWND_TOP, textLeft, y, timeWidth, height, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    WinSetWindowPos(hwndBar, HWND_TOP, textLeft + timeWidth, y, barWidth, height, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    if (loopWidth > 0)
        WinSetWindowPos(hwndLoop, HWND_TOP, textLeft + timeWidth + barWidth, y, loopWidth, height,
                        SWP_SIZE | SWP_MOVE | SWP_SHOW);
    ShowPosition();
}

void TransportProgress(HWND hwnd, ULONG msg)
{
    if (hwndOwner != hwnd)
        return;
    // A seek's run reports its start after the stopped run's end: the timer runs on.
    if (msg == UM_PLAYER_PLAYING && !timerRunning) {
        WinStartTimer(hab, hwnd, TID_POSITION, POSITION_PERIOD_MS);
        timerRunning = true;
    } else if (msg == UM_PLAYER_DONE && timerRunning && playerActive.load() == 0) {
        // Reached only when playerActive is 0: the end of a stopped run must not stop the timer
        // while another run is active.
        WinStopTimer(hab, hwnd, TID_POSITION);
        timerRunning = false;
    }
    ShowPosition();
}

void TransportTimer()
{
    ShowPosition();
}

BOOL TransportControl(HWND hwnd, MPARAM mp1)
{
    if (SHORT1FROMMP(mp1) != ID_POSITION_SLIDER)
        return FALSE;
    // The slider's other notifications, such as those sent while the arm is dragged, are claimed
    // without a seek.
    if (SHORT2FROMMP(mp1) != SLN_CHANGE)
        return TRUE;
    const std::shared_ptr<const midi::song_map> map = SongMap();
    const LONG increment = static_cast<LONG>(WinSendMsg(
        hwndSlider, SLM_QUERYSLIDERINFO, MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 0));
    // The user moved the arm, so the remembered increment has to follow. Otherwise ShowPosition
    // could take an arm that is out of place for one already set, and leave it there.
    shownIncrement = increment;
    // Increment 250 in a song of 1920 ticks seeks to tick 480. With no song nothing is sought, and
    // the next ShowPosition puts the arm back at 0.
    if (map)
        SeekTo(hwnd, static_cast<uint32_t>(uint64_t(map->length_ticks) * increment / POSITION_STEPS));
    return TRUE;
}

BOOL TransportChar(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    // Keys held with Shift, Ctrl or Alt are left to other handlers.
    if (!(flags & KC_VIRTUALKEY) || (flags & (KC_SHIFT | KC_CTRL | KC_ALT)))
        return FALSE;
    const USHORT key = CHARMSG_VKEY(mp2);
    if (key != VK_LEFT && key != VK_RIGHT && key != VK_HOME)
        return FALSE;
    // The release is claimed but does nothing, so one press does not seek twice.
    if (flags & KC_KEYUP)
        return TRUE;
    const std::shared_ptr<const midi::song_map> map = SongMap();
    if (!map)
        return TRUE;
    if (key == VK_HOME)
        SeekTo(hwnd, 0);
    else
        SeekTo(hwnd, BarStep(*map, key == VK_LEFT ? -1 : 1));
    return TRUE;
}

void TransportFileOpened()
{
    // Comes first, so that ShowPosition does not read the previous song's position.
    ForgetSongPosition();
    if (hwndOwner != NULLHANDLE)
        ShowPosition();
}

void ShowTransportLoop()
{
    // Before the first layout there are no controls to update, and LayoutTransport reads the loop
    // itself when it runs.
    if (hwndOwner != NULLHANDLE)
        ShowPosition();
}
