/*
 * Lets the user set the key velocity, choose the MIDI filters and read the About box. The velocity
 * and filter dialogs work alike: WM_INITDLG restores the stored position and fills the controls,
 * moves go to the profile while the dialog's ready flag is set, and OK puts the controls' values
 * into both the live setting and the profile. Until OK the live setting is untouched, so Cancel
 * has nothing to undo. What a procedure does not finish itself goes on to WinDefDlgProc.
 */
#include "ui/dialogs.h"

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/placement.h"
#include "ui/settings.h"

#include <string>

bool velocityDlgReady = false;
bool filtersDlgReady = false;

namespace {

// Ties a check box to its bit of filterFlags, so that filling the dialog and reading it back run
// over the same table.
struct FilterBox {
    ULONG id;
    uint16_t bit;
};

// In the order WM_INITDLG sets them.
constexpr FilterBox filterBoxes[] = {
    {IDC_FILTER_PROGRAM_CHANGE, FILTER_PROGRAM_CHANGE},
    {IDC_FILTER_KEYBOARD_PROGRAM, FILTER_KEYBOARD_PROGRAM},
    {IDC_FILTER_SYSEX, FILTER_SYSEX},
    {IDC_FILTER_KEY_PRESSURE, FILTER_KEY_PRESSURE},
    {IDC_FILTER_CONTROLLER, FILTER_CONTROLLER},
    {IDC_FILTER_PITCH_BEND, FILTER_PITCH_BEND},
    {IDC_FILTER_CHANNEL_PRESSURE, FILTER_CHANNEL_PRESSURE},
};

// The stored position, if any, then the flag that lets moves be stored.
void RestorePosition(HWND hwnd, PSZ key, bool& ready)
{
    Placement placement{};
    // This move can send WM_MOVE while ready is still false, so StoreMove ignores it. Without a
    // stored placement the dialog stays where it opened.
    if (QueryPlacement(key, placement))
        WinSetWindowPos(hwnd, HWND_TOP, placement.x, placement.y, 0, 0, SWP_MOVE);
    ready = true;
}

void StoreMove(HWND hwnd, PSZ key, bool ready)
{
    if (ready)
        WritePlacement(key, hwnd);
}

// The slider shows no number of its own: a line above it, half the slider's height (one
// line of the dialog font, as the slider is two), says what the arm is set to.
void CreateVelocityValue(HWND hwnd)
{
    const HWND slider = WinWindowFromID(hwnd, IDC_VELOCITY_SLIDER);
    RECTL size{};
    WinQueryWindowRect(slider, &size);
    // Presentation Manager counts y upwards from the bottom, so (0, yTop) is the slider's top left
    // corner. A slider 20 high with its bottom at y 30 of the dialog gets its text at y 50, 10
    // high.
    POINTL top{0, size.yTop};
    WinMapWindowPoints(slider, hwnd, &top, 1);
    WinCreateWindow(hwnd, WC_STATIC, "", WS_VISIBLE | SS_TEXT | DT_CENTER | DT_VCENTER, top.x, top.y,
                    size.xRight, size.yTop / 2, hwnd, HWND_TOP, IDC_VELOCITY_VALUE, nullptr, nullptr);
}

void ShowVelocityValue(HWND hwnd)
{
    // Asks the slider and not keyVelocity, which keeps its old value until OK.
    const auto velocity = static_cast<ULONG>(
        WinSendDlgItemMsg(hwnd, IDC_VELOCITY_SLIDER, SLM_QUERYSLIDERINFO,
                          MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 0));
    WinSetWindowText(WinWindowFromID(hwnd, IDC_VELOCITY_VALUE), std::to_string(velocity).c_str());
}

void Dismiss(HWND hwnd, bool& ready, ULONG result)
{
    // Cleared first, so that a move caused by the dismissal is not stored.
    ready = false;
    WinDismissDlg(hwnd, result);
}

}  // namespace

MRESULT VelocityDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        RestorePosition(hwnd, KEY_VELOCITY_DLG, velocityDlgReady);
        WinSendDlgItemMsg(hwnd, IDC_VELOCITY_SLIDER, SLM_SETSLIDERINFO,
                          MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE),
                          MPFROMSHORT(static_cast<USHORT>(keyVelocity)));
        // The text window must exist before ShowVelocityValue can fill it.
        CreateVelocityValue(hwnd);
        ShowVelocityValue(hwnd);
        break;
    case WM_MOVE:
        StoreMove(hwnd, KEY_VELOCITY_DLG, velocityDlgReady);
        break;
    case WM_CONTROL:
        if (SHORT1FROMMP(mp1) == IDC_VELOCITY_SLIDER && SHORT2FROMMP(mp1) == SLN_CHANGE)
            ShowVelocityValue(hwnd);
        break;
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
            keyVelocity = static_cast<int32_t>(
                WinSendDlgItemMsg(hwnd, IDC_VELOCITY_SLIDER, SLM_QUERYSLIDERINFO,
                                  MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 0));
            PrfWriteProfileData(hini, PROFILE_APP, KEY_VELOCITY, &keyVelocity, sizeof keyVelocity);
            Dismiss(hwnd, velocityDlgReady, TRUE);
            return 0;
        case DID_CANCEL:
            Dismiss(hwnd, velocityDlgReady, FALSE);
            return 0;
        // Returning 0 keeps the dialog open; WinDefDlgProc would dismiss it on a WM_COMMAND.
        case IDC_VELOCITY_HELP:
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            return 0;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

MRESULT FiltersDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        RestorePosition(hwnd, KEY_FILTERS_DLG, filtersDlgReady);
        for (const FilterBox& box : filterBoxes)
            WinSendDlgItemMsg(hwnd, box.id, BM_SETCHECK, MPFROMSHORT((filterFlags.load() & box.bit) ? 1 : 0), 0);
        WinSetFocus(HWND_DESKTOP, WinWindowFromID(hwnd, IDC_FILTER_PROGRAM_CHANGE));
        break;
    case WM_MOVE:
        StoreMove(hwnd, KEY_FILTERS_DLG, filtersDlgReady);
        break;
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK: {
            // Starts from the current flags, so bits that have no box keep their state. The set is
            // built in a local copy and stored in one go, so that this loop never shows it half
            // changed.
            uint16_t flags = filterFlags.load();
            for (const FilterBox& box : filterBoxes) {
                if (WinSendDlgItemMsg(hwnd, box.id, BM_QUERYCHECK, 0, 0))
                    flags |= box.bit;
                else
                    flags &= static_cast<uint16_t>(~box.bit);
            }
            filterFlags.store(flags);
            PrfWriteProfileData(hini, PROFILE_APP, KEY_FILTER, &flags, sizeof flags);
            Dismiss(hwnd, filtersDlgReady, TRUE);
            return 0;
        }
        case DID_CANCEL:
            Dismiss(hwnd, filtersDlgReady, FALSE);
            return 0;
        case IDC_FILTERS_HELP:
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            return 0;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == DID_OK) {
        WinDismissDlg(hwnd, TRUE);
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
