/*
 * Turns keys, menu commands and the bars dialog into changes of one loop, held behind LoopRange
 * and SetLoop as two ticks and an on flag. Edits go through Change, which sets the range, stores
 * it for the open file and refreshes the strip; opening or forgetting a file sets the loop without
 * storing it. A B tick of 0 means that B is not set. Bars are worked out from the song map, which
 * exists only once a Play has made it, so commands that need it do nothing before then.
 */
#include "ui/loop.h"

#include "midi/playback_state.h"
#include "midi/seek.h"
#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/file_memory.h"
#include "ui/practice.h"
#include "ui/transport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int64_t MAX_BAR = 9999;
constexpr ULONG LOOP_PANEL = 1350;

// The stored tick, or -1 when there is none or it is no whole number of a tick's range.
int64_t StoredTick(const char* key)
{
    const std::string text = FileMemoryGet(OpenFileHash(), key);
    if (text.empty())
        return -1;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Trailing characters, as in "12x", leave end short of the terminator. A number too large for
    // strtoll comes back as its maximum and fails the range test. The 64-bit result keeps -1 apart
    // from every valid tick.
    if (*end != '\0' || value < 0 || value > UINT32_MAX)
        return -1;
    return value;
}

void Remember(const loop_range& range)
{
    const std::string& hash = OpenFileHash();
    if (hash.empty() || midiFile == nullptr)
        return;
    // With only B set, A is still written, as "0", because LoopFileOpened takes a missing A for no
    // loop at all and would drop B.
    const bool any = range.a_tick > 0 || range.b_tick > 0;
    FileMemorySet(hash, MEMORY_LOOP_A, any ? std::to_string(range.a_tick) : std::string());
    FileMemorySet(hash, MEMORY_LOOP_B, range.b_tick > 0 ? std::to_string(range.b_tick) : std::string());
    FileMemorySet(hash, MEMORY_LOOP_ON, range.on ? "1" : std::string());
}

void Change(const loop_range& range)
{
    SetLoop(range);
    Remember(range);
    ShowTransportLoop();
}

// Where the song is, once a Play has mapped it.
bool Position(uint32_t& tick)
{
    const std::shared_ptr<const midi::song_map> map = SongMap();
    if (!map)
        return false;
    // The position is capped at the song's length, so neither end can be set beyond it.
    tick = std::min(PositionTick(), map->length_ticks);
    return true;
}

// A B on or before A leaves the loop from the song's start to B; an A on or after B drops B.
void SetEnd(bool start)
{
    uint32_t tick = 0;
    if (!Position(tick))
        return;
    loop_range range = LoopRange();
    if (start) {
        range.a_tick = tick;
        // With B at 480, setting A at 960 clears B, so no range is left running backwards. The on
        // flag stays as it was.
        if (range.b_tick <= tick)
            range.b_tick = 0;
    } else {
        // A B of 0 would read as not set, so pressing it at the very start changes nothing.
        if (tick == 0)
            return;
        range.b_tick = tick;
        if (range.a_tick >= tick)
            range.a_tick = 0;
        // Setting B completes a loop, which therefore starts switched on; an A left at 0 simply
        // means the song's start.
        range.on = true;
    }
    Change(range);
}

void EnableItem(HWND menu, USHORT id, bool enabled)
{
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
               MPFROM2SHORT(MIA_DISABLED, enabled ? 0 : MIA_DISABLED));
}

LONG SpinValue(HWND dlg, ULONG id)
{
    // If the query fills in nothing, the 0 is still harmless to LoopFromBars, which raises it to
    // the lowest bar allowed.
    LONG value = 0;
    WinSendDlgItemMsg(dlg, id, SPBM_QUERYVALUE, MPFROMP(&value), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
    return value;
}

}  // namespace

void LoopFileOpened()
{
    const int64_t a = StoredTick(MEMORY_LOOP_A);
    const int64_t b = StoredTick(MEMORY_LOOP_B);
    loop_range range;
    if (a >= 0) {
        range.a_tick = static_cast<uint32_t>(a);
        // A missing B is -1 and fails this test like one at or before A: stored ends 960 and 480
        // come back as A alone.
        range.b_tick = b > a ? static_cast<uint32_t>(b) : 0;
        range.on = range.usable() && FileMemoryGet(OpenFileHash(), MEMORY_LOOP_ON) == "1";
    }
    // SetLoop and not Change, so that opening a file does not write its stored loop again.
    SetLoop(range);
    ShowTransportLoop();
}

void LoopForgotten()
{
    SetLoop(loop_range{});
    ShowTransportLoop();
}

bool LoopCommand(HWND client, USHORT id)
{
    switch (id) {
    case IDM_LOOP_START:
        SetEnd(true);
        return true;
    case IDM_LOOP_END:
        SetEnd(false);
        return true;
    case IDM_LOOP_ON: {
        loop_range range = LoopRange();
        if (range.usable()) {
            range.on = !range.on;
            Change(range);
        }
        return true;
    }
    case IDM_LOOP_BARS:
        if (SongMap())
            WinDlgBox(HWND_DESKTOP, client, LoopDlgProc, 0, IDD_LOOP, nullptr);
        return true;
    case IDM_LOOP_CLEAR:
        // An empty range goes through Change, so the file's stored loop is cleared with the
        // current one.
        Change(loop_range{});
        return true;
    case IDM_LOOP_MARKERS: {
        const loop_markers markers = LoopMarkers();
        if (markers.found)
            Change({markers.a_tick, markers.b_tick, true});
        return true;
    }
    default:
        return false;
    }
}

