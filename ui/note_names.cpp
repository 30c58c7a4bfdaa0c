#include "ui/note_names.h"

#include "platform/pm/menus.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/keyboard_view.h"
#include "ui/note_lights.h"
#include "ui/settings.h"

#include <cmath>
#include <cstring>

bool showNoteNames = false;

namespace {

constexpr LONG NAME_FONT = 1;  // the names' logical font in a presentation space
constexpr char NAME_FACE[] = "Helv";
// A name's line, in pixels: smaller is no longer read at a glance (letters of 6 pixels),
// larger outgrows the strip's text beside it.
constexpr LONG MIN_LINE = 10;
constexpr LONG MAX_LINE = 14;

LONG nameLine = 0;  // the line the names are drawn in; 0 while none fits a key

FATTRS NameFont(LONG line)
{
    FATTRS fat{};
    fat.usRecordLength = sizeof fat;
    std::memcpy(fat.szFacename, NAME_FACE, sizeof NAME_FACE);
    fat.lMaxBaselineExt = line;
    fat.lMatch = FONT_DEFAULT;
    return fat;
}


// The lift of the name off the key's bottom edge, above the focus frame.
LONG Margin() { return std::max<LONG>(2, static_cast<LONG>(keyUnit) / 8) + 2; }

void TickMenuItem(HWND hwnd)
{
    const HWND menu = WinWindowFromID(WinQueryWindow(hwnd, QW_PARENT), FID_MENU);
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(IDM_NOTE_NAMES, TRUE),
               MPFROM2SHORT(MIA_CHECKED, showNoteNames ? MIA_CHECKED : 0));
}

// Relative luminance of 0xRRGGBB, for the text's colour against the key's.
double Luminance(uint32_t rgb)
{
    auto linear = [](uint32_t c) {
        const double u = c / 255.0;
        return u <= 0.03928 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb >> 16 & 0xFF) + 0.7152 * linear(rgb >> 8 & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}

}  // namespace

std::string NoteName(int note)
{
    static const char* const classes[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    if (note < 0 || note > 127)
        return std::string();
    return classes[note % 12] + std::to_string(note / 12 - 1);
}

void StartNoteNames(HWND hwnd)
{
    int32_t stored = 0;
    ULONG size = sizeof stored;
    showNoteNames = PrfQueryProfileData(hini, PROFILE_APP, KEY_NOTE_NAMES, &stored, &size) &&
                    size == sizeof stored && stored == 1;
    TickMenuItem(hwnd);
}

void ToggleNoteNames(HWND hwnd)
{
    showNoteNames = !showNoteNames;
    const int32_t stored = showNoteNames ? 1 : 0;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_NOTE_NAMES, &stored, sizeof stored);
    TickMenuItem(hwnd);
    const RECTL keys{0, 0, static_cast<LONG>(KEY_SLOT * keyUnit * KEY_COUNT) + 1, KeyboardHeight()};
    WinInvalidateRect(hwnd, &keys, FALSE);
}

void LayoutNoteNames(HWND hwnd)
{
    nameLine = 0;
    // Below the black keys, on the narrowest white key.
    const LONG room = static_cast<LONG>(KeyboardHeight() * BLACK_KEY_BOTTOM) - Margin();
    // Inside the key's outline, a pixel of face either side.
    const LONG width = static_cast<LONG>(keyUnit) - 4;
    const HPS hps = WinGetPS(hwnd);
    if (hps == NULLHANDLE)
        return;
    for (LONG line = std::min(MAX_LINE, room / 2); line >= MIN_LINE; --line) {
        const FATTRS fat = NameFont(line);
        if (GpiCreateLogFont(hps, nullptr, NAME_FONT, &fat) == GPI_ERROR || !GpiSetCharSet(hps, NAME_FONT))
            break;
        // The widest name there is.
        RECTL extent{0, 0, 1000, 1000};
        WinDrawText(hps, -1, "C8", &extent, 0, 0, DT_QUERYEXTENT | DT_CENTER | DT_BOTTOM);
        if (extent.xRight - extent.xLeft <= width) {
            nameLine = line;
            break;
        }
    }
    WinReleasePS(hps);
}

void PaintNoteNames(HWND hwnd, HPS hps)
{
    if (!showNoteNames || nameLine == 0)
        return;
    const FATTRS fat = NameFont(nameLine);
    if (GpiCreateLogFont(hps, nullptr, NAME_FONT, &fat) == GPI_ERROR || !GpiSetCharSet(hps, NAME_FONT))
        return;
    RECTL client{};
    WinQueryWindowRect(hwnd, &client);
    for (int k = 0; k < KEY_COUNT; k += 12) {
        const int note = BASE_NOTE + k;
        const uint32_t lit = KeyLightColour(litKeys[note], false);
        const uint32_t face = lit == NO_LIGHT ? 0xFFFFFF : lit;
        const RECTL key = KeyRect(k);
        RECTL rcl{key.xLeft, Margin(), key.xLeft + static_cast<LONG>(keyUnit), Margin() + nameLine};
        // The last C reaches past the window's edge: its name ends at the edge, whole, and
        // may reach over the key before it.
        ULONG align = DT_CENTER;
        if (rcl.xRight > client.xRight) {
            rcl.xRight = client.xRight - 2;
            rcl.xLeft = rcl.xRight - static_cast<LONG>(keyUnit);
            align = DT_RIGHT;
        }
        const std::string name = NoteName(note);
        WinDrawText(hps, -1, name.c_str(), &rcl, Luminance(face) > 0.18 ? CLR_BLACK : CLR_WHITE, 0,
                    align | DT_BOTTOM);
    }
    GpiSetCharSet(hps, LCID_DEFAULT);
}
