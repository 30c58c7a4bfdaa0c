/*
 * Paints small lamps whose state and label live in their window words. WM_ENABLE, WM_TIMER and
 * WM_PAINT all end in DrawLed, which stores the state it draws, so a repaint shows the same phase
 * and a timer tick inverts it. The lamps share one bitmap, loaded with the first and deleted with
 * the last. RegisterLedClass has to run before a lamp is made: it reserves the window words and
 * keeps the anchor block the timers use.
 */
#include "ui/led.h"

#include "resources/resource_ids.h"

#include <cstdio>
#include <set>
#include <string>

namespace {

constexpr ULONG LED_TIMER = 0;
constexpr ULONG LED_BLINK_MS = 500;
constexpr char LED_FONT[] = "8.Helv";

HAB ledHab = NULLHANDLE;
LONG ledHalfWidth = 0;
LONG ledHeight = 0;
// The lamps that blink now: what they say to assistive technology, which should not hear
// every flash.
std::set<HWND> blinking;

// The label as it was given, without the blanks that pad it to three characters.
std::string Label(HWND hwnd)
{
    const ULONG packed = WinQueryWindowULong(hwnd, QWL_LEDLABEL);
    std::string label;
    for (int i = 0; i < 3 && ((packed >> (8 * i)) & 0xFF) != 0; ++i)
        label += static_cast<char>((packed >> (8 * i)) & 0xFF);
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    return label;
}

MRESULT Describe(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    auto* info = static_cast<ACCESSIBLEINFO*>(PVOIDFROMMP(mp2));
    if (info == nullptr || LONGFROMMP(mp1) != 0)
        return FALSE;
    info->role = ACR_INDICATOR;
    // The set is asked first because a blinking lamp's stored state alternates between on and off
    // and never holds LED_BLINK.
    const char* value = blinking.count(hwnd) != 0                      ? "blinking"
                        : WinQueryWindowUShort(hwnd, QWS_LEDSTATE) != 0 ? "on"
                                                                       : "off";
    // The name says the state too: a screen reader reads a label's name, not its value.
    std::snprintf(info->szName, sizeof info->szName, "%s %s", Label(hwnd).c_str(), value);
    std::snprintf(info->szValue, sizeof info->szValue, "%s", value);
    return TRUE;
}

void CreateLed(HWND hwnd, const CREATESTRUCT* create)
{
    WinSetWindowUShort(hwnd, QWS_LEDSTATE, LED_OFF);
    ULONG label = 0;
    const char* text = create != nullptr ? create->pszText : nullptr;
    // The first character goes into the lowest byte: "LT" becomes 0x544C, and the zero bytes left
    // over end the label for its readers. The cast through unsigned char keeps a character above
    // 0x7F from sign-extending over the other bytes.
    for (int i = 0; text != nullptr && i < 3 && text[i] != '\0'; ++i)
        label |= static_cast<ULONG>(static_cast<unsigned char>(text[i])) << (8 * i);
    WinSetWindowULong(hwnd, QWL_LEDLABEL, label);
    WinSetPresParam(hwnd, PP_FONTNAMESIZE, sizeof LED_FONT, LED_FONT);

    if (ledRefCount == 0) {
        const HPS hps = WinGetPS(hwnd);
        ledBitmap = GpiLoadBitmap(hps, 0, IDB_LAMPS, 0, 0);
        BITMAPINFOHEADER header{};
        header.cbFix = sizeof header;
        if (ledBitmap != NULLHANDLE && GpiQueryBitmapParameters(ledBitmap, &header)) {
            // Two images lie side by side, lit on the left and dark on the right: in a bitmap 32
            // wide, DrawLed takes columns 0 to 16 for lit and 16 to 32 for dark.
            ledHalfWidth = header.cx / 2;
            ledHeight = header.cy;
        }
        WinReleasePS(hps);
    }
    // Counted even when the bitmap did not load, because DestroyLed counts down for each lamp
    // regardless.
    ++ledRefCount;
}

void DestroyLed()
{
    if (--ledRefCount == 0) {
        GpiDeleteBitmap(ledBitmap);
        ledBitmap = NULLHANDLE;
    }
}

}  // namespace

