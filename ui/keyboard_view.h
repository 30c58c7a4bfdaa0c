#pragma once
// The keyboard view: the control strip ("Ch:", "Prog:", their spin buttons, the "SUS" and
// "PB " lamps) above an 85-key piano drawn from four key images stretched at every resize.
// Part of the main window's procedure; everything here runs on the window thread.

#include "platform/pm/pm.h"

#include <array>
#include <cstdint>

constexpr int KEY_COUNT = 85;
constexpr int WHITE_KEY_COUNT = 50;
constexpr int BASE_NOTE = 24;  // key 0 is a C

constexpr ULONG ID_CHANNEL_SPIN = 1000;
constexpr ULONG ID_PROGRAM_SPIN = 1001;
constexpr ULONG ID_SUSTAIN_LAMP = 1002;
constexpr ULONG ID_PLAY_LAMP = 1003;
constexpr ULONG ID_RECORD_LAMP = 1004;

// Layout constants, with the four decimals they are given in.
constexpr double KEY_SLOT = 0.5833;         // one semitone's share of a white key
constexpr double BLACK_KEY_WIDTH = 0.4444;  // of a white key
constexpr float BLACK_KEY_BOTTOM = 0.4375f; // of the keyboard's height
constexpr double BLACK_KEY_HEIGHT = 0.5625; // of the keyboard's height

struct KeyEntry {
    ULONG image;     // bitmap id: 1100, 1101, 1102 (white) or 1103 (black)
    float xFactor;   // left edge, in units of keyUnit
    float yFactor;   // bottom edge, as a fraction of the keyboard's height
    int32_t sounding;
    int32_t channel; // the MIDI channel nibble of the key's last note-on
};

extern std::array<KeyEntry, KEY_COUNT> keyTable;
// White keys in ascending order (positions 0..49), then the black keys: the painting order,
// and the map from a white-key number to its key number.
extern const std::array<int, KEY_COUNT> keyDrawOrder;

extern LONG charHeight;
extern LONG charWidth;
extern LONG clientHeight;
extern float keyUnit;
// The four stretched key images, by bitmap id - 1100; 0 while none is loaded.
extern HBITMAP keyImages[4];

extern HWND hwndChannelSpin;
extern HWND hwndProgramSpin;
extern HWND hwndSustainLamp;
extern HWND hwndPlayLamp;
extern HWND hwndRecordLamp;  // "REC", lit while a recording runs (ui/recording.h)

// clientHeight - 2 * charHeight: the keyboard lies from y 0 to here, the strip above it.
LONG KeyboardHeight();

void CreateKeyboardControls(HWND hwnd);
void LayoutKeyboardView(HWND hwnd);
MRESULT PaintKeyboardView(HWND hwnd);
void ReleaseKeyImages();
