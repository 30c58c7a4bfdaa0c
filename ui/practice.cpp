/*
 * Holds the tempo percentage and the transposition, hands them to playback and remembers them for
 * the open file. SetTempo and SetTranspose limit, apply and show a value; ChangeTempo and
 * ChangeTranspose also store it, and the commands that change a value go through these. Opening a
 * file uses the plain setters, so bringing values back writes nothing. The memory is reached by
 * fileHash, which has to be set before a value is read or stored.
 */
#include "ui/practice.h"

#include "midi/playback_state.h"
#include "midi/transpose.h"
#include "mpu/mpu.h"
#include "mpu/output_queue.h"
#include "platform/pm/controls.h"
#include "platform/pm/menus.h"
#include "platform/pm/resources.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/file_memory.h"
#include "ui/keyboard_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// A value that the device plays within this share of the percentage shows as the percentage.
constexpr double SHOWN_AS_STEP = 0.005;

// Written by SetTempo alone, which keeps it between TEMPO_PERCENT_MIN and TEMPO_PERCENT_MAX.
int tempoPercent = TEMPO_PERCENT_NORMAL;
std::string fileHash;  // of the open file; empty when none or unreadable
// The file's tempo last given to ShowPracticeTempo; 0 leaves it out of the strip.
double shownQpm = 0;

int Transpose() { return midi::transposeSemitones.load(); }

// Found by its id in the window there is now: each new window makes its own.
void ShowStrip()
{
    const HWND strip = hwndClient != NULLHANDLE ? WinWindowFromID(hwndClient, ID_PRACTICE_STRIP)
                                                : NULLHANDLE;
    // There may be no strip yet; PlacePracticeStrip gives a new one its text, so nothing is lost
    // by returning.
    if (strip == NULLHANDLE)
        return;
    WinSetWindowText(strip, PracticeStripText(tempoPercent, shownQpm, Transpose()).c_str());
}

// The stored number when it is a whole number in range (and on the step), else the default.
int StoredNumber(const char* key, int low, int high, int step, int fallback)
{
    const std::string text = FileMemoryGet(fileHash, key);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Text after the number, as in "80x", leaves end short of the terminator and is refused. The
    // step counts from low: with 25 and 5, 80 passes as 55 divides by 5, while 82 leaves 2 and
    // gives the default.
    if (*end != '\0' || value < low || value > high || (value - low) % step != 0)
        return fallback;
    return static_cast<int>(value);
}

// The defaults are not stored: a file set back to them has no record.
void Remember(const char* key, int value, int normal)
{
    if (fileHash.empty() || midiFile == nullptr)
        return;
    FileMemorySet(fileHash, key, value == normal ? std::string() : std::to_string(value));
}

void SetTempo(int percent)
{
    tempoPercent = std::clamp(percent, TEMPO_PERCENT_MIN, TEMPO_PERCENT_MAX);
    // Sends the limited value, not the one asked for, so the device, the strip and tempoPercent
    // agree.
    OutputSetRelativeTempo(MpuRelativeTempoForPercent(tempoPercent));
    ShowStrip();
}

void SetTranspose(int semitones)
{
    midi::transposeSemitones.store(std::clamp(semitones, midi::TRANSPOSE_MIN, midi::TRANSPOSE_MAX));
    ShowStrip();
}

void ChangeTempo(int percent)
{
    SetTempo(percent);
    // Stores tempoPercent rather than percent: a request for 205 is remembered as the 200 that was
    // set.
    Remember(MEMORY_TEMPO, tempoPercent, TEMPO_PERCENT_NORMAL);
}

void ChangeTranspose(int semitones)
{
    SetTranspose(semitones);
    Remember(MEMORY_TRANSPOSE, Transpose(), 0);
}

void EnableItem(HWND menu, USHORT id, bool enabled)
{
    // TRUE has the submenus searched for the item too. The second parameter is a mask and then a
    // value, so attributes other than MIA_DISABLED stay as they are.
    WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE),
               MPFROM2SHORT(MIA_DISABLED, enabled ? 0 : MIA_DISABLED));
}

}  // namespace

const std::string& OpenFileHash() { return fileHash; }

int PracticeTempoPercent() { return tempoPercent; }
int PracticeTranspose() { return Transpose(); }

void PracticeFileOpened(HWND client, const std::string& path)
{
    // Comes first because StoredNumber looks values up by it. Without a hash both settings fall
    // back to their defaults, so those of the previous file do not linger.
    fileHash = FileMemoryHash(path);
    const bool known = !fileHash.empty();
    SetTempo(known ? StoredNumber(MEMORY_TEMPO, TEMPO_PERCENT_MIN, TEMPO_PERCENT_MAX,
                                  TEMPO_PERCENT_STEP, TEMPO_PERCENT_NORMAL)
                   : TEMPO_PERCENT_NORMAL);
    SetTranspose(known ? StoredNumber(MEMORY_TRANSPOSE, midi::TRANSPOSE_MIN, midi::TRANSPOSE_MAX, 1, 0)
                       : 0);
    // Nothing has played: no tempo of the file to show yet.
    ShowPracticeTempo(client, 0);
}

void PracticeRunStarting()
{
    OutputSetRelativeTempo(MpuRelativeTempoForPercent(tempoPercent));
}

void PracticeSetTempo(HWND, int percent)
{
    ChangeTempo(percent);
}