HBITMAP ledBitmap = NULLHANDLE;
int ledRefCount = 0;

BOOL RegisterLedClass(HAB hab)
{
    ledHab = hab;
    return WinRegisterClass(hab, LED_CLASS, LedWndProc, 0, LED_WINDOW_WORDS);
}

void DrawLed(HWND hwnd, HPS hps, USHORT state)
{
    const bool ownPs = hps == NULLHANDLE;
    if (ownPs)
        hps = WinGetPS(hwnd);

    RECTL rcl{};
    WinQueryWindowRect(hwnd, &rcl);
    const RECTL window = rcl;
    // Window coordinates grow upwards from the bottom left, so this keeps the label just above the
    // lamp image.
    rcl.yBottom = ledHeight + 1;
    const ULONG packed = WinQueryWindowULong(hwnd, QWL_LEDLABEL);
    const char label[4] = {static_cast<char>(packed & 0xFF), static_cast<char>((packed >> 8) & 0xFF),
                           static_cast<char>((packed >> 16) & 0xFF), '\0'};
    WinDrawText(hps, -1, label, &rcl, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);

    // Resolved before storing, so the window word holds the phase: a stored 0 is drawn and stored
    // as 1, and the next tick turns it back to 0.
    if (state == LED_BLINK)
        state = WinQueryWindowUShort(hwnd, QWS_LEDSTATE) == 0 ? LED_ON : LED_OFF;
    WinSetWindowUShort(hwnd, QWS_LEDSTATE, state);

    const RECTL source{state != 0 ? 0 : ledHalfWidth, 0,
                       state != 0 ? ledHalfWidth : 2 * ledHalfWidth, ledHeight};
    const POINTL destination{(window.xRight - ledHalfWidth) / 2, 0};
    WinDrawBitmap(hps, ledBitmap, &source, &destination, 0, 0, DBM_NORMAL);

    if (ownPs)
        WinReleasePS(hps);
}

MRESULT LedWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE:
        CreateLed(hwnd, static_cast<const CREATESTRUCT*>(PVOIDFROMMP(mp2)));
        return 0;
    case WM_DESTROY:
        // A later lamp given the same handle would otherwise be described as blinking.
        blinking.erase(hwnd);
        DestroyLed();
        return 0;
    case WM_ENABLE: {
        const USHORT state = SHORT1FROMMP(mp1);
        // Drawn before the timer starts, so blinking shows at once and not only after the first
        // 500 ms.
        DrawLed(hwnd, NULLHANDLE, state);
        if (state == LED_BLINK) {
            WinStartTimer(ledHab, hwnd, LED_TIMER, LED_BLINK_MS);
            blinking.insert(hwnd);
        } else {
            WinStopTimer(ledHab, hwnd, LED_TIMER);
            blinking.erase(hwnd);
        }
        // Announced only after the window word and the set are up to date, since Describe builds
        // both texts from them.
        pm::accessible_changed(hwnd, 0, pm::ACN_NAME);
        pm::accessible_changed(hwnd, 0, pm::ACN_VALUE);
        return 0;
    }
    case WM_QUERYACCESSIBLE:
        return Describe(hwnd, mp1, mp2);
    case WM_TIMER:
        DrawLed(hwnd, NULLHANDLE, LED_BLINK);
        return 0;
    case WM_PAINT: {
        RECTL update{};
        const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
        RECTL whole{};
        WinQueryWindowRect(hwnd, &whole);
        WinFillRect(hps, &whole, CLR_PALEGRAY);
        // The stored state is passed, not LED_BLINK, so a repaint between two ticks does not flip
        // the phase.
        DrawLed(hwnd, hps, WinQueryWindowUShort(hwnd, QWS_LEDSTATE));
        WinEndPaint(hps);
        return 0;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}
