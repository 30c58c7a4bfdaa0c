#include "ui/placement.h"

#include "platform/pm/profile.h"
#include "ui/app.h"
#include "ui/settings.h"

bool QueryPlacement(PSZ key, Placement& placement)
{
    Placement stored{};
    ULONG size = sizeof stored;
    if (!PrfQueryProfileData(hini, PROFILE_APP, key, &stored, &size))
        return false;
    if (stored.cx <= 0 || stored.cy <= 0)
        return false;
    const RECTL rect{stored.x, stored.y, stored.x + stored.cx, stored.y + stored.cy};
    if (!pm::rect_overlaps_screen(rect))
        return false;
    placement = stored;
    return true;
}

void WritePlacement(PSZ key, HWND hwnd)
{
    RECTL rcl{};
    WinQueryWindowRect(hwnd, &rcl);
    POINTL corner{rcl.xLeft, rcl.yBottom};
    WinMapWindowPoints(hwnd, HWND_DESKTOP, &corner, 1);
    const Placement placement{corner.x, corner.y, rcl.xRight, rcl.yTop};
    PrfWriteProfileData(hini, PROFILE_APP, key, &placement, sizeof placement);
}

void PlaceMainFrame()
{
    Placement placement{};
    if (!QueryPlacement(KEY_MAIN_WINDOW, placement)) {
        RECTL screen{};
        WinQueryWindowRect(HWND_DESKTOP, &screen);
        placement = {0, static_cast<LONG>(screen.yTop * 0.375), screen.xRight,
                     static_cast<LONG>(screen.yTop * 0.25)};
    }
    WinSetWindowPos(hwndFrame, NULLHANDLE, placement.x, placement.y, placement.cx, placement.cy,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
}
