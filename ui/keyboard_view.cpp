/*
 * Lays out and paints the piano and the control strip above it. CreateKeyboardControls must run
 * first: it measures the font and makes the spin buttons that LayoutKeyboardView places. Each
 * layout turns the window's size into clientHeight and keyUnit and loads key images to fit, and
 * PaintKeyboardView scales the fixed positions in keyTable by these values. The same table carries
 * the sounding state and channel that the playing code changes.
 */
#include "ui/keyboard_view.h"

#include "platform/pm/controls.h"
#include "resources/resource_ids.h"
#include "ui/computer_keyboard.h"
#include "ui/led.h"
#include "ui/note_lights.h"
#include "ui/note_names.h"
#include "ui/piano_access.h"
#include "ui/practice.h"
#include "ui/transport.h"

#include <algorithm>
#include <array>

namespace {

// Offsets count white-key widths from the octave's C. Heights are measured from the bottom, as
// window coordinates run upwards, so a black key starts part of the way up.
struct KeyStep {
    ULONG image;
    double xOffset;
    float yFactor;
};

// One octave, C to B.
constexpr KeyStep octave[12] = {
    {IDB_KEY_NARROW_RIGHT, 0.0, 0.0f}, {IDB_KEY_BLACK, 0.7, BLACK_KEY_BOTTOM},
    {IDB_KEY_NARROW_BOTH, 1.0, 0.0f},  {IDB_KEY_BLACK, 1.8, BLACK_KEY_BOTTOM},
    {IDB_KEY_NARROW_LEFT, 2.0, 0.0f},  {IDB_KEY_NARROW_RIGHT, 3.0, 0.0f},
    {IDB_KEY_BLACK, 3.7, BLACK_KEY_BOTTOM}, {IDB_KEY_NARROW_BOTH, 4.0, 0.0f},
    {IDB_KEY_BLACK, 4.7, BLACK_KEY_BOTTOM}, {IDB_KEY_NARROW_BOTH, 5.0, 0.0f},
    {IDB_KEY_BLACK, 5.8, BLACK_KEY_BOTTOM}, {IDB_KEY_NARROW_LEFT, 6.0, 0.0f},
};

// An octave is seven white keys wide: key 13 is step 1 of octave 1, so its xFactor is 7 + 0.7 =
// 7.7.
constexpr std::array<KeyEntry, KEY_COUNT> BuildKeyTable()
{
    std::array<KeyEntry, KEY_COUNT> table{};
    for (int k = 0; k < KEY_COUNT; ++k) {
        const KeyStep& step = octave[k % 12];
        table[k] = {step.image, static_cast<float>(7 * (k / 12) + step.xOffset), step.yFactor, 0, 0};
    }
    return table;
}

// The 85 keys are seven octaves and a final C, which makes 7 * 7 + 1 = 50 white keys; black ones
// therefore fill positions 50 to 84. Position 7 holds key 12, the second C, and position 50 holds
// key 1.
constexpr std::array<int, KEY_COUNT> BuildDrawOrder()
{
    std::array<int, KEY_COUNT> order{};
    int white = 0;
    int black = WHITE_KEY_COUNT;
    for (int k = 0; k < KEY_COUNT; ++k)
        order[octave[k % 12].image == IDB_KEY_BLACK ? black++ : white++] = k;
    return order;
}

LONG Trunc(double value) { return static_cast<LONG>(value); }

// The bottom of every child in the strip.
LONG StripBottom() { return Trunc(clientHeight - 1.5 * charHeight); }

// Works only while the four bitmap ids are consecutive, starting at IDB_KEY_NARROW_RIGHT.
HBITMAP& KeyImage(ULONG id) { return keyImages[id - IDB_KEY_NARROW_RIGHT]; }

// The button is made with no size; LayoutKeyboardView gives it one. The limits go upper first,
// then lower, and the starting value 1 agrees with the initial midiChannel and midiProgram.
void CreateSpin(HWND hwnd, HWND& spin, ULONG id, ULONG style, LONG upper)
{
    spin = WinCreateWindow(hwnd, WC_SPINBUTTON, nullptr, style, 0, 0, 0, 0, hwnd, HWND_TOP, id,
                           nullptr, nullptr);
    WinSendMsg(spin, SPBM_SETLIMITS, MPFROMLONG(upper), MPFROMLONG(1));
    WinSendMsg(spin, SPBM_SETCURRENTVALUE, MPFROMLONG(1), 0);
}

// The first layout creates the lamp and stores its handle through the reference; later ones just
// move it. Without SWP_SIZE the two zeros are ignored and the lamp keeps its size.
void PlaceLamp(HWND hwnd, HWND& lamp, PSZ text, ULONG id, LONG x, LONG y)
{
    if (lamp == NULLHANDLE)
        lamp = WinCreateWindow(hwnd, LED_CLASS, text, WS_VISIBLE, x, y, 3 * charWidth,
                               Trunc(1.5 * charHeight), hwnd, HWND_TOP, id, nullptr, nullptr);
    else
        WinSetWindowPos(lamp, HWND_TOP, x, y, 0, 0, SWP_MOVE | SWP_SHOW);
}

void DrawLabel(HPS hps, PSZ text, LONG left, LONG right, LONG y0)
{
    RECTL rcl{left, y0, right, y0 + charHeight};
    WinDrawText(hps, -1, text, &rcl, SYSCLR_OUTPUTTEXT, SYSCLR_BACKGROUND, DT_RIGHT | DT_ERASERECT);
}

}  // namespace

