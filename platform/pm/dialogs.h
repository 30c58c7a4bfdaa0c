#pragma once
// Dialogs from templates, the message box and the file dialog. Each runs modally on the
// loop thread: posted messages, timers and paints of the other windows go on meanwhile,
// and the owner takes no input until it ends.

#include "platform/pm/pm.h"

// Dialog results; a dismissed dialog answers the value given to WinDismissDlg.
constexpr ULONG DID_OK = 1;
constexpr ULONG DID_CANCEL = 2;
constexpr ULONG DID_ERROR = 0xFFFF;

// Loads dialog template `idDlg` from the program's resources (hmod 0), creates the dialog
// hidden with its controls, sends WM_INITDLG, shows it and runs it modally until the
// procedure calls WinDismissDlg; answers that result, DID_ERROR when it cannot run. The
// template's position is relative to the owner frame's lower-left corner, its size is the
// client area; the dialog's window id is the template id.
ULONG WinDlgBox(HWND parent, HWND owner, PFNWP dlgProc, ULONG hmod, ULONG idDlg, void* createParams);
// The same dialog, modeless: made and shown, answering its window at once (NULLHANDLE when
// it cannot be made) while the owner stays usable. WinDismissDlg hides it; the program
// destroys it with WinDestroyWindow.
HWND WinLoadDlg(HWND parent, HWND owner, PFNWP dlgProc, ULONG hmod, ULONG idDlg, void* createParams);
BOOL WinDismissDlg(HWND hwndDlg, ULONG result);
// Enter presses the default button; Escape and the frame's Close arrive as WM_COMMAND
// DID_CANCEL; a WM_COMMAND the procedure leaves here dismisses the dialog with its id.
MRESULT WinDefDlgProc(HWND hwndDlg, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendDlgItemMsg(HWND hwndDlg, ULONG idItem, ULONG msg, MPARAM mp1, MPARAM mp2);

// Message box styles and results.
constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_YESNO = 0x0004;
constexpr ULONG MB_ICONQUESTION = 0x0010;
constexpr ULONG MB_ICONEXCLAMATION = 0x0020;
constexpr ULONG MB_DEFBUTTON2 = 0x0100;
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_YES = 6;
constexpr ULONG MBID_NO = 7;
constexpr ULONG MBID_ERROR = 0xFFFF;

// Application-modal box owned by `owner`'s frame (centred on it): one OK button, or Yes and
// No with MB_YESNO (Escape and the frame's Close answer No; MB_DEFBUTTON2 makes No the
// default). Loop thread only: anywhere else it shows nothing and answers MBID_ERROR.
ULONG WinMessageBox(HWND parent, HWND owner, PSZ text, PSZ caption, ULONG idWindow, ULONG style);

// File dialog styles.
constexpr ULONG FDS_CENTER = 0x0001;
constexpr ULONG FDS_OPEN_DIALOG = 0x0100;
constexpr ULONG FDS_SAVEAS_DIALOG = 0x0200;

// Room for any path Linux can open (PATH_MAX, with the NUL).
constexpr ULONG CCHMAXPATH = 4096;

// A file dialog style of ours: a folder is chosen instead of a file, and szFullFile answers
// the folder's path.
constexpr ULONG FDS_FOLDER_DIALOG = 0x10000;

// The file dialog's record. cbSize may be 328, the size of the 32-bit record programs
// were written for, or sizeof(FILEDLG). The fields a program leaves zero mean: the
// standard title bar text, OK button and template.
struct FILEDLG {
    ULONG cbSize;
    ULONG fl;       // FDS_OPEN_DIALOG or FDS_SAVEAS_DIALOG, FDS_CENTER
    LONG lReturn;   // out: DID_OK or DID_CANCEL
    PSZ pszTitle;   // UTF-8
    // Further file types offered after the pattern, each a name and its patterns
    // ("MIDI files (*.mid *.midi)"), the list ended by a null; null for none. Every file
    // is offered last of all, whatever the list.
    const PSZ* papszITypeList;
    // In: the directory to start in followed by a pattern ("/home/me/songs/*.mid"),
    // matched without regard to case, or by a name to offer ("/home/me/take.mid"). Out:
    // the chosen file's full path.
    char szFullFile[CCHMAXPATH];
};

// Runs the file dialog modally over `owner`. Non-zero when the dialog ran (lReturn then
// says how it ended); 0 when it could not, or when the chosen path would not fit.
// A save dialog (FDS_SAVEAS_DIALOG) answers a name that need not exist, and a name typed
// without an extension gets the one of the name offered. It does not ask before an existing
// file is named: the program asks, as it alone knows when it would replace one.
HWND WinFileDlg(HWND parent, HWND owner, FILEDLG* pfild);
