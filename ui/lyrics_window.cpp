#include "ui/lyrics_window.h"

#include "midi/lyrics.h"
#include "midi/player.h"
#include "midi/seek.h"
#include "platform/pm/full_screen.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/placement.h"
#include "ui/settings.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

constexpr PSZ LYRICS_CLASS = "TarnelioLyrics";
constexpr PSZ LYRICS_TITLE = "Lyrics";
constexpr ULONG LYRICS_FRAME_FLAGS =
    FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_MENU | FCF_ACCELTABLE;

// Light words on a dark ground, readable across a room: the sung part amber, the rest of
// the line white, the next line grey.
constexpr COLOR BACKGROUND = 0x14142A;
constexpr COLOR SUNG = 0xFFB020;
constexpr COLOR UNSUNG = 0xFFFFFF;
constexpr COLOR NEXT_LINE = 0x9090A0;
constexpr PSZ NO_LYRICS = "No lyrics in this file";
constexpr PSZ NO_FILE = "No file is open";
// Past this a file is no song; its words are looked for in this much of it.
constexpr size_t FILE_LIMIT_BYTES = size_t{64} << 20;

// The iconv names of the Encoding menu's items, in their order (resources/tarnelio.rc); the
// first is the detected encoding.
constexpr PSZ ENCODING_NAMES[] = {
    "", "UTF-8", "WINDOWS-1252", "ISO-8859-2", "KOI8-R",
    // Windows' Shift_JIS: the files come from there, and glibc's SHIFT_JIS reads the
    // backslash that begins a paragraph as a yen sign.
    "CP932", "GBK", "EUC-KR"};
static_assert(std::size(ENCODING_NAMES) == IDM_LYRICS_ENCODING_LAST - IDM_LYRICS_ENCODING_FIRST + 1);

// A line takes up to this share of the window's height and width.
constexpr double LINE_HEIGHT_SHARE = 0.3;
constexpr double LINE_WIDTH_SHARE = 0.94;
constexpr LONG MIN_POINTS = 6;
constexpr LONG MAX_POINTS = 400;

HWND frame = NULLHANDLE;
HWND client = NULLHANDLE;
bool classRegistered = false;

std::string fileBytes;  // the open file, read again in another encoding
std::string encodingOverride;
LyricsEncodingHook encodingHook = nullptr;
midi::song_lyrics lyrics;
midi::lyric_position shown;
uint32_t shownTick = 0;
LONG fontPoints = 0;  // of the client's presentation spaces; 0 before the first paint

bool running = false;  // from UM_PLAYER_PLAYING to UM_PLAYER_DONE

std::string LineText(const midi::lyric_line& line, size_t syllables)
{
    std::string text;
    for (size_t i = 0; i < syllables && i < line.syllables.size(); ++i)
        text += line.syllables[i].text;
    return text;
}

void TickOptionsItem(bool ticked)
{
    const HWND menu = WinWindowFromID(hwndFrame, FID_MENU);
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_LYRICS, TRUE),
               MPFROM2SHORT(MIA_CHECKED, ticked ? MIA_CHECKED : 0));
}

void TickEncodingItem()
{
    const HWND menu = WinWindowFromID(frame, FID_MENU);
    for (USHORT id = IDM_LYRICS_ENCODING_FIRST; id <= IDM_LYRICS_ENCODING_LAST; ++id) {
        const bool chosen = encodingOverride == ENCODING_NAMES[id - IDM_LYRICS_ENCODING_FIRST];
        WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE), MPFROM2SHORT(MIA_CHECKED, chosen ? MIA_CHECKED : 0));
    }
}

void SetTitle()
{
    const std::string title = lyrics.title.empty() ? std::string(LYRICS_TITLE)
                                                   : std::string(LYRICS_TITLE) + " - " + lyrics.title;
    WinSetWindowText(frame, title.c_str());
}

void Extract()
{
    lyrics = midi::extract_lyrics(fileBytes, encodingOverride);
    shown = midi::lyric_position_at(lyrics, shownTick);
    if (frame == NULLHANDLE)
        return;
    SetTitle();
    TickEncodingItem();
    WinInvalidateRect(client, nullptr, FALSE);
}

bool TimerWanted()
{
    return client != NULLHANDLE && WinIsWindowVisible(frame) && running;
}

void UpdateTimer()
{
    if (TimerWanted())
        WinStartTimer(hab, client, TID_LYRICS, LYRICS_PERIOD_MS);
    else if (client != NULLHANDLE)
        WinStopTimer(hab, client, TID_LYRICS);
}

void SetFullScreen(bool on)
{
    if (on == pm::is_full_screen(frame))
        return;
    pm::set_full_screen(frame, on);
    const int32_t stored = on ? 1 : 0;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_LYRICS_FULL, &stored, sizeof stored);
}

