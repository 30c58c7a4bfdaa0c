// Tarnelio's entry point: startup in its fixed order, the message loop, and shutdown.

#include "mpu/message_box.h"
#include "mpu/output_queue.h"
#include "platform/mpu401/report.h"
#include "platform/os/signal_watch.h"
#include "platform/pm/dialogs.h"
#include "platform/pm/display.h"
#include "platform/pm/help.h"
#include "platform/pm/media_bus.h"
#include "platform/pm/pm.h"
#include "ui/app.h"
#include "ui/command_line.h"
#include "ui/main_window.h"
#include "ui/media_control.h"
#include "ui/message_box_warn.h"
#include "ui/placement.h"
#include "ui/play_list.h"
#include "ui/settings.h"
#include "ui/output_settings.h"
#include "ui/sound_settings.h"
#include "ui/startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;

std::atomic<bool> stopSignal{false};
// The output path is open: the device, its threads and the sinks' files.
bool outputOpen = false;
mpu401::report_hook previousReport = nullptr;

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
        CollectStartupReport(reason);
    const std::string report = StartupReport();
    if (!isatty(STDERR_FILENO) && !report.empty())
        WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, report.c_str(), "Error", 0,
                      MB_OK | MB_ICONEXCLAMATION);
    os::stop_signal_watch();
    return EXIT_FAILURE;
}

void CloseOutput()
{
    if (!outputOpen)
        return;
    OutputClose();
    outputOpen = false;
    mpu401::set_report_hook(previousReport);
}

// The display went away (the X server ended, the session was logged out): the window closes
// as its Close does, the outputs are finished, and the program ends with status 1. Called on
// the window thread from inside the toolkit, which must not be returned into.
[[noreturn]] void DisplayLost()
{
    std::fprintf(stderr, "tarnelio: the connection to the display was lost\n");
    WindowMessageBoxesEnd();
    if (hwndClient != NULLHANDLE)
        WinSendMsg(hwndClient, WM_CLOSE, 0, 0);
    os::stop_signal_watch();
    CloseOutput();
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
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
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    switch (commandLine.action) {
    case CommandLine::HELP:
        std::fputs(CommandLineUsage().c_str(), stdout);
        return EXIT_SUCCESS;
    case CommandLine::VERSION:
        std::printf("tarnelio %s\n", TARNELIO_VERSION);
        return EXIT_SUCCESS;
    case CommandLine::USAGE_ERROR:
        std::fprintf(stderr, "tarnelio: %s\n%s", commandLine.error.c_str(), CommandLineUsage().c_str());
        return EXIT_USAGE;
    case CommandLine::RUN:
        break;
    }

    // Before any thread exists, so the watch alone takes these signals.
    os::block_stop_signals();
    InstallWindowMessageBoxes();
    pm::set_display_lost_hook(DisplayLost);
    hab = WinInitialize(0);
    if (hab == NULLHANDLE) {
        std::fprintf(stderr, "tarnelio: %s\n", pm::display_problem().c_str());
        return EXIT_FAILURE;
    }
    const HMQ hmq = WinCreateMsgQueue(hab, 0);

    // One program per session: a start while one runs hands its files over and ends.
    std::vector<std::string> files;
    for (const std::string& name : commandLine.files) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(name, error);
        files.push_back(error ? name : path.string());
    }
    if (pm::claim_session(files) == pm::session_claim::handed_over) {
        WinDestroyMsgQueue(hmq);
        pm::set_display_lost_hook(nullptr);
        WinTerminate(hab);
        return EXIT_SUCCESS;
    }
    WatchStopSignals();
    hini = PrfOpenProfile(hab, ProfilePath().c_str());

    CreateHelp("tarnelio.hlp");

    previousReport = mpu401::set_report_hook(CollectStartupReport);
    if (!OutputOpen())
        return Fail(StartupReport().empty() ? "the MPU401 device could not be opened" : "");
    outputOpen = true;
    OutputStart();
    mpu401::set_report_hook(WarnReport);

    LoadSettings();
    ApplyStartupSound();
    ApplyStartupOutputs();
    if (!RegisterMainClass(MainWndProc)) {
        CloseOutput();
        return Fail("the main window's class could not be registered");
    }
    if (CreateMainFrame() == NULLHANDLE) {
        CloseOutput();
        return Fail("the main window could not be created");
    }
    PlaceMainFrame();
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
    AddSwitchEntry();

    // The settings file's problems met so far, in a box now that the frame can own it.
    ShowProfileProblems();

    // tarnelio FILE opens FILE as if it had been chosen in the Open dialog; more make a list.
    OpenGivenFiles(files);
    StartMediaControl();

    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(hab, &qmsg);
    // A stop signal ended the loop: close as the window's Close does.
    if (stopSignal.load())
        WinSendMsg(hwndClient, WM_CLOSE, 0, 0);
    os::stop_signal_watch();

    WindowMessageBoxesEnd();
    StopMediaControl();
    WinDestroyWindow(hwndFrame);
    WinDestroyMsgQueue(hmq);
    // Past here the toolkit is gone: a display lost now is nobody's concern.
    pm::set_display_lost_hook(nullptr);
    WinTerminate(hab);
    CloseOutput();
    return EXIT_SUCCESS;
}
