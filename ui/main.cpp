// Tarnelio's entry point: startup in its fixed order, the message loop, and shutdown.

#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/report.h"
#include "platform/os/signal_watch.h"
#include "platform/pm/help.h"
#include "platform/pm/pm.h"
#include "platform/pm/dialogs.h"
#include "ui/app.h"
#include "ui/message_box_warn.h"
#include "ui/placement.h"
#include "ui/settings.h"
#include "ui/startup.h"
#include "ui/main_window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The driver's lines while the window cannot show them yet: they are the reason startup
// fails, and go to standard error (and into the failure box).
std::string startupReport;

std::atomic<bool> stopSignal{false};

void CollectReport(const std::string& text)
{
    std::fprintf(stderr, "tarnelio: %s\n", text.c_str());
    startupReport += text + "\n";
}

// A sink that fails while the window runs (an audio server gone, a full disk) is said in a
// box; MessageBoxWarn posts it from the sink's thread.
void WarnReport(const std::string& text)
{
    MessageBoxWarn("Warning", text.c_str());
}

// SIGTERM, SIGINT, SIGHUP: the window closes as its Close does. The quit first ends every
// modal loop, which dismisses each open dialog, box and file dialog as Cancel (the failure
// box of a startup that went wrong too).
void WatchStopSignals()
{
    os::start_signal_watch([](int) {
        stopSignal.store(true);
        WinPostMsg(NULLHANDLE, WM_QUIT, 0, 0);
    });
}

// Startup failed: the reason is on standard error; started from a desktop menu, where
// nobody reads that, it is also shown in a box.
int Fail(const std::string& reason)
{
    if (!reason.empty())
        CollectReport(reason);
    if (!isatty(STDERR_FILENO) && !startupReport.empty())
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, startupReport.c_str(), "Error", 0,
                      MB_OK | MB_ICONEXCLAMATION);
    os::stop_signal_watch();
    return EXIT_FAILURE;
}

std::string ProfilePath()
{
    const char* path = std::getenv("TARNELIO_INI");
    return path != nullptr && *path != '\0' ? path : "./tarnelio.ini";
}

void AddSwitchEntry()
{
    SWCNTRL entry{};
    entry.hwnd = hwndFrame;
    entry.uchVisibility = SWL_VISIBLE;
    entry.fbJump = SWL_JUMPABLE;
    WinAddSwitchEntry(&entry);
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists, so the watch alone takes these signals.
    os::block_stop_signals();
    InstallWindowMessageBoxes();
    hab = WinInitialize(0);
    const HMQ hmq = WinCreateMsgQueue(hab, 0);
    WatchStopSignals();
    hini = PrfOpenProfile(hab, ProfilePath().c_str());

    CreateHelp("tarnelio.hlp");

    const mpu401::report_hook previousReport = mpu401::set_report_hook(CollectReport);
    if (!OutputOpen())
        return Fail(startupReport.empty() ? "the MPU401 device could not be opened" : "");
    OutputStart();
    mpu401::set_report_hook(WarnReport);

    LoadSettings();
    if (!RegisterMainClass(MainWndProc)) {
        OutputClose();
        return Fail("the main window's class could not be registered");
    }
    if (CreateMainFrame() == NULLHANDLE) {
        OutputClose();
        return Fail("the main window could not be created");
    }
    PlaceMainFrame();
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    AddSwitchEntry();

    // The settings file's problems met so far, in a box now that the frame can own it.
    ShowProfileProblems();

    // tarnelio FILE opens FILE as if it had been chosen in the Open dialog.
    if (argc > 1) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(argv[1], error);
        OpenChosenFile(error ? std::string(argv[1]) : path.string());
    }

    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    // A stop signal ended the loop: close as the window's Close does.
    if (stopSignal.load())
        WinSendMsg(hwndClient, WM_CLOSE, 0, 0);
    os::stop_signal_watch();

    WinDestroyWindow(hwndFrame);
    hwndClient = NULLHANDLE;
    WindowMessageBoxesEnd();
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    OutputClose();
    mpu401::set_report_hook(previousReport);
    return EXIT_SUCCESS;
}