// Not const, because sounding and channel change as keys are played; image and position stay as
// built.
std::array<KeyEntry, KEY_COUNT> keyTable = BuildKeyTable();
const std::array<int, KEY_COUNT> keyDrawOrder = BuildDrawOrder();
LONG charHeight = 0;
LONG charWidth = 0;
LONG clientHeight = 0;
float keyUnit = 0.0f;
HBITMAP keyImages[4] = {};
HWND hwndChannelSpin = NULLHANDLE;
HWND hwndProgramSpin = NULLHANDLE;
HWND hwndSustainLamp = NULLHANDLE;
HWND hwndPlayLamp = NULLHANDLE;
HWND hwndRecordLamp = NULLHANDLE;

// With clientHeight 400 and charHeight 20 the keys reach up to 360 and the strip's children stand
// at 370. In a very low window the result is zero or negative, which callers have to check.
LONG KeyboardHeight() { return clientHeight - 2 * charHeight; }

void CreateKeyboardControls(HWND hwnd)
{
    const HPS hps = WinGetPS(hwnd);
    FONTMETRICS metrics{};
    GpiQueryFontMetrics(hps, sizeof metrics, &metrics);
    charHeight = metrics.lMaxBaselineExt;
    charWidth = metrics.lMaxCharInc;
    WinReleasePS(hps);

    CreateSpin(hwnd, hwndChannelSpin, ID_CHANNEL_SPIN,
               WS_VISIBLE | SPBS_MASTER | SPBS_JUSTRIGHT | SPBS_NUMERICONLY, 16);
    CreateSpin(hwnd, hwndProgramSpin, ID_PROGRAM_SPIN,
               WS_VISIBLE | SPBS_MASTER | SPBS_JUSTRIGHT | SPBS_NUMERICONLY | SPBS_FASTSPIN, 128);
    WinSetActiveWindow(HWND_DESKTOP, hwnd);
}

