/*
 * Lets the piano be played from the computer keyboard and describes it to assistive technology.
 * Keys are counted from 0 as k, accessible parts from 1 with part 0 for the whole piano, and MIDI
 * notes from BASE_NOTE, so the code converts between the three at its edges. PianoFocusChar moves
 * focusKey or starts and stops enterKey and invalidates the keys whose look changes;
 * PaintFocusMark draws the frame at the next painting. Losing the focus also ends a note that
 * Enter holds.
 */
#include "ui/piano_access.h"

#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/keyboard_playing.h"
#include "ui/keyboard_view.h"
#include "ui/note_lights.h"
#include "ui/note_names.h"

#include <algorithm>
#include <cstdio>
#include <string>

// An index into the piano's keys, not a note, though 60 is the MIDI note C4; MoveFocus keeps it
// within 0 and KEY_COUNT - 1.
int focusKey = 60 - BASE_NOTE;

namespace {

constexpr char PIANO_NAME[] = "Piano";
constexpr char PIANO_DESCRIPTION[] =
    "85 keys, C1 to C8. Shift+Left and Shift+Right choose a key, Enter plays it while held.";

// Kept apart from focusKey because the focus can move while Enter is down: the release must
// silence the key that was started.
int enterKey = -1;  // the key that Enter sounds while it is held, or -1
// The mark shows once the keys have chosen or played a key since the piano got the focus,
// so a window activated by the mouse does not wear it.
bool markShown = false;

bool HasFocus(HWND hwnd) { return WinQueryFocus(HWND_DESKTOP) == hwnd; }

bool IsBlack(int k) { return keyTable[k].image == IDB_KEY_BLACK; }

// The face the mark frames: a black key whole, a white key below the black ones.
RECTL MarkRect(int k)
{
    RECTL rect = KeyRect(k);
    if (!IsBlack(k)) {
        // Coordinates grow upward, so lowering yTop cuts off the part of the white key that lies
        // between the black ones.
        rect.xRight = std::min(rect.xRight, rect.xLeft + static_cast<LONG>(keyUnit));
        rect.yTop = static_cast<LONG>(KeyboardHeight() * BLACK_KEY_BOTTOM);
    }
    return rect;
}

void InvalidateKey(HWND hwnd, int k)
{
    const RECTL rect = KeyRect(k);
    if (rect.xRight > rect.xLeft && rect.yTop > rect.yBottom)
        WinInvalidateRect(hwnd, &rect, FALSE);
}

void ShowMark(HWND hwnd)
{
    if (markShown)
        return;
    markShown = true;
    InvalidateKey(hwnd, focusKey);
}

void MoveFocus(HWND hwnd, int step)
{
    // Comes before the test for the ends, so that Shift+Left on key 0 still shows the mark
    // although the focus cannot move.
    ShowMark(hwnd);
    const int moved = std::clamp(focusKey + step, 0, KEY_COUNT - 1);
    if (moved == focusKey)
        return;
    // The old key is repainted to lose its frame and the new one to gain it, hence one call on
    // each side of the assignment.
    InvalidateKey(hwnd, focusKey);
    focusKey = moved;
    InvalidateKey(hwnd, focusKey);
    pm::accessible_changed(hwnd, focusKey + 1, pm::ACN_FOCUS);
}

// A release with nothing held does nothing, so losing the focus and a late key release may both
// end the same note.
void PlayEnter(HWND hwnd, bool down)
{
    if (down) {
        ShowMark(hwnd);
        enterKey = focusKey;
        SoundKey(enterKey);
        WakeNoteLights(hwnd);
    } else if (enterKey >= 0) {
        SilenceKey(enterKey);
        enterKey = -1;
    }
}

void Copy(char* to, size_t size, const std::string& from)
{
    std::snprintf(to, size, "%s", from.c_str());
}

}  // namespace

BOOL PianoFocusChar(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    if (!(flags & KC_VIRTUALKEY) || (flags & (KC_CTRL | KC_ALT)))
        return FALSE;
    const USHORT key = CHARMSG_VKEY(mp2);
    const bool up = (flags & KC_KEYUP) != 0;
    if ((key == VK_LEFT || key == VK_RIGHT) && (flags & KC_SHIFT)) {
        // A held arrow moves on at every repeat.
        if (!up)
            MoveFocus(hwnd, key == VK_LEFT ? -1 : 1);
        return TRUE;
    }
    if (key == VK_NEWLINE || key == VK_ENTER) {
        if (up)
            PlayEnter(hwnd, false);
        else if (!(flags & KC_PREVDOWN))
            PlayEnter(hwnd, true);
        return TRUE;
    }
    return FALSE;
}

