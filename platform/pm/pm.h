#pragma once
// The windowing system's subset over Qt: types, messages, the message queue, windows,
// painting and the mouse. Controls, dialogs, menus, help and the other services add their
// own headers beside this one. Coordinates have their origin at the lower-left corner, y
// upward, on every window and on the screen. Strings are UTF-8.

#include <cstdint>

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using BOOL32 = uint32_t;
using BOOL = uint32_t;
using PSZ = const char*;
using BYTE = uint8_t;
using COLOR = LONG;

using LHANDLE = uintptr_t;
using HAB = LHANDLE;
using HMQ = LHANDLE;
using HWND = LHANDLE;  // index and generation; a stale handle is refused
using HPS = LHANDLE;
using HBITMAP = LHANDLE;
using HMODULE = ULONG;
using HSWITCH = LHANDLE;
using HPOINTER = LHANDLE;
using MPARAM = uintptr_t;
using MRESULT = uintptr_t;
using PFNWP = MRESULT (*)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// Some C libraries define these as macros; theirs have the same values.
#ifndef FALSE
constexpr BOOL FALSE = 0;
#endif
#ifndef TRUE
constexpr BOOL TRUE = 1;
#endif

constexpr HWND NULLHANDLE = 0;
constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_OBJECT = 2;
constexpr HWND HWND_TOP = 3;
constexpr HWND HWND_BOTTOM = 4;

inline MPARAM MPFROMLONG(LONG l) { return static_cast<MPARAM>(static_cast<ULONG>(l)); }
inline MPARAM MPFROM2SHORT(USHORT lo, USHORT hi) { return static_cast<MPARAM>(static_cast<ULONG>(lo) | (static_cast<ULONG>(hi) << 16)); }
inline MPARAM MPFROMSHORT(USHORT s) { return static_cast<MPARAM>(s); }
inline MPARAM MPFROMP(const void* p) { return reinterpret_cast<MPARAM>(p); }
inline ULONG LONGFROMMP(MPARAM mp) { return static_cast<ULONG>(mp); }
inline USHORT SHORT1FROMMP(MPARAM mp) { return static_cast<USHORT>(mp & 0xFFFF); }
inline USHORT SHORT2FROMMP(MPARAM mp) { return static_cast<USHORT>((mp >> 16) & 0xFFFF); }
inline void* PVOIDFROMMP(MPARAM mp) { return reinterpret_cast<void*>(mp); }
inline MRESULT MRFROMLONG(LONG l) { return static_cast<MRESULT>(static_cast<ULONG>(l)); }
inline MPARAM MPFROMHWND(HWND hwnd) { return static_cast<MPARAM>(hwnd); }
inline HWND HWNDFROMMP(MPARAM mp) { return static_cast<HWND>(mp); }

constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_ENABLE = 0x0004;  // never sent by this layer: windows use it as they like
constexpr ULONG WM_MOVE = 0x0006;
constexpr ULONG WM_SIZE = 0x0007;  // mp1 old (cx, cy), mp2 new (cx, cy)
constexpr ULONG WM_ACTIVATE = 0x000D;
constexpr ULONG WM_SETFOCUS = 0x000F;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_COMMAND = 0x0020;  // mp1 low: command id; mp2 low: CMDSRC_*
constexpr ULONG WM_CONTROL = 0x0030;  // mp1: (control id, notification code); mp2: control
constexpr ULONG WM_INITMENU = 0x0033;
constexpr ULONG WM_PRESPARAMCHANGED = 0x0035;
constexpr ULONG WM_INITDLG = 0x003B;
// Mouse: mp1 is the point (signed x low, y high) in the receiving window's coordinates.
constexpr ULONG WM_MOUSEMOVE = 0x0070;
constexpr ULONG WM_BUTTON1DOWN = 0x0071;
constexpr ULONG WM_BUTTON1UP = 0x0072;
constexpr ULONG WM_BUTTON1DBLCLK = 0x0073;  // the second press of a double click
constexpr ULONG WM_BUTTON2DOWN = 0x0074;
constexpr ULONG WM_BUTTON2UP = 0x0075;
constexpr ULONG WM_BUTTON2DBLCLK = 0x0076;
// Keyboard input to the window with the focus. mp1: flags (KC_*, low word), repeat count
// (byte 2), hardware scan code (byte 3); mp2: character (low word), virtual key (VK_*, high).
constexpr ULONG WM_CHAR = 0x007A;
constexpr ULONG WM_USER = 0x1000;

