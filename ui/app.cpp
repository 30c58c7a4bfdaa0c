#include "ui/app.h"

#include "midi/playback_state.h"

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
    size = sizeof filters;
    filterFlags.store(PrfQueryProfileData(hini, PROFILE_APP, KEY_FILTER, &filters, &size) ? filters : 0);
}
