// The window's MessageBoxWarn. On the window thread it shows the box at once; on any other
// thread (the output thread) it posts the box to the window thread and returns, so that
// thread is never held. A box with the caption and text of one still showing is not shown
// again: a failing device reports every entry.

#include "mpu/message_box.h"
#include "platform/pm/dialogs.h"
#include "ui/app.h"
#include "ui/message_box_warn.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

using Box = std::pair<std::string, std::string>;  // caption, text

std::mutex showingMutex;
std::set<Box> showing;  // shown or posted, not yet dismissed
std::atomic<bool> queueGone{false};
std::thread::id windowThread;

void ToStderr(const Box& box)
{
    std::fprintf(stderr, "tarnelio: %s: %s\n", box.first.c_str(), box.second.c_str());
}

// False when the same box is already up (or on its way).
bool Claim(const Box& box)
{
    std::lock_guard lock(showingMutex);
    return showing.insert(box).second;
}

void Release(const Box& box)
{
    std::lock_guard lock(showingMutex);
    showing.erase(box);
}

void Show(const Box& box)
{
    WinMessageBox(HWND_DESKTOP, hwndFrame, box.second.c_str(), box.first.c_str(), 0,
                  MB_OK | MB_ICONEXCLAMATION);
    Release(box);
}

void WindowMessageBoxWarn(const char* caption, const char* text)
{
    Box box{caption, text};
    if (queueGone.load() || hwndClient == NULLHANDLE) {
        ToStderr(box);
        return;
    }
    if (!Claim(box))
        return;
    if (std::this_thread::get_id() == windowThread) {
        Show(box);
        return;
    }
    auto* posted = new Box(std::move(box));
    if (!WinPostMsg(hwndClient, UM_SHOW_WARNING, MPFROMP(posted), 0)) {
        ToStderr(*posted);
        Release(*posted);
        delete posted;
    }
}

}  // namespace

void ShowPostedWarning(MPARAM mp1)
{
    auto* box = static_cast<Box*>(PVOIDFROMMP(mp1));
    Show(*box);
    delete box;
}

void InstallWindowMessageBoxes()
{
    queueGone.store(false);
    windowThread = std::this_thread::get_id();
    SetMessageBoxWarnHook(WindowMessageBoxWarn);
}

void WindowMessageBoxesEnd()
{
    queueGone.store(true);
}