bool StoredFullScreen()
{
    int32_t stored = 0;
    ULONG size = sizeof stored;
    return PrfQueryProfileData(hini, PROFILE_APP, KEY_LYRICS_FULL, &stored, &size) && size == sizeof stored &&
           stored == 1;
}

void SetFontPoints(LONG points)
{
    if (points == fontPoints)
        return;
    fontPoints = points;
    const std::string name = std::to_string(points) + ".Helv.Bold";
    WinSetPresParam(client, PP_FONTNAMESIZE, ULONG(name.size() + 1), name.c_str());
}

LONG TextWidth(HPS hps, const std::string& text, const RECTL& area)
{
    if (text.empty())
        return 0;
    RECTL extent = area;
    WinDrawText(hps, -1, text.c_str(), &extent, 0, 0, DT_LEFT | DT_QUERYEXTENT);
    return extent.xRight - extent.xLeft;
}

// As large as the window's height allows, and smaller where a line shown would not fit
// its width.
void FitFont(const RECTL& area)
{
    const LONG height = area.yTop - area.yBottom;
    const LONG width = area.xRight - area.xLeft;
    const LONG byHeight = std::clamp<LONG>(LONG(height * LINE_HEIGHT_SHARE * 72 / 96), MIN_POINTS, MAX_POINTS);
    SetFontPoints(byHeight);
    if (shown.line < 0)
        return;
    const HPS hps = WinGetPS(client);
    LONG widest = 0;
    for (size_t i = size_t(shown.line); i < lyrics.lines.size() && i <= size_t(shown.line) + 1; ++i)
        widest = std::max(widest, TextWidth(hps, LineText(lyrics.lines[i], SIZE_MAX), area));
    WinReleasePS(hps);
    if (widest > width * LINE_WIDTH_SHARE)
        SetFontPoints(std::max<LONG>(MIN_POINTS, LONG(byHeight * width * LINE_WIDTH_SHARE / widest)));
}

// The line centred in row; its first `sung` syllables drawn again over it in the sung
// colour, clipped to their own width, so that both share every glyph's place.
void DrawLine(HPS hps, const midi::lyric_line& line, size_t sung, RECTL row, COLOR colour)
{
    const std::string whole = LineText(line, SIZE_MAX);
    // A glyph's ink may reach past its advance: a line sung to its end is drawn whole.
    const bool all = sung >= line.syllables.size();
    WinDrawText(hps, -1, whole.c_str(), &row, all ? SUNG : colour, BACKGROUND, DT_CENTER | DT_VCENTER);
    if (sung == 0 || all)
        return;
    RECTL extent = row;
    WinDrawText(hps, -1, whole.c_str(), &extent, 0, 0, DT_CENTER | DT_VCENTER | DT_QUERYEXTENT);
    RECTL part{extent.xLeft, row.yBottom, extent.xLeft + TextWidth(hps, LineText(line, sung), row), row.yTop};
    WinDrawText(hps, -1, whole.c_str(), &part, SUNG, BACKGROUND, DT_LEFT | DT_VCENTER);
}

MRESULT Paint(HWND hwnd)
{
    RECTL area{};
    WinQueryWindowRect(hwnd, &area);
    FitFont(area);
    const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    WinFillRect(hps, &area, BACKGROUND);
    const LONG height = area.yTop - area.yBottom;
    if (shown.line < 0) {
        RECTL row = area;
        WinDrawText(hps, -1, fileBytes.empty() ? NO_FILE : NO_LYRICS, &row, NEXT_LINE, BACKGROUND,
                    DT_CENTER | DT_VCENTER);
    } else {
        // The line being sung above the middle, the next one below it.
        const RECTL current{area.xLeft, area.yBottom + height / 2, area.xRight, area.yTop - height / 10};
        const RECTL next{area.xLeft, area.yBottom + height / 10, area.xRight, area.yBottom + height / 2};
        const size_t line = size_t(shown.line);
        DrawLine(hps, lyrics.lines[line], shown.sung, current, UNSUNG);
        if (line + 1 < lyrics.lines.size())
            DrawLine(hps, lyrics.lines[line + 1], 0, next, NEXT_LINE);
    }
    WinEndPaint(hps);
    return 0;
}

void Hide()
{
    WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_HIDE);
    TickOptionsItem(false);
    UpdateTimer();
}

