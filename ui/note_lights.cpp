#include "ui/note_lights.h"

#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/computer_keyboard.h"
#include "ui/keyboard_playing.h"
#include "ui/keyboard_view.h"
#include "ui/piano_access.h"
#include "ui/settings.h"

#include <algorithm>
#include <cstring>

// Okabe and Ito's colours (black left out) and nine of Paul Tol's muted set, both made to be
// told apart with the common colour-vision deficiencies, ordered so that the first channels,
// the most used, differ most; channel 10, the drums, is Tol's rose. A white key takes a tone
// at least 1.5:1 against white (the yellow darkened to get there), a black key one darkened
// by a fifth but at least 3:1 against black; a pedal's tone lies halfway to white on a white
// key and 45 % of the way to black on a black one.
const ChannelColours channelColours[16] = {
    {0x0072B2, 0x80B8D8, 0x055E91, 0x033450},  // blue
    {0xE69F00, 0xF2CF80, 0xB87F00, 0x654600},  // orange
    {0x009E73, 0x80CEB9, 0x007E5C, 0x004633},  // bluish green
    {0xD55E00, 0xEAAE80, 0xAA4B00, 0x5E2900},  // vermilion
    {0xCC79A7, 0xE6BCD3, 0xA36186, 0x5A3549},  // reddish purple
    {0xE2D63E, 0xF0EB9F, 0xC0B635, 0x6A641D},  // yellow
    {0x56B4E9, 0xAADAF4, 0x4590BA, 0x264F67},  // sky blue
    {0x882255, 0xC490AA, 0x874466, 0x4A2638},  // wine
    {0x117733, 0x88BB99, 0x1C6936, 0x0F3A1E},  // green
    {0xCC6677, 0xE6B2BB, 0xA3525F, 0x5A2D34},  // rose
    {0x332288, 0x9990C4, 0x5C5290, 0x332D4F},  // indigo
    {0x44AA99, 0xA2D4CC, 0x36887A, 0x1E4B43},  // teal
    {0xDDCC77, 0xEEE6BB, 0xB1A35F, 0x615A34},  // sand
    {0xAA4499, 0xD4A2CC, 0x8D3E80, 0x4D2246},  // purple
    {0x999933, 0xCCCC99, 0x7A7A29, 0x434316},  // olive
    {0x88CCEE, 0xC4E6F6, 0x6DA3BE, 0x3C5A69},  // cyan
};

MpuSounding shownSounding{};
BYTE litKeys[128] = {};
bool showNotes = true;

namespace {

constexpr int TOP_NOTE = BASE_NOTE + KEY_COUNT - 1;
constexpr uint32_t WHITE_FACE = 0xFFFFFF;
constexpr uint32_t BLACK_FACE = 0x000000;

ULONG periodMs = 0;   // the timer's period; 0 while it does not run
int quietFrames = 0;  // reads in a row that found no change
// The next read compares the keys whatever its count says: what is shown was not read.
bool resync = true;
// The piano's own sustain (button 2 or the space bar) holds its notes without a pedal
// message, so the window tells which of them only it holds. fingerKey is the key under
// button 1, or -1.
bool button1Held = false;
int fingerKey = -1;

LONG Trunc(double value) { return static_cast<LONG>(value); }

bool IsBlack(int k) { return keyTable[k].image == IDB_KEY_BLACK; }

LONG KeyLeft(int k) { return Trunc(static_cast<double>(keyUnit) * keyTable[k].xFactor); }

}  // namespace

RECTL KeyRect(int k)
{
    const LONG kh = KeyboardHeight();
    const LONG left = KeyLeft(k);
    if (IsBlack(k)) {
        const LONG bottom = Trunc(kh * BLACK_KEY_BOTTOM);
        return {left, bottom, left + Trunc(BLACK_KEY_WIDTH * keyUnit), bottom + Trunc(BLACK_KEY_HEIGHT * kh)};
    }
    LONG right = left + Trunc(keyUnit);
    for (int next = k + 1; next < KEY_COUNT; ++next) {
        if (!IsBlack(next)) {
            right = std::max(right, KeyLeft(next));
            break;
        }
    }
    return {left, 0, right, kh};
}

