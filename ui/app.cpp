/*
 * Holds the handles that the window's parts share and carries out the steps of startup. The main
 * class must be registered before CreateMainFrame, which fills the frame and client handles, and
 * PlaceMainFrame then needs that frame. Placements and settings go through the profile handle, so
 * it has to be open before they are read or written. What is read back is checked before use, and
 * a default takes the place of a value that is missing or unusable.
 */
#include "ui/app.h"

#include "midi/playback_state.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/led.h"

HAB hab = NULLHANDLE;
HWND hwndFrame = NULLHANDLE;
HWND hwndClient = NULLHANDLE;
HINI hini = NULLHANDLE;
HWND hwndHelp = NULLHANDLE;

// On false the caller's placement is left untouched, because the data is read into a local and
// copied just at the end.
bool QueryPlacement(PSZ key, Placement& placement)
{
    Placement stored{};
    ULONG size = sizeof stored;
    if (!PrfQueryProfileData(hini, PROFILE_APP, key, &stored, &size))
        return false;
    if (stored.cx <= 0 || stored.cy <= 0)
        return false;
    // The stored size becomes right and top edges. A window partly off the screen passes: x = -50
    // with cx = 100 still covers 0 to 50.
    const RECTL rect{stored.x, stored.y, stored.x + stored.cx, stored.y + stored.cy};
    if (!pm::rect_overlaps_screen(rect))
        return false;
    placement = stored;
    return true;
}

void WritePlacement(PSZ key, HWND hwnd)
{
    // A window's own rectangle starts at 0, 0, so its right and top are the width and height; the
    // corner alone needs mapping to the desktop.
    RECTL rcl{};
    WinQueryWindowRect(hwnd, &rcl);
    POINTL corner{rcl.xLeft, rcl.yBottom};
    WinMapWindowPoints(hwnd, HWND_DESKTOP, &corner, 1);
    const Placement placement{corner.x, corner.y, rcl.xRight, rcl.yTop};
    PrfWriteProfileData(hini, PROFILE_APP, key, &placement, sizeof placement);
}

void LoadSettings()
{
    constexpr int32_t DEFAULT_VELOCITY = 127;
    int32_t velocity = 0;
    ULONG size = sizeof velocity;
    // Anything outside 0..127 would put a status byte into the MIDI stream.
    keyVelocity = PrfQueryProfileData(hini, PROFILE_APP, KEY_VELOCITY, &velocity, &size) &&
                          velocity >= 0 && velocity <= 127
                      ? velocity
                      : DEFAULT_VELOCITY;
    uint16_t filters = 0;
    // The query takes the buffer's size in this variable and writes a length back, so it must be
    // set again for the second value.
    size = sizeof filters;
    filterFlags.store(PrfQueryProfileData(hini, PROFILE_APP, KEY_FILTER, &filters, &size) ? filters : 0);
}

namespace {

constexpr PSZ MAIN_CLASS = "Tarnelio";
constexpr ULONG FRAME_FLAGS = 0xC03F;  // title bar, system menu, menu, size border,
                                       // min and max buttons, icon, accelerators

}  // namespace

HWND CreateHelp(PSZ library, ULONG* returnCode)
{
    HELPINIT help{};
    help.cb = 44;
    help.phtHelpTable = reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | ID_MAINWINDOW));
    help.pszHelpWindowTitle = "Tarnelio Help";
    help.pszHelpLibraryName = library;
    hwndHelp = WinCreateHelpInstance(hab, &help);
    // The return code is written into the record by the create call, so it can be read just after
    // it.
    if (returnCode != nullptr)
        *returnCode = help.ulReturnCode;
    return hwndHelp;
}

BOOL RegisterMainClass(PFNWP proc)
{
    // CS_SIZEREDRAW repaints the whole client on a size change, and CS_MOVENOTIFY has it told of
    // moves.
    return WinRegisterClass(hab, MAIN_CLASS, proc, CS_SIZEREDRAW | CS_MOVENOTIFY, 0);
}

HWND CreateMainFrame()
{
    ULONG flags = FRAME_FLAGS;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, MAIN_CLASS, "Tarnelio", 0, 0,
                                   ID_MAINWINDOW, &hwndClient);
    if (hwndFrame == NULLHANDLE)
        return NULLHANDLE;
    hwndPlayer = hwndClient;
    RegisterLedClass(hab);
    return hwndFrame;
}

void PlaceMainFrame()
{
    Placement placement{};
    if (!QueryPlacement(KEY_MAIN_WINDOW, placement)) {
        RECTL screen{};
        WinQueryWindowRect(HWND_DESKTOP, &screen);
        // On a 1024 by 768 screen this gives y = 288 and a height of 192, with 288 left both below
        // and above.
        placement = {0, static_cast<LONG>(screen.yTop * 0.375), screen.xRight,
                     static_cast<LONG>(screen.yTop * 0.25)};
    }
    WinSetWindowPos(hwndFrame, NULLHANDLE, placement.x, placement.y, placement.cx, placement.cy,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
}
