#include "ui/keyboard_playing.h"

#include "midi/decoder.h"
#include "midi/playback_state.h"
#include "mpu/output_queue.h"
#include "platform/pm/controls.h"
#include "ui/app.h"
#include "ui/keyboard_view.h"
#include "ui/led.h"
#include "ui/piano_access.h"

namespace {

int currentKey = 0;
bool button1Down = false;
bool sustainDown = false;
bool spaceSustainDown = false;  // the computer keyboard's pedal

bool Sustained() { return sustainDown || spaceSustainDown; }

LONG Trunc(double value) { return static_cast<LONG>(value); }

// All four bounds are exclusive, and the right one is 85 slots: with keyUnit 20 it lies at 991.6,
// short of the 1000 that 50 white keys would take.
bool OnKeyboard(LONG x, LONG y)
{
    return y > 0 && y < KeyboardHeight() && x > 0 && x < KEY_SLOT * keyUnit * KEY_COUNT;
}

void PressButton1(HWND hwnd, LONG x, LONG y)
{
    WinSetActiveWindow(HWND_DESKTOP, hwnd);
    WinSetCapture(HWND_DESKTOP, hwnd);
    // Set before the strip test, so that a press in the strip can still be dragged onto the keys.
    button1Down = true;
    if (y >= KeyboardHeight())
        return;
    const int k = KeyFromPoint(x, y);
    if (k < 0)
        return;
    currentKey = k;
    SoundKey(currentKey);
}

void MoveWithButton1(LONG x, LONG y)
{
    if (!OnKeyboard(x, y)) {
        if (!Sustained())
            SilenceKey(currentKey);
        return;
    }
    const int k = KeyFromPoint(x, y);
    if (k < 0 || k == currentKey)
        return;
    if (!Sustained())
        SilenceKey(currentKey);
    currentKey = k;
    SoundKey(k);
}

void ReleaseButton1(LONG x, LONG y)
{
    button1Down = false;
    if (!sustainDown)
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    if (Sustained())
        return;
    const int k = OnKeyboard(x, y) ? KeyFromPoint(x, y) : -1;
    if (k < 0) {
        SilenceKey(currentKey);
        return;
    }
    SilenceKey(k);
    // The key that button 1 sounded may lie elsewhere (a glide that ended between keys).
    SilenceKey(currentKey);
}

void PressButton2(HWND hwnd)
{
    WinSetActiveWindow(HWND_DESKTOP, hwnd);
    sustainDown = true;
    WinSetCapture(HWND_DESKTOP, hwnd);
    WinSendMsg(hwndSustainLamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
}

// The pedal let go last lets every key go.
// stillDown, when given, names the keys that are still held down and keep sounding.
void SustainEnds(bool (*stillDown)(int k) = nullptr)
{
    if (Sustained())
        return;
    WinSendMsg(hwndSustainLamp, WM_ENABLE, MPFROMSHORT(LED_OFF), 0);
    for (int k = 0; k < KEY_COUNT; ++k)
        if (keyTable[k].sounding && !(stillDown != nullptr && stillDown(k)))
            SilenceKey(k);
}

void ReleaseButton2()
{
    sustainDown = false;
    if (!button1Down)
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    SustainEnds();
}

// The spin button's value when the field holds a valid one within lower..upper.
bool SpinValue(HWND spin, LONG lower, LONG upper, int32_t& value)
{
    LONG v = 0;
    if (!WinSendMsg(spin, SPBM_QUERYVALUE, MPFROMP(&v), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID)))
        return false;
    if (v < lower || v > upper)
        return false;
    value = v;
    return true;
}

}  // namespace

int32_t midiChannel = 1;
int32_t midiProgram = 1;

// Every note-on that leaves gets exactly one note-off, on the note-on's channel: a key that
// still sounds (held by the sustain, or struck again) is ended before it sounds again, a key
// that does not sound is not silenced again, and a strike at velocity 0, which would itself
// be a note-off, sends nothing. A channel changed while a key sounds so leaves nothing
// hanging.
void SilenceKey(int k)
{
    KeyEntry& key = keyTable[k];
    if (!key.sounding)
        return;
    key.sounding = 0;
    QueueNote(0, key.channel, BASE_NOTE + k, keyVelocity, 0);
    AnnounceKey(hwndClient, k);
}

void SoundKey(int k)
{
    SilenceKey(k);
    if (keyVelocity <= 0)
        return;
    KeyEntry& key = keyTable[k];
    key.sounding = 1;
    key.channel = midiChannel - 1;
    QueueNote(0, key.channel, BASE_NOTE + k, keyVelocity, 1);
    AnnounceKey(hwndClient, k);
}

void PressSpaceSustain()
{
    spaceSustainDown = true;
    WinSendMsg(hwndSustainLamp, WM_ENABLE, MPFROMSHORT(LED_ON), 0);
}

void ReleaseSpaceSustain(bool (*stillDown)(int k))
{
    if (!spaceSustainDown)
        return;
    spaceSustainDown = false;
    SustainEnds(stillDown);
}

bool SustainHeld() { return Sustained(); }

int KeyFromPoint(LONG x, LONG y)
{
    if (x < 0 || y < 0 || keyUnit <= 0.0f || KeyboardHeight() <= 0)
        return -1;
    if (y < static_cast<double>(BLACK_KEY_BOTTOM) * KeyboardHeight()) {
        const LONG n = Trunc(x / static_cast<double>(keyUnit));
        return n < WHITE_KEY_COUNT ? keyDrawOrder[n] : -1;
    }
    const LONG k = Trunc(x / (KEY_SLOT * keyUnit));
    return k < KEY_COUNT ? static_cast<int>(k) : -1;
}

void AllKeysOff()
{
    for (int k = 0; k < KEY_COUNT; ++k)
        if (keyTable[k].sounding)
            SilenceKey(k);
}

MRESULT KeyboardMouse(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    const LONG x = SHORT1FROMMPS(mp1);
    const LONG y = SHORT2FROMMPS(mp1);
    switch (msg) {
    case WM_BUTTON1DOWN:
    // A quick second press arrives as a double click instead of a button-down, so it has to play
    // as well.
    case WM_BUTTON1DBLCLK:
        PressButton1(hwnd, x, y);
        return 0;
    case WM_BUTTON1UP:
        ReleaseButton1(x, y);
        return 0;
    case WM_BUTTON2DOWN:
    case WM_BUTTON2DBLCLK:
        PressButton2(hwnd);
        return 0;
    case WM_BUTTON2UP:
        ReleaseButton2();
        return 0;
    case WM_MOUSEMOVE:
        if (button1Down)
            MoveWithButton1(x, y);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT KeyboardControl(HWND, MPARAM mp1, MPARAM mp2)
{
    if (SHORT2FROMMP(mp1) != SPBN_CHANGE)
        return 0;
    const HWND spin = HWNDFROMMP(mp2);
    switch (SHORT1FROMMP(mp1)) {
    case ID_CHANNEL_SPIN:
        SpinValue(spin, 1, 16, midiChannel);
        break;
    case ID_PROGRAM_SPIN:
        // While this filter is set, the new value is neither stored nor sent.
        if (filterFlags & FILTER_KEYBOARD_PROGRAM)
            break;
        if (SpinValue(spin, 1, 128, midiProgram))
            QueueProgram(0, midiChannel - 1, midiProgram - 1);
        break;
    }
    return 0;
}