// WM_CHAR flags: which of mp2's fields hold something, the modifiers held, and the
// transition (KC_KEYUP on release; KC_PREVDOWN on a press that repeats a key still down).
constexpr USHORT KC_CHAR = 0x0001;
constexpr USHORT KC_VIRTUALKEY = 0x0002;
constexpr USHORT KC_SCANCODE = 0x0004;
constexpr USHORT KC_SHIFT = 0x0008;
constexpr USHORT KC_CTRL = 0x0010;
constexpr USHORT KC_ALT = 0x0020;
constexpr USHORT KC_KEYUP = 0x0040;
constexpr USHORT KC_PREVDOWN = 0x0080;
constexpr USHORT KC_LONEKEY = 0x0100;
inline USHORT CHARMSG_FLAGS(MPARAM mp1) { return SHORT1FROMMP(mp1); }
inline BYTE CHARMSG_REPEAT(MPARAM mp1) { return static_cast<BYTE>((mp1 >> 16) & 0xFF); }
inline BYTE CHARMSG_SCANCODE(MPARAM mp1) { return static_cast<BYTE>((mp1 >> 24) & 0xFF); }
inline USHORT CHARMSG_CHR(MPARAM mp2) { return SHORT1FROMMP(mp2); }
inline USHORT CHARMSG_VKEY(MPARAM mp2) { return SHORT2FROMMP(mp2); }

// Where a WM_COMMAND comes from (mp2's low word).
constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr USHORT CMDSRC_MENU = 2;
constexpr USHORT CMDSRC_ACCELERATOR = 3;
constexpr USHORT CMDSRC_OTHER = 0;

struct POINTL {
    LONG x;
    LONG y;
};

struct POINTS {
    SHORT x;
    SHORT y;
};

// Right and top are exclusive.
struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};

inline SHORT SHORT1FROMMPS(MPARAM mp) { return static_cast<SHORT>(SHORT1FROMMP(mp)); }
inline SHORT SHORT2FROMMPS(MPARAM mp) { return static_cast<SHORT>(SHORT2FROMMP(mp)); }

// Class styles (WinRegisterClass).
constexpr ULONG CS_MOVENOTIFY = 0x0001;  // WM_MOVE whenever the window moves on the screen
constexpr ULONG CS_SIZEREDRAW = 0x0004;  // every size change invalidates the whole window

// Window styles; the low 16 bits belong to the window's class.
constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG WS_DISABLED = 0x40000000;
constexpr ULONG WS_CLIPCHILDREN = 0x20000000;
constexpr ULONG WS_CLIPSIBLINGS = 0x10000000;
constexpr ULONG WS_SAVEBITS = 0x04000000;
constexpr ULONG WS_MINIMIZED = 0x01000000;  // kept by the layer as the window manager says
constexpr ULONG WS_MAXIMIZED = 0x00800000;
constexpr ULONG WS_TABSTOP = 0x00020000;
constexpr ULONG WS_GROUP = 0x00010000;

// Frame creation flags (WinCreateStdWindow).
constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_SYSMENU = 0x00000002;
constexpr ULONG FCF_MENU = 0x00000004;
constexpr ULONG FCF_SIZEBORDER = 0x00000008;
constexpr ULONG FCF_MINBUTTON = 0x00000010;
constexpr ULONG FCF_MAXBUTTON = 0x00000020;
constexpr ULONG FCF_MINMAX = FCF_MINBUTTON | FCF_MAXBUTTON;
constexpr ULONG FCF_DLGBORDER = 0x00000100;
constexpr ULONG FCF_BORDER = 0x00000200;
constexpr ULONG FCF_SHELLPOSITION = 0x00000400;
constexpr ULONG FCF_TASKLIST = 0x00000800;
constexpr ULONG FCF_ICON = 0x00004000;
constexpr ULONG FCF_ACCELTABLE = 0x00008000;
constexpr ULONG FS_DLGBORDER = 0x00000004;

// Frame controls, by window id.
constexpr ULONG FID_SYSMENU = 0x8002;
constexpr ULONG FID_TITLEBAR = 0x8003;
constexpr ULONG FID_MINMAX = 0x8004;
constexpr ULONG FID_MENU = 0x8005;
constexpr ULONG FID_CLIENT = 0x8008;

