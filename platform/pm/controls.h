#pragma once
// The standard controls: spin button, slider, push button, check box, static text, group box
// and bitmap static. Each is a window of a predefined class with a real Qt widget behind it;
// the program talks to it with the messages below and hears from it through WM_CONTROL and
// WM_COMMAND sent or posted to the control's owner.

#include "platform/pm/pm.h"

// Predefined class names.
inline constexpr PSZ WC_BUTTON = "#button";
inline constexpr PSZ WC_STATIC = "#static";
inline constexpr PSZ WC_SPINBUTTON = "#spinbutton";
inline constexpr PSZ WC_SLIDER = "#slider";

// Class styles live in the low 16 bits of a control's style; the window styles above them.

// Spin button.
constexpr ULONG SPBS_NUMERICONLY = 0x0001;
constexpr ULONG SPBS_JUSTRIGHT = 0x0004;
constexpr ULONG SPBS_MASTER = 0x0010;    // has the arrows
constexpr ULONG SPBS_FASTSPIN = 0x0100;  // steps faster the longer an arrow is held

constexpr ULONG SPBM_SETCURRENTVALUE = 0x0201;  // mp1 value; FALSE outside the limits
constexpr ULONG SPBM_SETLIMITS = 0x0202;        // mp1 upper, mp2 lower; FALSE if upper < lower
// mp1 LONG* for the value, mp2 (0, SPBQ_UPDATEIFVALID). TRUE when the field holds a valid
// value within the limits; the value written is always within them.
constexpr ULONG SPBM_QUERYVALUE = 0x0203;
constexpr USHORT SPBQ_UPDATEIFVALID = 0;
// mp1 const PSZ* items (UTF-8), mp2 their count: the field shows the items, read-only, and
// its value is the index of the one shown (limits 0..count-1, value 0). FALSE for none.
constexpr ULONG SPBM_SETARRAY = 0x0204;

// Spin button notifications (WM_CONTROL mp1 high word), only for what the user does.
constexpr USHORT SPBN_UPARROW = 0x020A;
constexpr USHORT SPBN_DOWNARROW = 0x020B;
constexpr USHORT SPBN_ENDSPIN = 0x020C;
constexpr USHORT SPBN_CHANGE = 0x020D;
constexpr USHORT SPBN_SETFOCUS = 0x020E;
constexpr USHORT SPBN_KILLFOCUS = 0x020F;

// Slider (horizontal; 0 is the left end).
constexpr ULONG SLS_HORIZONTAL = 0x0000;
constexpr ULONG SLS_BUTTONSLEFT = 0x0010;
// Shows a value (a progress) that the user cannot move: no focus, no mouse.
constexpr ULONG SLS_READONLY = 0x0080;
constexpr ULONG SLS_SNAPTOINCREMENT = 0x0100;
constexpr ULONG SLS_RIBBONSTRIP = 0x0400;

// Control data of a slider (WinCreateWindow's pCtlData, a dialog template's control data).
struct SLDCDATA {
    ULONG cbSize;
    USHORT usScale1Increments;
    USHORT usScale1Spacing;
    USHORT usScale2Increments;
    USHORT usScale2Spacing;
};

// mp1 (SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), mp2 the increment: places the arm.
constexpr ULONG SLM_SETSLIDERINFO = 0x0370;
// mp1 as above: answers the arm's increment.
constexpr ULONG SLM_QUERYSLIDERINFO = 0x0371;
constexpr USHORT SMA_SLIDERARMPOSITION = 3;
constexpr USHORT SMA_INCREMENTVALUE = 1;
constexpr USHORT SLN_CHANGE = 1;  // the user moved the arm

// Buttons.
constexpr ULONG BS_PUSHBUTTON = 0x0000;
constexpr ULONG BS_AUTOCHECKBOX = 0x0002;
constexpr ULONG BS_DEFAULT = 0x0400;  // Enter in a dialog presses it

constexpr ULONG BM_QUERYCHECK = 0x0124;  // answers 0 or 1
constexpr ULONG BM_SETCHECK = 0x0125;    // mp1 0 or 1; answers the previous state
constexpr USHORT BN_CLICKED = 1;

// Statics: the kind sits in the low byte; SS_TEXT takes DT_ alignment flags above it.
constexpr ULONG SS_TEXT = 0x0001;
constexpr ULONG SS_GROUPBOX = 0x0005;
constexpr ULONG SS_BITMAP = 0x0006;  // the text names the bitmap: "#1104" or "1104"