bool PracticeCommand(HWND, USHORT id)
{
    switch (id) {
    case IDM_FASTER:
        // May ask for more than the maximum; SetTempo limits it, so a key pressed at 200 % leaves
        // 200 %.
        ChangeTempo(tempoPercent + TEMPO_PERCENT_STEP);
        return true;
    case IDM_SLOWER:
        ChangeTempo(tempoPercent - TEMPO_PERCENT_STEP);
        return true;
    case IDM_NORMAL_TEMPO:
        ChangeTempo(TEMPO_PERCENT_NORMAL);
        return true;
    case IDM_TRANSPOSE_UP:
        ChangeTranspose(Transpose() + 1);
        return true;
    case IDM_TRANSPOSE_DOWN:
        ChangeTranspose(Transpose() - 1);
        return true;
    case IDM_NO_TRANSPOSITION:
        ChangeTranspose(0);
        return true;
    case IDM_FORGET_FILE_SETTINGS:
        if (!fileHash.empty())
            FileMemoryForget(fileHash);
        // The plain setters again: the record has just been dropped, and going back to the
        // defaults needs no new entry.
        SetTempo(TEMPO_PERCENT_NORMAL);
        SetTranspose(0);
        return true;
    default:
        return false;
    }
}

BOOL PracticeChar(HWND client, MPARAM mp1, MPARAM mp2)
{
    const USHORT flags = CHARMSG_FLAGS(mp1);
    if (!(flags & KC_VIRTUALKEY) || (flags & (KC_CTRL | KC_ALT)))
        return FALSE;
    const USHORT key = CHARMSG_VKEY(mp2);
    if (key != VK_UP && key != VK_DOWN)
        return FALSE;
    // The release is taken without acting, so that no later taker sees half of a key press.
    if (flags & KC_KEYUP)
        return TRUE;
    const bool up = key == VK_UP;
    if (flags & KC_SHIFT)
        PracticeCommand(client, up ? IDM_TRANSPOSE_UP : IDM_TRANSPOSE_DOWN);
    else
        PracticeCommand(client, up ? IDM_FASTER : IDM_SLOWER);
    return TRUE;
}

void PracticeInitMenu(HWND menu)
{
    // The same limits as the setters use, so an item is disabled exactly when choosing it would
    // change nothing.
    EnableItem(menu, IDM_FASTER, tempoPercent < TEMPO_PERCENT_MAX);
    EnableItem(menu, IDM_SLOWER, tempoPercent > TEMPO_PERCENT_MIN);
    EnableItem(menu, IDM_NORMAL_TEMPO, tempoPercent != TEMPO_PERCENT_NORMAL);
    EnableItem(menu, IDM_TRANSPOSE_UP, Transpose() < midi::TRANSPOSE_MAX);
    EnableItem(menu, IDM_TRANSPOSE_DOWN, Transpose() > midi::TRANSPOSE_MIN);
    EnableItem(menu, IDM_NO_TRANSPOSITION, Transpose() != 0);
    EnableItem(menu, IDM_FORGET_FILE_SETTINGS, midiFile != nullptr && !fileHash.empty());
}

void PlacePracticeStrip(HWND client)
{
    RECTL rcl{};
    WinQueryWindowRect(client, &rcl);
    const LONG width = PRACTICE_STRIP_COLUMNS * charWidth;
    // In a window narrower than the text, x stops at 0 and the text runs over the right edge
    // instead of starting outside the left one.
    const LONG x = std::max<LONG>(0, rcl.xRight - width);
    // The lower edge, as coordinates grow upward: a text one character high placed here ends half
    // a character height below clientHeight.
    const LONG y = static_cast<LONG>(clientHeight - 1.5 * charHeight);
    const HWND strip = WinWindowFromID(client, ID_PRACTICE_STRIP);
    if (strip == NULLHANDLE) {
        // One character width narrower than its place, which leaves a margin to the right of the
        // right-aligned text.
        const HWND made = WinCreateWindow(client, WC_STATIC, "",
                                          WS_VISIBLE | SS_TEXT | DT_RIGHT | DT_VCENTER, x, y,
                                          width - charWidth, charHeight, client, HWND_TOP,
                                          ID_PRACTICE_STRIP, nullptr, nullptr);
        WinSetWindowText(made, PracticeStripText(tempoPercent, shownQpm, Transpose()).c_str());
        return;
    }
    // Only moved and sized: ShowStrip has kept the text of an existing strip up to date.
    WinSetWindowPos(strip, HWND_TOP, x, y, width - charWidth, charHeight,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
}

void ShowPracticeTempo(HWND, double fileQpm)
{
    // An exact comparison is enough, since shownQpm is a copy of an earlier argument; a repeated
    // tempo does not set the text again.
    if (fileQpm == shownQpm)
        return;
    shownQpm = fileQpm;
    ShowStrip();
}

std::string TempoPercentText(int percent)
{
    // With a unity of 64, a factor of 67 for 105 % plays 104.69 %, which is within 0.525 of it and
    // shows as "105%". A factor of 70 for 110 % plays 109.375 %, off by more than 0.55, and shows
    // as "109.4%".
    const double plays = MpuRelativeTempoForPercent(percent) * 100.0 / MPU_RELATIVE_TEMPO_UNITY;
    char text[16];
    if (std::fabs(plays - percent) <= SHOWN_AS_STEP * percent)
        std::snprintf(text, sizeof text, "%d%%", percent);
    else
        std::snprintf(text, sizeof text, "%.1f%%", plays);
    return text;
}

std::string PracticeStripText(int percent, double fileQpm, int transpose)
{
    std::string text = "Tempo " + TempoPercentText(percent);
    if (fileQpm > 0) {
        char qpm[24];
        std::snprintf(qpm, sizeof qpm, "  %.0f qpm", fileQpm);
        text += qpm;
    }
    char semitones[16];
    // The sign is wanted for +2 and -2, but the signed format would print zero as "+0"; so no
    // transposition reads "0 st".
    std::snprintf(semitones, sizeof semitones, transpose == 0 ? "  %d st" : "  %+d st", transpose);
    return text + semitones;
}