// WinSetWindowPos.
constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;
constexpr ULONG SWP_ZORDER = 0x0004;
constexpr ULONG SWP_SHOW = 0x0008;
constexpr ULONG SWP_HIDE = 0x0010;
constexpr ULONG SWP_ACTIVATE = 0x0080;
constexpr ULONG SWP_DEACTIVATE = 0x0100;
constexpr ULONG SWP_MINIMIZE = 0x0400;
constexpr ULONG SWP_MAXIMIZE = 0x0800;
constexpr ULONG SWP_RESTORE = 0x1000;

// What WM_CREATE's mp2 points to.
struct CREATESTRUCT {
    void* pPresParams;
    void* pCtlData;
    ULONG id;
    HWND hwndInsertBehind;
    HWND hwndOwner;
    LONG cy;
    LONG cx;
    LONG y;
    LONG x;
    ULONG flStyle;
    PSZ pszText;
    PSZ pszClass;
    HWND hwndParent;
};

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
};

// WinInitialize makes the QCoreApplication unless one exists already (a QApplication made
// first is used as it is); its thread is the loop thread, the only one with a queue.
HAB WinInitialize(ULONG options);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG queueSize);
BOOL WinDestroyMsgQueue(HMQ hmq);
BOOL WinRegisterClass(HAB hab, PSZ className, PFNWP proc, ULONG style, ULONG windowWords);
// Sends WM_CREATE (mp1 ctlData, mp2 the CREATESTRUCT); a procedure answering TRUE refuses
// the window. Parent HWND_OBJECT (or another such window): no screen presence. Any other
// parent (HWND_DESKTOP, a frame, a client, a control) gives a window on the screen, loop
// thread only, placed at (x, y) from the parent's lower-left corner; creation sends no
// WM_SIZE. className is a registered class or a predefined one (WC_*).
HWND WinCreateWindow(HWND parent, PSZ className, PSZ text, ULONG style, LONG x, LONG y, LONG cx,
                     LONG cy, HWND owner, HWND insertBehind, ULONG id, void* ctlData,
                     void* presParams);
// Destroys the window and every descendant, each with WM_DESTROY (children first), then
// the handles are invalid, the windows' timers stop and their queued messages are dropped.
BOOL WinDestroyWindow(HWND hwnd);
BOOL WinIsWindow(HAB hab, HWND hwnd);
// Calls the procedure at once on the calling thread; 0 for an invalid handle.
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Callable from any thread: queues the message for the main thread's loop and wakes it.
// False for an invalid handle or when there is no queue. NULLHANDLE queues a message for
// no window. A loop run inside a window procedure (a modal dialog's) dispatches queued
// messages too, leaving WM_QUIT for WinGetMsg.
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Runs the event loop until a posted message is there; false for WM_QUIT. Loop thread
// only. hwndFilter and first..last (both 0: all) select the messages taken.
BOOL WinGetMsg(HAB hab, QMSG* pqmsg, HWND hwndFilter, ULONG first, ULONG last);
MRESULT WinDispatchMsg(HAB hab, QMSG* pqmsg);
// WM_CLOSE posts WM_QUIT, as the old platform does for an application's main window;
// everything else answers 0.
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Loop thread only. WM_TIMER carries the id in mp1; at most one per timer waits in the
// queue. A timer without a window (NULLHANDLE) gets an id of the layer's choosing.
ULONG WinStartTimer(HAB hab, HWND hwnd, ULONG idTimer, ULONG timeout_ms);
BOOL WinStopTimer(HAB hab, HWND hwnd, ULONG idTimer);
// Window words: QWL_USER and friends at byte offsets of the class's window words.
BOOL WinSetWindowULong(HWND hwnd, LONG index, ULONG value);
ULONG WinQueryWindowULong(HWND hwnd, LONG index);
BOOL WinSetWindowPtr(HWND hwnd, LONG index, void* p);
void* WinQueryWindowPtr(HWND hwnd, LONG index);
constexpr LONG QWL_USER = 0;
constexpr LONG QWL_STYLE = -2;  // the window's style (WS_*), for WinQueryWindowULong
BOOL WinSetWindowUShort(HWND hwnd, LONG index, USHORT value);
USHORT WinQueryWindowUShort(HWND hwnd, LONG index);

// The frame's window class; WinCreateStdWindow makes its windows.
inline constexpr char WC_FRAME[] = "#1";

