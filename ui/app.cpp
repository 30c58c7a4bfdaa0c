#include "ui/app.h"

HAB hab = NULLHANDLE;
HWND hwndFrame = NULLHANDLE;
HWND hwndClient = NULLHANDLE;
HINI hini = NULLHANDLE;
HWND hwndHelp = NULLHANDLE;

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