void LayoutKeyboardView(HWND hwnd)
{
    RECTL rcl{};
    WinQueryWindowRect(hwnd, &rcl);
    clientHeight = rcl.yTop;
    // The width is shared among 85 semitone slots: 992 pixels / (85 * 0.5833) gives about 20.0
    // pixels for a white key.
    keyUnit = static_cast<float>(rcl.xRight / (85.0 * KEY_SLOT));

    const LONG y0 = StripBottom();
    WinSetWindowPos(hwndChannelSpin, HWND_TOP, Trunc(3.5 * charWidth), y0, 2 * charWidth, charHeight,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
    WinSetWindowPos(hwndProgramSpin, HWND_TOP, Trunc(11.5 * charWidth), y0, 3 * charWidth, charHeight,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
    PlaceLamp(hwnd, hwndSustainLamp, "SUS", ID_SUSTAIN_LAMP, 15 * charWidth, y0);
    PlaceLamp(hwnd, hwndPlayLamp, "PB ", ID_PLAY_LAMP, 18 * charWidth, y0);
    PlacePracticeStrip(hwnd);
    LayoutNoteNames(hwnd);
    PlaceLamp(hwnd, hwndRecordLamp, "REC", ID_RECORD_LAMP, 21 * charWidth, y0);
    LayoutTransport(hwnd);

    // The old images go before the size check below, so a window shrunk too far keeps none of the
    // former size. The first slot speaks for all four, as they are loaded and released together.
    if (keyImages[0] != NULLHANDLE)
        ReleaseKeyImages();

    // A window too small for the keys loads no images: a size of 0 x 0 would mean the
    // bitmap's own size, and a negative one none at all.
    const LONG whiteWidth = Trunc(keyUnit);
    const LONG whiteHeight = KeyboardHeight();
    // Truncation makes the black width reach zero first: a keyUnit of 2 gives 0.88, hence 0, and
    // no images are loaded although white keys would still have a width.
    const LONG blackWidth = Trunc(BLACK_KEY_WIDTH * keyUnit);
    const LONG blackHeight = Trunc(BLACK_KEY_HEIGHT * whiteHeight);
    if (whiteWidth <= 0 || whiteHeight <= 0 || blackWidth <= 0 || blackHeight <= 0)
        return;
    const HPS hps = WinGetPS(hwnd);
    KeyImage(IDB_KEY_BLACK) = GpiLoadBitmap(hps, 0, IDB_KEY_BLACK, blackWidth, blackHeight);
    for (ULONG id : {IDB_KEY_NARROW_RIGHT, IDB_KEY_NARROW_LEFT, IDB_KEY_NARROW_BOTH})
        KeyImage(id) = GpiLoadBitmap(hps, 0, id, whiteWidth, whiteHeight);
    WinReleasePS(hps);
}

MRESULT PaintKeyboardView(HWND hwnd)
{
    RECTL update{};
    const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
    WinFillRect(hps, &update, SYSCLR_BACKGROUND);

    const LONG keyboardHeight = KeyboardHeight();
    // Strip and keys are painted separately, so an update confined to one leaves the other's work
    // out; one that crosses the boundary does both.
    if (update.yTop > keyboardHeight) {
        const LONG y0 = StripBottom();
        DrawLabel(hps, "Ch:", 2, 3 * charWidth + 2, y0);
        WinSendMsg(hwndChannelSpin, WM_PAINT, 0, 0);
        DrawLabel(hps, "Prog:", 6 * charWidth + 2, 11 * charWidth + 2, y0);
        WinSendMsg(hwndProgramSpin, WM_PAINT, 0, 0);
        WinSendMsg(hwndSustainLamp, WM_PAINT, 0, 0);
        WinSendMsg(hwndPlayLamp, WM_PAINT, 0, 0);
        PaintKeyOctave(hps, y0);
        WinSendMsg(hwndRecordLamp, WM_PAINT, 0, 0);
    }
    if (update.yBottom < keyboardHeight) {
        // Keys stand at truncated multiples of keyUnit but are trunc(keyUnit) wide, so a
        // column is left between some neighbours: behind the keys lies their face, and the
        // seam reads as part of the key instead of a light line beside its joint.
        RECTL keys = update;
        keys.yTop = std::min(update.yTop, keyboardHeight);
        WinFillRect(hps, &keys, CLR_WHITE);
        // White keys come first, so the black ones lie over them. Each light is painted straight
        // after its key, which lets a later black key cover the part of a white key's light
        // beneath it.
        for (int k : keyDrawOrder) {
            const KeyEntry& key = keyTable[k];
            const POINTL at{Trunc(static_cast<double>(keyUnit) * key.xFactor),
                            Trunc(static_cast<double>(keyboardHeight) * key.yFactor)};
            WinDrawBitmap(hps, KeyImage(key.image), nullptr, &at, CLR_NEUTRAL, CLR_BACKGROUND,
                          DBM_NORMAL);
            PaintKeyLight(hps, k, KeyImage(key.image), at, update);
        }
        // These follow the loop because keys drawn later would cover them.
        PaintFocusMark(hwnd, hps);
        PaintNoteNames(hwnd, hps);
    }
    PaintNoteMarks(hwnd, hps);
    WinValidateRect(hwnd, &update, FALSE);
    WinEndPaint(hps);
    return 0;
}

void ReleaseKeyImages()
{
    for (HBITMAP& image : keyImages) {
        GpiDeleteBitmap(image);
        // The cleared handle tells LayoutKeyboardView that there is nothing left to release.
        image = NULLHANDLE;
    }
}