// Frame windows. flCreateFlags is in/out (FCF_*); the client (class clientClass, unless
// null) is made inside the call, so its WM_CREATE runs before this returns. The frame stays
// unshown, unsized and unmoved on the screen until the first WinSetWindowPos. Resources
// (menu, accelerator table, icon) are looked up by resourceId.
HWND WinCreateStdWindow(HWND parent, ULONG flStyle, ULONG* pflCreateFlags, PSZ clientClass,
                        PSZ title, ULONG clientStyle, HMODULE resources, ULONG resourceId,
                        HWND* phwndClient);
// A frame's rectangle is its outer one (title bar and borders included), in screen
// coordinates; children are placed in their parent's. SWP_SIZE sends WM_SIZE to the window
// (for a frame: to its client) inside the call. hwndInsertBehind counts with SWP_ZORDER only.
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy,
                     ULONG fl);
// (0, 0, cx, cy); HWND_DESKTOP: the primary screen.
BOOL WinQueryWindowRect(HWND hwnd, RECTL* prcl);
// Converts points from one window's coordinates to another's (HWND_DESKTOP: the screen).
BOOL WinMapWindowPoints(HWND from, HWND to, POINTL* points, LONG count);
HWND WinWindowFromID(HWND parent, ULONG id);
HWND WinQueryWindow(HWND hwnd, LONG relation);
constexpr LONG QW_PARENT = 5;
constexpr LONG QW_OWNER = 6;
BOOL WinSetWindowText(HWND hwnd, PSZ text);
// Copies up to cchBuffer - 1 bytes and a NUL; returns the bytes copied.
LONG WinQueryWindowText(HWND hwnd, LONG cchBuffer, char* buffer);
BOOL WinShowWindow(HWND hwnd, BOOL show);
BOOL WinIsWindowVisible(HWND hwnd);
// Enables or disables the window's input; sends no WM_ENABLE to it or its children.
BOOL WinEnableWindow(HWND hwnd, BOOL enable);
BOOL WinIsWindowEnabled(HWND hwnd);
// Activates the frame of hwnd (or hwnd itself when it is a frame).
BOOL WinSetActiveWindow(HWND desktop, HWND hwnd);
HWND WinQueryActiveWindow(HWND desktop);
BOOL WinSetFocus(HWND desktop, HWND hwnd);
HWND WinQueryFocus(HWND desktop);

namespace pm {
// Whether a rectangle in screen coordinates overlaps any screen; for placements read back
// from storage, which may come from a screen that is no longer there.
bool rect_overlaps_screen(const RECTL& rect);
// The rectangle around every screen, in screen coordinates.
RECTL virtual_desktop();
}  // namespace pm

// Painting. A window of an application class keeps a backing image that its widget shows;
// presentation spaces draw into it. The update region collects what WinInvalidateRect and
// size changes invalidate, and the loop sends WM_PAINT while it is not empty.

// Colour indices; negative SYSCLR_* values are the desktop's colours.
constexpr COLOR CLR_DEFAULT = -3;
constexpr COLOR CLR_WHITE = -2;
constexpr COLOR CLR_BLACK = -1;
constexpr COLOR CLR_BACKGROUND = 0;  // white
constexpr COLOR CLR_BLUE = 1;
constexpr COLOR CLR_RED = 2;
constexpr COLOR CLR_PINK = 3;
constexpr COLOR CLR_GREEN = 4;
constexpr COLOR CLR_CYAN = 5;
constexpr COLOR CLR_YELLOW = 6;
constexpr COLOR CLR_NEUTRAL = 7;  // black
constexpr COLOR CLR_DARKGRAY = 8;
constexpr COLOR CLR_DARKBLUE = 9;
constexpr COLOR CLR_DARKRED = 10;
constexpr COLOR CLR_DARKPINK = 11;
constexpr COLOR CLR_DARKGREEN = 12;
constexpr COLOR CLR_DARKCYAN = 13;
constexpr COLOR CLR_BROWN = 14;
constexpr COLOR CLR_PALEGRAY = 15;  // RGB 204, 204, 204
constexpr COLOR SYSCLR_WINDOW = -100;       // the inside of windows
constexpr COLOR SYSCLR_WINDOWTEXT = -101;
constexpr COLOR SYSCLR_BACKGROUND = -102;   // the background of windows and dialogs
constexpr COLOR SYSCLR_OUTPUTTEXT = -103;   // text drawn on SYSCLR_BACKGROUND
constexpr COLOR SYSCLR_DIALOGBACKGROUND = -104;

