#pragma once
// The windowing system's subset over Qt: types, messages and the message queue. Visible
// windows, controls, dialogs and the other services add their own headers beside this one.

#include <cstdint>

using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using BOOL32 = uint32_t;
using BOOL = uint32_t;
using PSZ = const char*;

using LHANDLE = uintptr_t;
using HAB = LHANDLE;
using HMQ = LHANDLE;
using HWND = LHANDLE;  // index and generation; a stale handle is refused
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

inline MPARAM MPFROMLONG(LONG l) { return static_cast<MPARAM>(static_cast<ULONG>(l)); }
inline MPARAM MPFROM2SHORT(USHORT lo, USHORT hi) { return static_cast<MPARAM>(static_cast<ULONG>(lo) | (static_cast<ULONG>(hi) << 16)); }
inline MPARAM MPFROMSHORT(USHORT s) { return static_cast<MPARAM>(s); }
inline MPARAM MPFROMP(const void* p) { return reinterpret_cast<MPARAM>(p); }
inline ULONG LONGFROMMP(MPARAM mp) { return static_cast<ULONG>(mp); }
inline USHORT SHORT1FROMMP(MPARAM mp) { return static_cast<USHORT>(mp & 0xFFFF); }
inline USHORT SHORT2FROMMP(MPARAM mp) { return static_cast<USHORT>((mp >> 16) & 0xFFFF); }
inline void* PVOIDFROMMP(MPARAM mp) { return reinterpret_cast<void*>(mp); }
inline MRESULT MRFROMLONG(LONG l) { return static_cast<MRESULT>(static_cast<ULONG>(l)); }

constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_COMMAND = 0x0020;  // mp1 low: command id; mp2 low: CMDSRC_*
constexpr ULONG WM_CONTROL = 0x0030;  // mp1: (control id, notification code); mp2: control
constexpr ULONG WM_USER = 0x1000;

// Where a WM_COMMAND comes from (mp2's low word).
constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr USHORT CMDSRC_MENU = 2;
constexpr USHORT CMDSRC_ACCELERATOR = 3;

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
// the window. Parent HWND_OBJECT (or another such window): no screen presence.
HWND WinCreateWindow(HWND parent, PSZ className, PSZ text, ULONG style, LONG x, LONG y, LONG cx,
                     LONG cy, HWND owner, HWND insertBehind, ULONG id, void* ctlData,
                     void* presParams);
// Sends WM_DESTROY, then the handle is invalid, the window's timers stop and its queued
// messages are dropped.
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
