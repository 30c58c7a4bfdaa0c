// pm-gallery: a frame with a menu, painted text, a lamp, a spin button and a slider, a
// dialog and a help panel, all through the windowing layer. For looking at how the layer
// draws (scripts/screenshot takes its picture).
//   pm-gallery [--dialog] [--help]   --dialog opens the dialog, --help the help panel

#include "platform/pm/controls.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/help.h"
#include "platform/pm/pm.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG ID_FRAME = 1;
constexpr ULONG IDM_EXIT = 102;
constexpr ULONG IDM_DIALOG = 201;
constexpr ULONG IDM_GALLERY_HELP = 301;
constexpr ULONG IDM_HELP_INDEX = 302;
constexpr ULONG IDD_GALLERY = 400;
constexpr ULONG IDC_SLIDER = 401;
constexpr ULONG IDC_HELP = 405;
constexpr ULONG ID_CHANNEL = 501;
constexpr ULONG ID_SLIDER = 502;
constexpr ULONG ID_LAMP = 503;
constexpr ULONG IDB_LAMPS = 1105;
// A private message from the range at WM_USER and above; main posts it once to begin the work
// asked for on the command line.
constexpr ULONG UM_START = WM_USER + 1;

HWND hwndFrame = NULLHANDLE;
// Set in main before the frame exists, so the window and dialog procedures can send it messages
// from their first command on.
HWND hwndHelp = NULLHANDLE;
bool open_dialog = false;
bool open_help = false;
// Both stay zero until the client's WM_CREATE measures its font; layout and paint derive their
// positions from them.
LONG charWidth = 0;
LONG charHeight = 0;

// A lamp as the Tarnelio window has them: the lit half of the lamp bitmap over a label in
// "8.Helv", on pale gray.
MRESULT LampWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    // The font is set once as a presentation parameter of the window, so the paint code does not
    // have to select it.
    case WM_CREATE: {
        const char font[] = "8.Helv";
        WinSetPresParam(hwnd, PP_FONTNAMESIZE, sizeof font, font);
        return 0;
    }
    case WM_PAINT: {
        RECTL update;
        const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
        RECTL rect;
        WinQueryWindowRect(hwnd, &rect);
        WinFillRect(hps, &rect, CLR_PALEGRAY);
        // The bitmap is loaded for each paint and deleted after drawing, so no handle has to be
        // kept between messages.
        const HBITMAP lamps = GpiLoadBitmap(hps, 0, IDB_LAMPS, 0, 0);
        BITMAPINFOHEADER info{};
        GpiQueryBitmapParameters(lamps, &info);
        // The source rectangle covers the left half of the bitmap. It goes to the top of the
        // window, centred: for a 40 by 20 bitmap in a window 60 wide and 50 high, the half is 20
        // wide and lands at x = 20, y = 30.
        const RECTL lit{0, 0, info.cx / 2, info.cy};
        const POINTL at{(rect.xRight - info.cx / 2) / 2, rect.yTop - info.cy};
        WinDrawBitmap(hps, lamps, &lit, &at, CLR_NEUTRAL, CLR_BACKGROUND, DBM_NORMAL);
        GpiDeleteBitmap(lamps);
        // Coordinates grow upwards, so the label's rectangle runs from the bottom edge to just
        // under the bitmap.
        RECTL label{0, 0, rect.xRight, rect.yTop - info.cy - 1};
        // DT_TEXTATTRS takes the colours from the presentation space, so the two zeros are not
        // used as colours.
        WinDrawText(hps, -1, "SUS", &label, 0, 0, DT_CENTER | DT_BOTTOM | DT_TEXTATTRS);
        WinEndPaint(hps);
        return 0;
    }
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT GalleryDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        // SMA_INCREMENTVALUE makes the 100 a count of slider increments, not of pixels.
        WinSendDlgItemMsg(hwnd, IDC_SLIDER, SLM_SETSLIDERINFO,
                          MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 100);
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    case WM_COMMAND:
        // Returning here keeps the dialog open. The default procedure, which gets the other
        // commands, answers a command by dismissing the dialog.
        if (SHORT1FROMMP(mp1) == IDC_HELP) {
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            return 0;
        }
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    default:
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
}

