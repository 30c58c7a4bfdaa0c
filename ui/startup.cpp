/*
 * Sets up the help instance, the main window class and the main frame, and gathers the report
 * lines that arrive while the output path opens. The window steps share the program's global
 * handles, and the class has to be registered before the frame is created from it. Reports collect
 * in one string under a mutex until StartupReport reads them back.
 */
#include "ui/startup.h"

#include "mpu/message_box.h"
#include "midi/playback_state.h"
#include "platform/pm/help.h"
#include "resources/resource_ids.h"
#include "ui/app.h"
#include "ui/led.h"
#include "ui/message_box_warn.h"
#include "ui/settings.h"

#include <cstdio>
#include <mutex>

namespace {

// The driver's threads report while startup opens the output path, and several at once.
std::mutex reportMutex;
std::string startupReport;

constexpr PSZ MAIN_CLASS = "Tarnelio";
constexpr ULONG FRAME_FLAGS = 0xC03F;  // title bar, system menu, menu, size border,
                                       // min and max buttons, icon, accelerators

}  // namespace

HWND CreateHelp(PSZ library, ULONG* returnCode)
{
    HELPINIT help{};
    help.cb = 44;
    // A high word of 0xFFFF tells the Help Manager that the low word is a help table's resource
    // ID, not an address.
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
    // WinCreateStdWindow takes the flags through a pointer, so it gets a copy of the constant.
    ULONG flags = FRAME_FLAGS;
    hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &flags, MAIN_CLASS, "Tarnelio", 0, 0,
                                   ID_MAINWINDOW, &hwndClient);
    if (hwndFrame == NULLHANDLE)
        return NULLHANDLE;
    hwndPlayer = hwndClient;
    WindowMessageBoxesShowOn(hwndClient);
    RegisterLedClass(hab);
    return hwndFrame;
}

void CollectStartupReport(const std::string& text)
{
    std::fprintf(stderr, "tarnelio: %s\n", text.c_str());
    std::lock_guard lock(reportMutex);
    startupReport += text + "\n";
}

std::string StartupReport()
{
    // The copy is made under the lock, so a thread still appending cannot change the string
    // halfway.
    std::lock_guard lock(reportMutex);
    return startupReport;
}

void WarnReport(const std::string& text)
{
    MessageBoxWarn("Warning", text.c_str());
}
