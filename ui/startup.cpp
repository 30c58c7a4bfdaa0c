#include "ui/startup.h"

#include "midi/playback_state.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/led.h"
#include "ui/settings.h"

namespace {

constexpr PSZ MAIN_CLASS = "Tarnelio";
constexpr ULONG FRAME_FLAGS = 0xC03F;  // title bar, system menu, menu, size border,
                                       // min and max buttons, icon, accelerators

}  // namespace

HWND CreateHelp(PSZ library, ULONG* returnCode)
{
    HELPINIT help{};
    help.cb = 44;
    help.phtHelpTable = reinterpret_cast<PHELPTABLE>(static_cast<uintptr_t>(0xFFFF0000u | ID_MAINWINDOW));
    help.pszHelpWindowTitle = "Tarnelio Help";
    help.pszHelpLibraryName = library;
    hwndHelp = WinCreateHelpInstance(hab, &help);
    pm::keep_help_window_size(hwndHelp, hini, PROFILE_APP, KEY_HELP_WINDOW);
    if (returnCode != nullptr)
        *returnCode = help.ulReturnCode;
    return hwndHelp;
}

BOOL RegisterMainClass(PFNWP proc)
{
    return WinRegisterClass(hab, MAIN_CLASS, proc, CS_SIZEREDRAW | CS_MOVENOTIFY, 0);
}

HWND CreateMainFrame()
{
    ULONG flags = FRAME_FLAGS;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, MAIN_CLASS, "Tarnelio", 0, 0,
                                   ID_MAINWINDOW, &hwndClient);
    if (hwndFrame == NULLHANDLE)
        return NULLHANDLE;
    hwndPlayer = hwndClient;
    RegisterLedClass(hab);
    return hwndFrame;
}
