#include "ui/computer_keyboard.h"

#include "platform/pm/resources.h"
#include "ui/app.h"
#include "ui/keyboard_playing.h"
#include "ui/keyboard_view.h"
#include "ui/note_lights.h"
#include "ui/settings.h"

#include <array>
#include <cstdio>

namespace {

constexpr int NO_NOTE = -1000;
constexpr int NOT_HELD = -1;

// Semitones above the C of keyOctave, by PC set-1 scan code. Each black key of the upper row
// of a pair lies between the two white keys below it, as on a piano; the keys that lie
// between E and F or B and C play nothing.
constexpr std::array<int, 128> BuildNoteOffsets()
{
    std::array<int, 128> offsets{};
    for (int& o : offsets)
        o = NO_NOTE;
    // The lower pair: the letter row above the space bar, and the row above it.
    offsets[0x56] = -1;  // the ISO key between left Shift and Z: the B below
    offsets[0x2C] = 0;   // Z
    offsets[0x1F] = 1;   // S
    offsets[0x2D] = 2;   // X
    offsets[0x20] = 3;   // D
    offsets[0x2E] = 4;   // C
    offsets[0x2F] = 5;   // V
    offsets[0x22] = 6;   // G
    offsets[0x30] = 7;   // B
    offsets[0x23] = 8;   // H
    offsets[0x31] = 9;   // N
    offsets[0x24] = 10;  // J
    offsets[0x32] = 11;  // M
    offsets[0x33] = 12;  // ,
    offsets[0x26] = 13;  // L
    offsets[0x34] = 14;  // .
    offsets[0x27] = 15;  // ;
    offsets[0x35] = 16;  // /
    // The upper pair, an octave higher: the upper letter row and the digits.
    offsets[0x10] = 12;  // Q
    offsets[0x03] = 13;  // 2
    offsets[0x11] = 14;  // W
    offsets[0x04] = 15;  // 3
    offsets[0x12] = 16;  // E
    offsets[0x13] = 17;  // R
    offsets[0x06] = 18;  // 5
    offsets[0x14] = 19;  // T
    offsets[0x07] = 20;  // 6
    offsets[0x15] = 21;  // Y
    offsets[0x08] = 22;  // 7
    offsets[0x16] = 23;  // U
    offsets[0x17] = 24;  // I
    offsets[0x0A] = 25;  // 9
    offsets[0x18] = 26;  // O
    offsets[0x0B] = 27;  // 0
    offsets[0x19] = 28;  // P
    offsets[0x1A] = 29;  // [
    offsets[0x0D] = 30;  // =
    offsets[0x1B] = 31;  // ]
    return offsets;
}

constexpr std::array<int, 128> noteOffsets = BuildNoteOffsets();

constexpr BYTE SCAN_SPACE = 0x39;
constexpr BYTE SCAN_KEYPAD_MINUS = 0x4A;
constexpr BYTE SCAN_KEYPAD_PLUS = 0x4E;

// The piano key each computer key sounded at its press, by scan code, while it is down: the
// note it ends at its release, whatever the octave or the channel has become since.
std::array<int, 256> heldKeys = [] {
    std::array<int, 256> held{};
    held.fill(NOT_HELD);
    return held;
}();

LONG Trunc(double value) { return static_cast<LONG>(value); }

void InvalidateKeyOctave(HWND hwnd)
{
    const RECTL field{25 * charWidth, KeyboardHeight(), 31 * charWidth, clientHeight};
    WinInvalidateRect(hwnd, &field, FALSE);
}

void MoveOctave(HWND hwnd, int32_t step)
{
    const int32_t octave = keyOctave + step;
    if (octave < KEY_OCTAVE_LOWEST || octave > KEY_OCTAVE_HIGHEST)
        return;
    keyOctave = octave;
    PrfWriteProfileData(hini, PROFILE_APP, KEY_KEY_OCTAVE, &keyOctave, sizeof keyOctave);
    InvalidateKeyOctave(hwnd);
}

bool HeldByAnother(BYTE scan, int k)
{
    for (size_t s = 0; s < heldKeys.size(); ++s)
        if (s != scan && heldKeys[s] == k)
            return true;
    return false;
}

// A key let go ends its note, unless a pedal holds it (the pedal's end will) or another
// computer key that plays the same note is still down.
void LetGo(BYTE scan)
{
    const int k = heldKeys[scan];
    heldKeys[scan] = NOT_HELD;
    if (k == NOT_HELD || SustainHeld() || HeldByAnother(scan, k))
        return;
    SilenceKey(k);
}

void Strike(HWND hwnd, BYTE scan)
{
    // A press whose release never came (it went to another window).
    LetGo(scan);
    const int k = KeyOfScanCode(scan, keyOctave);
    if (k < 0)
        return;
    heldKeys[scan] = k;
    SoundKey(k);
    WakeNoteLights(hwnd);
}

}  // namespace