void PianoFocusChanged(HWND hwnd, bool gained)
{
    // Repainted on loss as well as on gain: PaintFocusMark draws nothing without the focus, which
    // removes the old frame.
    InvalidateKey(hwnd, focusKey);
    markShown = false;
    if (gained)
        pm::accessible_changed(hwnd, focusKey + 1, pm::ACN_FOCUS);
    else
        PlayEnter(hwnd, false);  // its release goes elsewhere now
}

MRESULT PianoAccessible(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    auto* info = static_cast<ACCESSIBLEINFO*>(PVOIDFROMMP(mp2));
    const LONG part = static_cast<LONG>(LONGFROMMP(mp1));
    // KEY_COUNT itself is a valid part, since the keys are parts 1 to KEY_COUNT.
    if (info == nullptr || part < 0 || part > KEY_COUNT)
        return FALSE;
    if (part == 0) {
        info->role = ACR_GROUPING;
        info->cParts = KEY_COUNT;
        Copy(info->szName, sizeof info->szName, PIANO_NAME);
        Copy(info->szDescription, sizeof info->szDescription, PIANO_DESCRIPTION);
        return TRUE;
    }
    const int k = part - 1;
    const BYTE lit = litKeys[BASE_NOTE + k];
    // A key sounds either by the lights' record of MIDI notes or by being played on this piano;
    // the pedal counts only when neither holds it.
    const bool held = (lit & MPU_KEY_HELD) != 0 || keyTable[k].sounding != 0;
    const bool pedal = !held && (lit & MPU_KEY_PEDAL) != 0;
    info->role = ACR_BUTTON;
    info->rcl = KeyRect(k);
    // Held and sustained keys both report as pressed; only szValue tells them apart.
    info->state = ACS_FOCUSABLE | (held || pedal ? ACS_PRESSED : 0) |
                  (k == focusKey && HasFocus(hwnd) ? ACS_FOCUSED : 0);
    Copy(info->szName, sizeof info->szName, NoteName(BASE_NOTE + k));
    Copy(info->szValue, sizeof info->szValue, held ? "sounding" : pedal ? "sustained" : "silent");
    return TRUE;
}

MRESULT PianoAccessiblePart(MPARAM mp1)
{
    const LONG x = SHORT1FROMMPS(mp1);
    const LONG y = SHORT2FROMMPS(mp1);
    if (y >= KeyboardHeight())
        return 0;
    const int k = KeyFromPoint(x, y);
    // No key gives 0, the piano itself; key 0 gives part 1.
    return k < 0 ? 0 : static_cast<MRESULT>(k + 1);
}

void AnnounceKey(HWND hwnd, int k)
{
    if (k >= 0 && k < KEY_COUNT)
        pm::accessible_changed(hwnd, k + 1, pm::ACN_STATE);
}

void PaintFocusMark(HWND hwnd, HPS hps)
{
    if (!HasFocus(hwnd) || !markShown || keyUnit <= 0.0f)
        return;
    const RECTL face = MarkRect(focusKey);
    const LONG width = face.xRight - face.xLeft;
    // A face 24 wide gets a frame 3 thick. One 6 wide would get 2, and as 6 is not more than 2 * 2
    // + 2, no frame is drawn: nothing of the face would show inside it.
    const LONG thick = std::max<LONG>(2, width / 8);
    if (width <= 2 * thick + 2 || face.yTop - face.yBottom <= 2 * thick + 2)
        return;
    // Inside the key's outline, in the colour its resting face is not.
    const COLOR colour = IsBlack(focusKey) ? CLR_WHITE : CLR_BLACK;
    const RECTL inner{face.xLeft + 1, face.yBottom + 1, face.xRight - 1, face.yTop - 1};
    const RECTL sides[4] = {{inner.xLeft, inner.yBottom, inner.xRight, inner.yBottom + thick},
                            {inner.xLeft, inner.yTop - thick, inner.xRight, inner.yTop},
                            {inner.xLeft, inner.yBottom, inner.xLeft + thick, inner.yTop},
                            {inner.xRight - thick, inner.yBottom, inner.xRight, inner.yTop}};
    for (const RECTL& side : sides)
        WinFillRect(hps, &side, colour);
}