// WinDrawText. Without a vertical flag the text sits at the top.
constexpr ULONG DT_LEFT = 0x0000;
constexpr ULONG DT_TOP = 0x0000;
constexpr ULONG DT_QUERYEXTENT = 0x0002;  // the rectangle becomes the text's, nothing drawn
constexpr ULONG DT_TEXTATTRS = 0x0040;    // the PS's colours; no background fill
constexpr ULONG DT_CENTER = 0x0100;
constexpr ULONG DT_RIGHT = 0x0200;
constexpr ULONG DT_VCENTER = 0x0400;
constexpr ULONG DT_BOTTOM = 0x0800;
constexpr ULONG DT_MNEMONIC = 0x2000;  // '~' marks the next character, which is underlined
constexpr ULONG DT_WORDBREAK = 0x4000;
constexpr ULONG DT_ERASERECT = 0x8000;  // fills the rectangle with the background first

// WinDrawBitmap.
constexpr ULONG DBM_NORMAL = 0x0000;

// Presentation parameters.
constexpr ULONG PP_FONTNAMESIZE = 15;  // "points.face", e.g. "8.Helv"

struct BITMAPINFOHEADER {
    ULONG cbFix;
    USHORT cx;
    USHORT cy;
    USHORT cPlanes;
    USHORT cBitCount;
};

struct FONTMETRICS {
    char szFamilyname[32];
    char szFacename[32];
    LONG lEmHeight;
    LONG lXHeight;
    LONG lMaxAscender;
    LONG lMaxDescender;
    LONG lInternalLeading;
    LONG lExternalLeading;
    LONG lAveCharWidth;
    LONG lMaxCharInc;  // the largest advance over printable ASCII
    LONG lEmInc;
    LONG lMaxBaselineExt;  // ascender plus descender: the height of a line
};

// Gives a presentation space clipped to the update region and the update rectangle (both
// the whole window for a WM_PAINT sent with nothing invalid), and empties the region.
HPS WinBeginPaint(HWND hwnd, HPS hps, RECTL* prclUpdate);
BOOL WinEndPaint(HPS hps);
// A presentation space drawing into the window at once, outside WM_PAINT too.
HPS WinGetPS(HWND hwnd);
BOOL WinReleasePS(HPS hps);
// prcl null: the whole window. With includeChildren the children under the rectangle too.
BOOL WinInvalidateRect(HWND hwnd, const RECTL* prcl, BOOL includeChildren);
BOOL WinValidateRect(HWND hwnd, const RECTL* prcl, BOOL includeChildren);
BOOL WinFillRect(HPS hps, const RECTL* prcl, COLOR color);
// cchText -1: up to the NUL. Answers the characters drawn.
LONG WinDrawText(HPS hps, LONG cchText, PSZ text, RECTL* prcl, COLOR clrFore, COLOR clrBack,
                 ULONG flCmd);
// prclSrc null: the whole bitmap; drawn unscaled with its lower-left corner at pptlDst.
// The colours are for monochrome bitmaps, and the layer's bitmaps all carry their own. A 0
// handle draws nothing.
BOOL WinDrawBitmap(HPS hps, HBITMAP hbm, const RECTL* prclSrc, const POINTL* pptlDst,
                   COLOR clrFore, COLOR clrBack, ULONG fl);
namespace pm {
// Draws, unscaled with its lower-left corner at dst as WinDrawBitmap does, only the pixels of
// the bitmap whose colour is match_rgb (0xRRGGBB), each in paint_rgb; the others leave what
// lies below them: a key's face in another colour, its outline and shape kept.
bool draw_bitmap_pixels_of(HPS hps, HBITMAP hbm, const POINTL& dst, uint32_t match_rgb,
                           uint32_t paint_rgb);
}  // namespace pm
// Bitmap `id` of the program's resources; cx = cy = 0 keeps its own size, any other size
// stretches it with nearest-neighbour pixels. 0 when there is no such bitmap.
HBITMAP GpiLoadBitmap(HPS hps, HMODULE hmod, ULONG id, LONG cx, LONG cy);
BOOL GpiDeleteBitmap(HBITMAP hbm);
BOOL GpiQueryBitmapParameters(HBITMAP hbm, BITMAPINFOHEADER* pbmp);
BOOL GpiQueryFontMetrics(HPS hps, LONG cbMetrics, FONTMETRICS* pfm);
BOOL GpiSetColor(HPS hps, COLOR color);