BOOL LoopChar(HWND client, MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    if (!(flags & KC_VIRTUALKEY) || (flags & (KC_SHIFT | KC_CTRL | KC_ALT)))
        return FALSE;
    const USHORT key = CHARMSG_VKEY(mp2);
    if (key < VK_F5 || key > VK_F8)
        return FALSE;
    if (flags & KC_KEYUP)
        return TRUE;
    // The order must follow the keys from F5 to F8, as the key's distance from VK_F5 is the index:
    // F7 gives 2, IDM_LOOP_ON. The range test above keeps the index within the array.
    constexpr USHORT commands[] = {IDM_LOOP_START, IDM_LOOP_END, IDM_LOOP_ON, IDM_LOOP_CLEAR};
    LoopCommand(client, commands[key - VK_F5]);
    return TRUE;
}

void LoopInitMenu(HWND menu)
{
    const bool mapped = SongMap() != nullptr;
    const loop_range range = LoopRange();
    EnableItem(menu, IDM_LOOP_START, mapped);
    EnableItem(menu, IDM_LOOP_END, mapped);
    EnableItem(menu, IDM_LOOP_ON, range.usable());
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_LOOP_ON, TRUE),
               MPFROM2SHORT(MIA_CHECKED, range.active() ? MIA_CHECKED : 0));
    EnableItem(menu, IDM_LOOP_BARS, mapped);
    EnableItem(menu, IDM_LOOP_CLEAR, range.a_tick > 0 || range.b_tick > 0);
    EnableItem(menu, IDM_LOOP_MARKERS, LoopMarkers().found);
}

loop_range LoopFromBars(const midi::song_map& map, int64_t from_bar, int64_t to_bar)
{
    const uint32_t last_bar = midi::tick_to_bar_beat(map, map.length_ticks).bar;
    from_bar = std::clamp<int64_t>(from_bar, 1, last_bar);
    // Clamped after from_bar, which is its lower bound, so a reversed pair becomes a single bar: 5
    // to 3 in a song of 10 bars plays bar 5 alone.
    to_bar = std::clamp<int64_t>(to_bar, from_bar, last_bar);
    loop_range range;
    range.a_tick = midi::bar_start_tick(map, from_bar);
    // B is the first tick no longer played. For bars 3 to 5 it is the start of bar 6; the last bar
    // has no successor, so the song's end takes its place.
    range.b_tick = to_bar >= last_bar ? map.length_ticks : midi::bar_start_tick(map, to_bar + 1);
    range.on = range.usable();
    return range;
}

void LoopBars(const midi::song_map& map, const loop_range& range, uint32_t& from_bar, uint32_t& to_bar)
{
    from_bar = midi::tick_to_bar_beat(map, range.a_tick).bar;
    // The tick before B is looked up, because B at the start of bar 6 belongs to a loop that ends
    // with bar 5. Testing B against A first also keeps the subtraction from wrapping below 0 when
    // B is not set.
    to_bar = range.b_tick > range.a_tick ? midi::tick_to_bar_beat(map, range.b_tick - 1).bar : from_bar;
}

std::string LoopStripText(const midi::song_map* map, const loop_range& range)
{
    if (map == nullptr || (range.a_tick == 0 && range.b_tick == 0))
        return std::string();
    uint32_t from = 0, to = 0;
    LoopBars(*map, range, from, to);
    // The longest text, "(A-B " with two ten-digit numbers, a dash and the closing bracket, takes
    // 27 characters and the terminator, so it fits.
    char text[32];
    if (!range.usable())
        std::snprintf(text, sizeof text, "A %u", unsigned(from));
    else
        std::snprintf(text, sizeof text, range.on ? "A-B %u-%u" : "(A-B %u-%u)", unsigned(from), unsigned(to));
    return text;
}

MRESULT LoopDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // Fetched anew for each message and held until it is handled, so OK uses the map of that
    // moment and changes nothing if there is none.
    const std::shared_ptr<const midi::song_map> map = SongMap();
    switch (msg) {
    case WM_INITDLG: {
        const LONG last = map ? std::min<LONG>(MAX_BAR, midi::tick_to_bar_beat(*map, map->length_ticks).bar) : 1;
        // Without a usable loop the dialog proposes the whole song, from bar 1 to the last.
        uint32_t from = 1, to = last;
        const loop_range range = LoopRange();
        if (map && range.usable())
            LoopBars(*map, range, from, to);
        for (ULONG id : {IDC_LOOP_FROM, IDC_LOOP_TO})
            WinSendDlgItemMsg(hwnd, id, SPBM_SETLIMITS, MPFROMLONG(last), MPFROMLONG(1));
        // The bars may exceed the limit just set, as in a song of more than 9999 bars, so both are
        // capped at it.
        WinSendDlgItemMsg(hwnd, IDC_LOOP_FROM, SPBM_SETCURRENTVALUE, MPFROMLONG(std::min<LONG>(from, last)), 0);
        WinSendDlgItemMsg(hwnd, IDC_LOOP_TO, SPBM_SETCURRENTVALUE, MPFROMLONG(std::min<LONG>(to, last)), 0);
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwnd, IDC_LOOP_FROM));
        break;
    }
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
            if (map)
                Change(LoopFromBars(*map, SpinValue(hwnd, IDC_LOOP_FROM), SpinValue(hwnd, IDC_LOOP_TO)));
            WinDismissDlg(hwnd, TRUE);
            return 0;
        case DID_CANCEL:
            WinDismissDlg(hwnd, FALSE);
            return 0;
        case IDC_LOOP_HELP:
            WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(LOOP_PANEL), 0);
            return 0;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
