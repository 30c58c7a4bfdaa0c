#pragma once
// What startup sets once and the window's parts read: the anchor block, the main frame and
// its client, the profile and the help instance; and the profile's keys.

#include "platform/pm/pm.h"
#include "platform/pm/profile.h"

extern HAB hab;
extern HWND hwndFrame;
extern HWND hwndClient;
extern HINI hini;
extern HWND hwndHelp;

// The profile's application name and keys.
constexpr PSZ PROFILE_APP = "Tarnelio";
constexpr PSZ KEY_VELOCITY = "Velo";       // int32 keyVelocity
constexpr PSZ KEY_FILTER = "Filter";       // uint16 filterFlags
constexpr PSZ KEY_MAIN_WINDOW = "MWPos";   // placement of the main frame
constexpr PSZ KEY_VELOCITY_DLG = "VWPos";  // placement of the Key Velocity dialog
constexpr PSZ KEY_FILTERS_DLG = "FWPos";   // placement of the Filters dialog
constexpr PSZ KEY_OPEN_DIR = "OpenDir";    // directory of the last file opened, with its "/"

// x, y of the lower-left corner on the screen, then the size; as stored, least significant
// byte first.
struct Placement {
    LONG x;
    LONG y;
    LONG cx;
    LONG cy;
};

// The steps of startup that the benchmarks and tests repeat as the program takes them.
// The help instance of the record startup gives it, showing `library`; hwndHelp. The
// record's return code (0, or why the library is missing) goes to *returnCode when asked.
HWND CreateHelp(PSZ library, ULONG* returnCode = nullptr);
// The main window's class with `proc` (MainWndProc, or one that wraps it).
BOOL RegisterMainClass(PFNWP proc);
// The frame with its menu, accelerators and icon, and its client (which receives the
// player's reports); then the lamps' class, which must exist before the first size.
// Sets hwndFrame, hwndClient and hwndPlayer; NULLHANDLE when the frame cannot be made.
HWND CreateMainFrame();
// Places the frame at its stored placement, else as a full-width strip a quarter of the
// screen high, centred vertically, and shows it.
void PlaceMainFrame();

// Reads "Velo" and "Filter" from the profile into keyVelocity and filterFlags; a value
// missing, of another size or out of range reads as its default (127, no filters).
void LoadSettings();

// Reads a stored placement. False when there is none, and for one that nobody could reach:
// a size that is not positive, or a rectangle wholly off every screen.
bool QueryPlacement(PSZ key, Placement& placement);
// Stores the placement of a frame or dialog: its lower-left corner mapped to the desktop and
// its size.
void WritePlacement(PSZ key, HWND hwnd);

// Posted to the client by MessageBoxWarn called off the window thread: mp1 is the
// heap-allocated box (ui/message_box_warn.cpp) to show and free.
constexpr ULONG UM_SHOW_WARNING = WM_USER + 0x100;
// Shows the posted box of UM_SHOW_WARNING and frees it.
void ShowPostedWarning(MPARAM mp1);
// Installs the window's MessageBoxWarn; after WindowMessageBoxesEnd (the queue is going),
// boxes go to standard error.
void InstallWindowMessageBoxes();
void WindowMessageBoxesEnd();