void Show()
{
    Placement placement{};
    if (pm::is_full_screen(frame)) {
        WinSetWindowPos(frame, NULLHANDLE, 0, 0, 0, 0, SWP_SHOW | SWP_ACTIVATE);
    } else if (QueryPlacement(KEY_LYRICS_WINDOW, placement)) {
        WinSetWindowPos(frame, HWND_TOP, placement.x, placement.y, placement.cx, placement.cy,
                        SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    } else {
        // Above the middle of the screen, where the main window's strip is not.
        RECTL screen{};
        WinQueryWindowRect(HWND_DESKTOP, &screen);
        WinSetWindowPos(frame, HWND_TOP, LONG(screen.xRight * 0.2), LONG(screen.yTop * 0.65),
                        LONG(screen.xRight * 0.6), LONG(screen.yTop * 0.25),
                        SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ZORDER | SWP_ACTIVATE);
    }
    if (StoredFullScreen())
        pm::set_full_screen(frame, true);
    TickOptionsItem(true);
    UpdateTimer();
}

bool Create()
{
    if (!classRegistered)
        classRegistered = WinRegisterClass(hab, LYRICS_CLASS, LyricsWndProc, CS_SIZEREDRAW | CS_MOVENOTIFY, 0);
    if (!classRegistered)
        return false;
    ULONG flags = LYRICS_FRAME_FLAGS;
    frame = WinCreateStdWindow(HWND_DESKTOP, 0, &flags, LYRICS_CLASS, LYRICS_TITLE, 0, 0, ID_LYRICS_WINDOW, &client);
    if (frame == NULLHANDLE)
        return false;
    fontPoints = 0;
    SetTitle();
    TickEncodingItem();
    return true;
}

bool Key(MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    if ((flags & KC_KEYUP) || !(flags & KC_VIRTUALKEY))
        return false;
    switch (CHARMSG_VKEY(mp2)) {
    case VK_F11:
        SetFullScreen(!pm::is_full_screen(frame));
        return true;
    case VK_ESC:
        if (!pm::is_full_screen(frame))
            return false;
        SetFullScreen(false);
        return true;
    default:
        return false;
    }
}

void Command(USHORT id)
{
    if (id == IDM_PLAY || id == IDM_STOP || id == IDM_CONTINUE) {
        WinPostMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_ACCELERATOR, 0));
        return;
    }
    if (id < IDM_LYRICS_ENCODING_FIRST || id > IDM_LYRICS_ENCODING_LAST)
        return;
    SetLyricsEncodingOverride(ENCODING_NAMES[id - IDM_LYRICS_ENCODING_FIRST]);
    if (encodingHook != nullptr)
        encodingHook(encodingOverride);
}

}  // namespace

MRESULT LyricsWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_PAINT:
        return Paint(hwnd);
    case WM_SIZE:
    case WM_MOVE:
        WritePlacement(KEY_LYRICS_WINDOW, WinQueryWindow(hwnd, QW_PARENT));
        return 0;
    case WM_BUTTON1DBLCLK:
        SetFullScreen(!pm::is_full_screen(frame));
        return TRUE;
    case WM_CHAR:
        return Key(mp1, mp2) ? TRUE : FALSE;
    case WM_COMMAND:
        Command(SHORT1FROMMP(mp1));
        return 0;
    case WM_TIMER:
        // The position follows the device's clock.
        if (LONGFROMMP(mp1) == TID_LYRICS)
            ShowLyricsAt(PositionTick());
        return 0;
    case WM_CLOSE:
        // Closing it only hides it: the program goes on.
        Hide();
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

void ToggleLyricsWindow()
{
    if (frame == NULLHANDLE && !Create())
        return;
    if (WinIsWindowVisible(frame))
        Hide();
    else
        Show();
}

HWND LyricsFrame() { return frame; }
HWND LyricsClient() { return client; }

void DestroyLyricsWindow()
{
    if (frame != NULLHANDLE)
        WinDestroyWindow(frame);
    frame = client = NULLHANDLE;
}

void LoadLyrics(FILE* file)
{
    fileBytes.clear();
    encodingOverride.clear();
    shownTick = 0;
    if (file != nullptr && std::fseek(file, 0, SEEK_SET) == 0) {
        char block[1 << 16];
        size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0 && fileBytes.size() < FILE_LIMIT_BYTES)
            fileBytes.append(block, got);
        std::fseek(file, 0, SEEK_SET);
        std::clearerr(file);
    }
    Extract();
}

void ShowLyricsAt(uint32_t tick)
{
    shownTick = tick;
    const midi::lyric_position at = midi::lyric_position_at(lyrics, tick);
    if (at.line == shown.line && at.sung == shown.sung)
        return;
    shown = at;
    if (client != NULLHANDLE)
        WinInvalidateRect(client, nullptr, FALSE);
}

void SetLyricsEncodingOverride(const std::string& encoding)
{
    if (encoding == encodingOverride)
        return;
    encodingOverride = encoding;
    Extract();
}

std::string LyricsEncodingOverride() { return encodingOverride; }

void SetLyricsEncodingHook(LyricsEncodingHook hook) { encodingHook = hook; }

void LyricsPlayerProgress(ULONG msg)
{
    switch (msg) {
    case UM_PLAYER_LOADING:  // a Play: from the song's start
        running = false;
        ShowLyricsAt(0);
        break;
    case UM_PLAYER_PLAYING:
        running = true;
        break;
    case UM_PLAYER_DONE:
        running = false;
        ShowLyricsAt(PositionTick());  // where a Stop left the song
        break;
    default:
        break;
    }
    UpdateTimer();
}