void layout(HWND hwnd)
{
    RECTL rect;
    WinQueryWindowRect(hwnd, &rect);
    // The origin is the lower-left corner, so the row is measured down from the top edge. With a
    // client 400 by 200 and characters 10 by 16, y0 is 176, the spin button starts at x = 40, the
    // lamp at 70, and the slider runs from 110 to 390.
    const LONG y0 = rect.yTop - charHeight * 3 / 2;
    WinSetWindowPos(WinWindowFromID(hwnd, ID_CHANNEL), HWND_TOP, 4 * charWidth, y0, 2 * charWidth,
                    charHeight, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    WinSetWindowPos(WinWindowFromID(hwnd, ID_LAMP), HWND_TOP, 7 * charWidth, y0, 3 * charWidth,
                    charHeight * 3 / 2, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    WinSetWindowPos(WinWindowFromID(hwnd, ID_SLIDER), HWND_TOP, 11 * charWidth, y0 - 8,
                    rect.xRight - 12 * charWidth, 2 * charHeight, SWP_SIZE | SWP_MOVE | SWP_SHOW);
}

void paint(HWND hwnd)
{
    RECTL update;
    const HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &update);
    RECTL rect;
    WinQueryWindowRect(hwnd, &rect);
    // The whole client is filled, whatever part needed the update, and the label and band are then
    // drawn over it.
    WinFillRect(hps, &rect, SYSCLR_BACKGROUND);
    // Must match y0 in layout, or the "Ch:" label no longer lines up with the spin button beside
    // it.
    const LONG y0 = rect.yTop - charHeight * 3 / 2;
    RECTL label{2, y0, 4 * charWidth - 2, y0 + charHeight};
    WinDrawText(hps, -1, "Ch:", &label, SYSCLR_OUTPUTTEXT, SYSCLR_BACKGROUND, DT_RIGHT | DT_ERASERECT);
    // The white band keeps a margin of one character at the sides and bottom and ends two
    // character heights below the row of controls. At a height of 200 with characters 16 high it
    // spans y = 16 to 144.
    RECTL band{charWidth, charHeight, rect.xRight - charWidth, y0 - 2 * charHeight};
    WinFillRect(hps, &band, CLR_WHITE);
    WinDrawText(hps, -1, "Größe.mid: UTF-8 text, painted into the window's own image", &band,
                CLR_DARKBLUE, CLR_WHITE, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
    WinEndPaint(hps);
}

MRESULT GalleryWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_CREATE: {
        // The presentation space is borrowed just to measure the font and must be released again.
        // The measuring comes first because later sizing depends on it.
        const HPS hps = WinGetPS(hwnd);
        FONTMETRICS fm{};
        GpiQueryFontMetrics(hps, sizeof fm, &fm);
        WinReleasePS(hps);
        charWidth = fm.lMaxCharInc;
        charHeight = fm.lMaxBaselineExt;
        // The controls are created with zero size and no position; layout places and shows them on
        // WM_SIZE, finding them by their ids.
        const HWND spin = WinCreateWindow(hwnd, WC_SPINBUTTON, nullptr,
                                          SPBS_MASTER | SPBS_JUSTRIGHT | SPBS_NUMERICONLY, 0, 0, 0, 0,
                                          hwnd, HWND_TOP, ID_CHANNEL, nullptr, nullptr);
        // The upper limit comes first, then the lower: the button runs from 1 to 16.
        WinSendMsg(spin, SPBM_SETLIMITS, 16, 1);
        WinSendMsg(spin, SPBM_SETCURRENTVALUE, 10, 0);
        // 128 increments give the positions 0 to 127, so the 64 set below starts the arm near the
        // middle.
        SLDCDATA slider{sizeof(SLDCDATA), 128, 0, 0, 0};
        const HWND arm = WinCreateWindow(hwnd, WC_SLIDER, nullptr, SLS_RIBBONSTRIP | SLS_BUTTONSLEFT,
                                         0, 0, 0, 0, hwnd, HWND_TOP, ID_SLIDER, &slider, nullptr);
        WinSendMsg(arm, SLM_SETSLIDERINFO, MPFROM2SHORT(SMA_SLIDERARMPOSITION, SMA_INCREMENTVALUE), 64);
        WinCreateWindow(hwnd, "Lamp", "SUS", 0, 0, 0, 0, 0, hwnd, HWND_TOP, ID_LAMP, nullptr, nullptr);
        return 0;
    }
    case WM_SIZE:
        layout(hwnd);
        return 0;
    case WM_PAINT:
        paint(hwnd);
        return 0;
    case UM_START:
        // Help is opened first because WinDlgBox runs the dialog modally and does not return until
        // it is dismissed.
        if (open_help)
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
        if (open_dialog)
            WinDlgBox(HWND_DESKTOP, hwndFrame, GalleryDlgProc, 0, IDD_GALLERY, nullptr);
        return 0;
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case IDM_EXIT:
            // WM_QUIT ends the WinGetMsg loop in main, which then does the teardown; nothing is
            // destroyed here.
            WinPostMsg(hwnd, WM_QUIT, 0, 0);
            break;
        case IDM_DIALOG:
            WinDlgBox(HWND_DESKTOP, hwndFrame, GalleryDlgProc, 0, IDD_GALLERY, nullptr);
            break;
        case IDM_GALLERY_HELP:
            WinSendMsg(hwndHelp, HM_EXT_HELP, 0, 0);
            break;
        case IDM_HELP_INDEX:
            WinSendMsg(hwndHelp, HM_HELP_INDEX, 0, 0);
            break;
        default:
            break;
        }
        return 0;
    default:
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Arguments are checked before the windowing layer is started, so a usage error has nothing to
    // release.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dialog") == 0) {
            open_dialog = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            open_help = true;
        } else {
            std::fprintf(stderr, "usage: pm-gallery [--dialog] [--help]\n");
            return 2;
        }
    }
    const HAB hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    // A help table pointer with 0xFFFF in its high word stands for a resource id in the low word,
    // here table 1.
    HELPINIT help{44, 0, nullptr, reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0001)),
                  0, 0, 0, 0, "Gallery Help", 0, "pm_gallery.hlp"};
    hwndHelp = WinCreateHelpInstance(hab, &help);
    // Both classes must exist before the frame is created: its client is a "Gallery" window, whose
    // WM_CREATE makes a "Lamp" child.
    if (!WinRegisterClass(hab, "Gallery", GalleryWndProc, CS_SIZEREDRAW, 0) ||
        !WinRegisterClass(hab, "Lamp", LampWndProc, 0, 0)) {
        std::fprintf(stderr, "pm-gallery: cannot register the window classes\n");
        return 1;
    }
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_ICON |
                FCF_ACCELTABLE;
    HWND client = NULLHANDLE;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, "Gallery", "Gallery - Größe.mid",
                                   0, 0, ID_FRAME, &client);
    if (hwndFrame == NULLHANDLE) {
        std::fprintf(stderr, "pm-gallery: cannot create the window\n");
        return 1;
    }
    RECTL screen;
    WinQueryWindowRect(HWND_DESKTOP, &screen);
    // The y given is that of the bottom edge, so the frame's height is subtracted too. On a screen
    // 768 high it is 508, which leaves the top edge 40 below the screen's top.
    WinSetWindowPos(hwndFrame, HWND_TOP, 20, screen.yTop - 40 - 220, 480, 220,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    // Posted, not sent, so it is handled inside the message loop, after the frame is placed and
    // the help instance is tied to it.
    WinPostMsg(client, UM_START, 0, 0);
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    // Teardown runs in the reverse order of creation: frame, help instance, queue, then the anchor
    // block.
    WinDestroyWindow(hwndFrame);
    WinDestroyHelpInstance(hwndHelp);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    return 0;
}