namespace {

// The bars above the ends of the piano for the notes beyond it.
RECTL MarkRect(HWND hwnd, bool high)
{
    RECTL client{};
    WinQueryWindowRect(hwnd, &client);
    const LONG kh = KeyboardHeight();
    const LONG height = std::max<LONG>(2, charHeight / 3);
    if (high)
        return {KeyLeft(KEY_COUNT - 1), kh, client.xRight, kh + height};
    return {0, kh, Trunc(keyUnit), kh + height};
}

// The state of the note beyond the piano nearest to it, or 0.
BYTE MarkState(const BYTE* keys, bool high)
{
    if (high) {
        for (int note = TOP_NOTE + 1; note < 128; ++note)
            if (keys[note] != 0)
                return keys[note];
    } else {
        for (int note = BASE_NOTE - 1; note >= 0; --note)
            if (keys[note] != 0)
                return keys[note];
    }
    return 0;
}

void Invalidate(HWND hwnd, const RECTL& rect)
{
    if (rect.xRight > rect.xLeft && rect.yTop > rect.yBottom)
        WinInvalidateRect(hwnd, &rect, FALSE);
}

// What the keys show for the report read last: a note of the piano's that only its sustain
// keeps sounding shows as a pedal's.
void LightsFor(const BYTE* report, BYTE* lit)
{
    std::memcpy(lit, report, 128);
    if (!SustainHeld())
        return;
    for (int k = 0; k < KEY_COUNT; ++k) {
        BYTE& state = lit[BASE_NOTE + k];
        if (keyTable[k].sounding && k != fingerKey && !ComputerKeyboardHolds(k) && (state & MPU_KEY_HELD) != 0 &&
            (state & MPU_KEY_CHANNEL) == keyTable[k].channel)
            state = static_cast<BYTE>((state & MPU_KEY_CHANNEL) | MPU_KEY_PEDAL);
    }
}

// Shows what the report read last and the mouse make: invalidates what differs.
void ShowLights(HWND hwnd)
{
    BYTE lit[128];
    LightsFor(shownSounding.keys, lit);
    bool changed[KEY_COUNT] = {};
    for (int k = 0; k < KEY_COUNT; ++k) {
        changed[k] = litKeys[BASE_NOTE + k] != lit[BASE_NOTE + k];
        if (changed[k])
            Invalidate(hwnd, KeyRect(k));
    }
    for (bool high : {false, true})
        if (MarkState(litKeys, high) != MarkState(lit, high))
            Invalidate(hwnd, MarkRect(hwnd, high));
    std::memcpy(litKeys, lit, sizeof litKeys);
    // Told once the keys hold their new state, which whoever hears of it asks for at once.
    for (int k = 0; k < KEY_COUNT; ++k)
        if (changed[k])
            AnnounceKey(hwnd, k);
}

void SetPeriod(HWND hwnd, ULONG period_ms)
{
    if (period_ms == periodMs)
        return;  // starting it again would put its next tick off
    if (period_ms == 0)
        WinStopTimer(hab, hwnd, TID_NOTE_LIGHTS);
    else
        WinStartTimer(hab, hwnd, TID_NOTE_LIGHTS, period_ms);
    periodMs = period_ms;
}

void TickMenuItem(HWND hwnd)
{
    const HWND menu = WinWindowFromID(WinQueryWindow(hwnd, QW_PARENT), FID_MENU);
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_SHOW_NOTES, TRUE),
               MPFROM2SHORT(MIA_CHECKED, showNotes ? MIA_CHECKED : 0));
}

void Darken(HWND hwnd)
{
    shownSounding = MpuSounding{};
    ShowLights(hwnd);
    resync = true;
}

}  // namespace

uint32_t KeyLightColour(BYTE state, bool blackKey)
{
    if ((state & (MPU_KEY_HELD | MPU_KEY_PEDAL)) == 0)
        return NO_LIGHT;
    const ChannelColours& c = channelColours[state & MPU_KEY_CHANNEL];
    const bool held = (state & MPU_KEY_HELD) != 0;
    if (blackKey)
        return held ? c.blackHeld : c.blackPedal;
    return held ? c.whiteHeld : c.whitePedal;
}

void StartNoteLights(HWND hwnd)
{
    int32_t stored = 1;
    ULONG size = sizeof stored;
    showNotes = !PrfQueryProfileData(hini, PROFILE_APP, KEY_SHOW_NOTES, &stored, &size) ||
                size != sizeof stored || stored != 0;
    shownSounding = MpuSounding{};
    std::memset(litKeys, 0, sizeof litKeys);
    resync = true;
    periodMs = 0;
    quietFrames = 0;
    button1Held = false;
    fingerKey = -1;
    TickMenuItem(hwnd);
    if (showNotes)
        SetPeriod(hwnd, NOTE_LIGHTS_FRAME_MS);
}

