#pragma once
// The help manager: a help instance shows the panels of a compiled help library in a help
// window of its own, by number, from an index, or as context help found through a help
// table and its subtables.

#include "platform/pm/pm.h"
#include "platform/pm/profile.h"
#include "platform/pm/resources.h"

struct HELPTABLE;
using PHELPTABLE = HELPTABLE*;

// The fields of the old platform's record, in order. cb is taken as given (its 32-bit size
// is 44). phtHelpTable names a help table resource: the low 16 bits hold its id and the next
// 16 bits are 0xFFFF; the layer has no help tables in memory of the program's own.
struct HELPINIT {
    ULONG cb;
    ULONG ulReturnCode;  // out: 0, or HMERR_* when the instance works without its library
    PSZ pszTutorialName;
    PHELPTABLE phtHelpTable;
    HMODULE hmodHelpTableModule;
    HMODULE hmodAccelActionBarModule;
    ULONG idAccelTable;
    ULONG idActionBar;
    PSZ pszHelpWindowTitle;
    ULONG fShowPanelId;
    PSZ pszHelpLibraryName;  // found beside the executable or in the installed data folder
};

constexpr ULONG HMERR_LOAD_LIBRARY = 0x1001;  // the library was not found or is unreadable
constexpr ULONG HMERR_NO_HELP_TABLE = 0x1002;

// Requests to a help instance (mp1, mp2 both 0 unless said).
constexpr ULONG HM_DISPLAY_HELP = 0x0222;  // mp1 a panel number; 0 shows the help for help
constexpr ULONG HM_EXT_HELP = 0x0223;      // the active window's extended help panel
constexpr ULONG HM_HELP_INDEX = 0x022A;
constexpr ULONG HM_KEYS_HELP = 0x022C;     // shows the panel HM_QUERY_KEYS_HELP answers
// Sent to the active window: mp1 of HM_HELPSUBITEM_NOT_FOUND is HLPM_WINDOW or HLPM_MENU
// (where F1 was pressed), mp2 (window id, item id). An answer of 0 shows the extended help
// panel, anything else shows nothing more.
constexpr ULONG HM_EXT_HELP_UNDEFINED = 0x0229;
constexpr ULONG HM_HELPSUBITEM_NOT_FOUND = 0x022B;
constexpr ULONG HM_QUERY_KEYS_HELP = 0x0230;  // answered with the keys help panel number
constexpr USHORT HLPM_WINDOW = 1;
constexpr USHORT HLPM_MENU = 2;

// The panel that HM_DISPLAY_HELP (0, 0) shows: the library's help on using help.
constexpr USHORT HELP_FOR_HELP_PANEL = 1222;

// A window that takes the HM_* requests above; 0 when the record is refused (a null record
// or a help table that is not a resource id). A missing library is reported once on
// standard error, and its requests then show a window saying so.
HWND WinCreateHelpInstance(HAB hab, HELPINIT* phinitHMInitStructure);
BOOL WinDestroyHelpInstance(HWND hwndHelpInstance);
// Help requests of hwndApp (a frame) and of the windows it owns (its dialogs) go to this
// instance; NULLHANDLE for the instance ends the association.
BOOL WinAssociateHelpInstance(HWND hwndHelpInstance, HWND hwndApp);

namespace pm {

// The help window of the instance keeps the size its user gives it, across runs: a record
// of two 32-bit values, width and height in pixels, under app and key of profile, read when
// the window is first made and written whenever it is resized. A record that is missing, of
// another size or too small to read in leaves the window at its own size.
BOOL keep_help_window_size(HWND hwndHelpInstance, HINI profile, PSZ app, PSZ key);

}  // namespace pm