// Logical fonts of a presentation space. GpiCreateLogFont gives lcid (1..254) the face
// szFacename (a face of the old system, as in "points.face" names) at the largest size
// whose line (ascender plus descender) is at most lMaxBaselineExt pixels; GpiSetCharSet
// makes it the font of the space's text and metrics, LCID_DEFAULT the window's again.
constexpr LONG LCID_DEFAULT = 0;
constexpr LONG FONT_DEFAULT = 1;
constexpr LONG FONT_MATCH = 2;
constexpr LONG GPI_ERROR = 0;
struct FATTRS {
    USHORT usRecordLength;
    USHORT fsSelection;
    LONG lMatch;
    char szFacename[32];
    USHORT idRegistry;
    USHORT usCodePage;
    LONG lMaxBaselineExt;
    LONG lAveCharWidth;
    USHORT fsType;
    USHORT fsFontUse;
};
// FONT_MATCH when made, GPI_ERROR for a bad space, lcid or height.
LONG GpiCreateLogFont(HPS hps, const char* pName, LONG lcid, const FATTRS* pfat);
BOOL GpiSetCharSet(HPS hps, LONG lcid);
// PP_FONTNAMESIZE: the font of every presentation space of the window from now on. Sends
// WM_PRESPARAMCHANGED.
BOOL WinSetPresParam(HWND hwnd, ULONG id, ULONG cbParam, const void* pbParam);

// The mouse. All pointer input goes to the capturing window wherever the pointer is, its
// points relative to that window (they may be negative or beyond its size). Refused while
// another window holds the capture; NULLHANDLE releases it and queues a WM_MOUSEMOVE.
BOOL WinSetCapture(HWND desktop, HWND hwnd);
HWND WinQueryCapture(HWND desktop);

// Accessibility: what assistive technology (a screen reader, a magnifier) is told of a
// window that paints itself. The layer asks the window with WM_QUERYACCESSIBLE, mp1 the
// part (0: the window itself; 1..cParts: the parts it shows, such as the keys of a piano),
// mp2 an ACCESSIBLEINFO, zeroed, to fill in. A window that answers TRUE is a control of that
// role with those parts, which come before its child windows; one that leaves the message
// to WinDefWindowProc is an unnamed area whose children are its child windows.
constexpr ULONG WM_QUERYACCESSIBLE = 0x00A0;
// The part at a point of the window (mp1: x low, y high, as the mouse messages have it):
// its number, or 0 for none. Parts may lie over each other (a black key over two white
// ones): only the window knows which one is seen there. A window that does not answer
// (0 for every point) has its parts found by their rectangles, the first that holds it.
constexpr ULONG WM_QUERYACCESSIBLEPART = 0x00A1;

constexpr ULONG ACR_CLIENT = 0;     // an area of the window, no control
constexpr ULONG ACR_GROUPING = 1;   // a control made of its parts
constexpr ULONG ACR_BUTTON = 2;
constexpr ULONG ACR_INDICATOR = 3;  // a lamp: its value says what it shows

constexpr ULONG ACS_PRESSED = 0x0001;
constexpr ULONG ACS_FOCUSABLE = 0x0002;
constexpr ULONG ACS_FOCUSED = 0x0004;  // the part the window's keys act on, while it has the focus

struct ACCESSIBLEINFO {
    ULONG role;   // ACR_*
    ULONG state;  // ACS_*
    LONG cParts;  // part 0 only: how many parts the window shows
    RECTL rcl;    // a part's rectangle in the window's coordinates; part 0: unused
    char szName[64];
    char szValue[32];
    char szDescription[192];
};

namespace pm {
// What changed of a part (0: the window) for assistive technology to hear of; nothing is
// sent while none listens.
constexpr ULONG ACN_STATE = 1;
constexpr ULONG ACN_NAME = 2;
constexpr ULONG ACN_VALUE = 3;
constexpr ULONG ACN_FOCUS = 4;  // the part with ACS_FOCUSED is another
void accessible_changed(HWND hwnd, LONG part, ULONG change);
}  // namespace pm

// The desktop's task list.
constexpr BYTE SWL_INVISIBLE = 1;
constexpr BYTE SWL_JUMPABLE = 2;
constexpr BYTE SWL_VISIBLE = 4;

struct SWCNTRL {
    HWND hwnd;
    HWND hwndIcon;
    LHANDLE hprog;
    ULONG idProcess;
    ULONG idSession;
    BYTE uchVisibility;
    BYTE fbJump;
    char szSwtitle[64];
    BYTE bProgType;
};

// The frame shows in the task list with its icon and, for an empty szSwtitle, its own
// title; 0 for a window that is no frame.
HSWITCH WinAddSwitchEntry(const SWCNTRL* pswctl);