int32_t keyOctave = KEY_OCTAVE_DEFAULT;

int KeyOfScanCode(BYTE scan, int32_t octave)
{
    if (scan >= noteOffsets.size() || noteOffsets[scan] == NO_NOTE)
        return -1;
    const int k = 12 * (octave + 1) + noteOffsets[scan] - BASE_NOTE;
    return k >= 0 && k < KEY_COUNT ? k : -1;
}

void LoadKeyOctave()
{
    int32_t stored = 0;
    ULONG size = sizeof stored;
    keyOctave = PrfQueryProfileData(hini, PROFILE_APP, KEY_KEY_OCTAVE, &stored, &size) &&
                        size == sizeof stored && stored >= KEY_OCTAVE_LOWEST && stored <= KEY_OCTAVE_HIGHEST
                    ? stored
                    : KEY_OCTAVE_DEFAULT;
}

bool ComputerKeyboardHolds(int k)
{
    for (const int held : heldKeys)
        if (held == k)
            return true;
    return false;
}

BOOL ComputerKeyboardChar(HWND hwnd, MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    const bool release = flags & KC_KEYUP;
    // Ctrl and Alt make shortcuts and menu keys of the letters; a release ends a note whatever
    // was pressed meanwhile.
    if (!release && (flags & (KC_CTRL | KC_ALT)))
        return FALSE;
    const bool repeat = flags & KC_PREVDOWN;
    if (flags & KC_VIRTUALKEY) {
        const USHORT vkey = CHARMSG_VKEY(mp2);
        if (vkey == VK_PAGEUP || vkey == VK_PAGEDOWN) {
            if (!release && !repeat)
                MoveOctave(hwnd, vkey == VK_PAGEUP ? 1 : -1);
            return TRUE;
        }
    }
    if (!(flags & KC_SCANCODE))
        return FALSE;
    const BYTE scan = CHARMSG_SCANCODE(mp1);
    if (scan == SCAN_KEYPAD_PLUS || scan == SCAN_KEYPAD_MINUS) {
        if (!release && !repeat)
            MoveOctave(hwnd, scan == SCAN_KEYPAD_PLUS ? 1 : -1);
        return TRUE;
    }
    if (scan == SCAN_SPACE) {
        if (release)
            ReleaseSpaceSustain(ComputerKeyboardHolds);
        else if (!repeat)
            PressSpaceSustain();
        WakeNoteLights(hwnd);  // what only the pedal holds turns paler, or back
        return TRUE;
    }
    if (scan >= noteOffsets.size() || noteOffsets[scan] == NO_NOTE)
        return FALSE;
    // An auto-repeat is the key still held: its note goes on.
    if (release)
        LetGo(scan);
    else if (!repeat)
        Strike(hwnd, scan);
    return TRUE;
}

void ComputerKeyboardFocus(MPARAM mp2)
{
    if (SHORT1FROMMP(mp2))
        return;
    // The releases of keys held now go to the window that has the focus.
    for (int& k : heldKeys) {
        const int held = k;
        k = NOT_HELD;
        if (held != NOT_HELD)
            SilenceKey(held);
    }
    ReleaseSpaceSustain();
}

void PaintKeyOctave(HPS hps, LONG y0)
{
    RECTL label{25 * charWidth, y0, Trunc(28.5 * charWidth), y0 + charHeight};
    WinDrawText(hps, -1, "Oct:", &label, SYSCLR_OUTPUTTEXT, SYSCLR_BACKGROUND, DT_RIGHT | DT_ERASERECT);
    char value[8];
    std::snprintf(value, sizeof value, "C%d", static_cast<int>(keyOctave));
    RECTL field{29 * charWidth, y0, 31 * charWidth, y0 + charHeight};
    WinDrawText(hps, -1, value, &field, SYSCLR_OUTPUTTEXT, SYSCLR_BACKGROUND, DT_LEFT | DT_ERASERECT);
}
