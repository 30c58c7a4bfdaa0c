#include "ui/placement.h"

#include "platform/pm/profile.h"
#include "ui/app.h"
#include "ui/settings.h"

#include <algorithm>
#include <cstdint>

bool QueryPlacement(PSZ key, Placement& placement)
{
    Placement stored{};
    ULONG size = sizeof stored;
    if (!PrfQueryProfileData(hini, PROFILE_APP, key, &stored, &size) || size != sizeof stored)
        return false;
    if (stored.cx <= 0 || stored.cy <= 0)
        return false;
    // No larger than every screen together: a window's images grow with its size, and the
    // pointer's positions inside it are 16-bit. Sums are taken in 64 bits so that no stored
    // value can overflow them.
    const RECTL desktop = pm::virtual_desktop();
    stored.cx = std::min<LONG>(stored.cx, desktop.xRight - desktop.xLeft);
    stored.cy = std::min<LONG>(stored.cy, desktop.yTop - desktop.yBottom);
    const int64_t right = int64_t{stored.x} + stored.cx;
    const int64_t top = int64_t{stored.y} + stored.cy;
    if (stored.cx <= 0 || stored.cy <= 0 || right <= desktop.xLeft || stored.x >= desktop.xRight ||
        top <= desktop.yBottom || stored.y >= desktop.yTop)
        return false;
    const RECTL rect{stored.x, stored.y, static_cast<LONG>(right), static_cast<LONG>(top)};
    if (!pm::rect_overlaps_screen(rect))
        return false;
    placement = stored;
    return true;
}

void WritePlacement(PSZ key, HWND hwnd)
{
    // Maximized or minimized, the window is where the window manager put it for the time
    // being; the placement to come back to is the one it had before, stored already.
    if (WinQueryWindowULong(hwnd, QWL_STYLE) & (WS_MAXIMIZED | WS_MINIMIZED))
        return;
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