void WakeNoteLights(HWND hwnd)
{
    if (!showNotes)
        return;
    quietFrames = 0;
    resync = true;  // the piano's own sustain may have changed what shows, with no report
    SetPeriod(hwnd, NOTE_LIGHTS_FRAME_MS);
}

void NoteLightsTimer(HWND hwnd)
{
    if (!showNotes) {
        SetPeriod(hwnd, 0);
        return;
    }
    MpuSounding now{};
    if (!OutputSounding(&now)) {
        SetPeriod(hwnd, NOTE_LIGHTS_IDLE_MS);
        return;
    }
    if (resync || now.changes != shownSounding.changes) {
        shownSounding = now;
        ShowLights(hwnd);
        resync = false;
        quietFrames = 0;
    } else if (quietFrames < NOTE_LIGHTS_QUIET_FRAMES) {
        ++quietFrames;
    }
    const bool lit = std::any_of(std::begin(now.keys), std::end(now.keys), [](BYTE b) { return b != 0; });
    const bool soon = lit || quietFrames < NOTE_LIGHTS_QUIET_FRAMES || playerActive.load() != 0;
    SetPeriod(hwnd, soon ? NOTE_LIGHTS_FRAME_MS : NOTE_LIGHTS_IDLE_MS);
}

void NoteLightsMouse(HWND hwnd, ULONG msg, MPARAM mp1)
{
    const LONG x = SHORT1FROMMPS(mp1);
    const LONG y = SHORT2FROMMPS(mp1);
    const int under = y < KeyboardHeight() ? KeyFromPoint(x, y) : -1;
    switch (msg) {
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
        button1Held = true;
        fingerKey = under;
        break;
    case WM_MOUSEMOVE:
        if (button1Held)
            fingerKey = under;
        break;
    case WM_BUTTON1UP:
        button1Held = false;
        fingerKey = -1;
        break;
    case WM_BUTTON2DOWN:
    case WM_BUTTON2DBLCLK:
    case WM_BUTTON2UP:
        break;
    default:
        return;
    }
    if (!showNotes)
        return;
    if (msg != WM_MOUSEMOVE)
        WakeNoteLights(hwnd);
    ShowLights(hwnd);
}

ULONG NoteLightsPeriodMs() { return periodMs; }

void ToggleShowNotes(HWND hwnd)
{
    showNotes = !showNotes;
    const int32_t stored = showNotes ? 1 : 0;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_SHOW_NOTES, &stored, sizeof stored);
    TickMenuItem(hwnd);
    if (showNotes) {
        WakeNoteLights(hwnd);
    } else {
        SetPeriod(hwnd, 0);
        Darken(hwnd);
    }
}

void PaintKeyLight(HPS hps, int k, HBITMAP image, const POINTL& at, const RECTL& update)
{
    const bool black = IsBlack(k);
    const uint32_t colour = KeyLightColour(litKeys[BASE_NOTE + k], black);
    if (colour == NO_LIGHT || image == NULLHANDLE)
        return;
    // Recolouring the key costs its whole image: only where the paint reaches.
    const RECTL rect = KeyRect(k);
    if (rect.xRight <= update.xLeft || rect.xLeft >= update.xRight || rect.yTop <= update.yBottom ||
        rect.yBottom >= update.yTop)
        return;
    pm::draw_bitmap_pixels_of(hps, image, at, black ? BLACK_FACE : WHITE_FACE, colour);
    if (black)
        return;
    BITMAPINFOHEADER info{};
    GpiQueryBitmapParameters(image, &info);
    RECTL seam = KeyRect(k);
    seam.xLeft = at.x + info.cx;
    if (seam.xRight > seam.xLeft)
        WinFillRect(hps, &seam, static_cast<COLOR>(colour));
}

void PaintNoteMarks(HWND hwnd, HPS hps)
{
    for (bool high : {false, true}) {
        const uint32_t colour = KeyLightColour(MarkState(litKeys, high), false);
        if (colour == NO_LIGHT)
            continue;
        const RECTL mark = MarkRect(hwnd, high);
        if (mark.xRight > mark.xLeft && mark.yTop > mark.yBottom)
            WinFillRect(hps, &mark, static_cast<COLOR>(colour));
    }
}
