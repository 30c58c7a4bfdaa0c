// The window's MessageBoxWarn. On the window thread it shows the box at once; on any other
// thread (the output thread, the driver's and the sinks' threads) it hands the box to the
// window thread and returns, so that thread is never held. A box with the caption and text
// of one still showing is not shown again: a failing device reports every entry.
//
// Every thread may call it while the window thread makes and destroys the client, so the
// client that shows handed-over boxes is this file's own copy, read and written under its
// lock, never the process handle that startup fills in.

#include "mpu/message_box.h"
#include "platform/pm/dialogs.h"
#include "ui/app.h"
#include "ui/message_box_warn.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Box = std::pair<std::string, std::string>;  // caption, text

std::mutex boxMutex;
std::set<Box> showing;                // shown or waiting, not yet dismissed
std::deque<Box> waiting;              // handed to the window thread, not yet shown
HWND boxWindow = NULLHANDLE;          // shows the waiting boxes; none: standard error
std::thread::id windowThread;

void ToStderr(const Box& box)
{
    std::fprintf(stderr, "tarnelio: %s: %s\n", box.first.c_str(), box.second.c_str());
}

void Show(const Box& box)
{
    WinMessageBox(HWND_DESKTOP, hwndFrame, box.second.c_str(), box.first.c_str(), 0,
                  MB_OK | MB_ICONEXCLAMATION);
    std::lock_guard lock(boxMutex);
    showing.erase(box);
}

void WindowMessageBoxWarn(const char* caption, const char* text)
{
    const Box box{caption, text};
    std::unique_lock lock(boxMutex);
    if (boxWindow == NULLHANDLE) {
        lock.unlock();
        ToStderr(box);
        return;
    }
    if (!showing.insert(box).second)
        return;
    if (std::this_thread::get_id() == windowThread) {
        lock.unlock();
        Show(box);
        return;
    }
    // Posted under the lock: WindowMessageBoxesEnd, which the window thread calls before it
    // destroys the client, waits for it, so the client is still there.
    waiting.push_back(box);
    if (!WinPostMsg(boxWindow, UM_SHOW_WARNING, 0, 0)) {
        waiting.pop_back();
        showing.erase(box);
        lock.unlock();
        ToStderr(box);
    }
}

// Names the client that shows the boxes from now on, and answers those still waiting for
// the one before, which will not show them.
std::vector<Box> HandOverTo(HWND client)
{
    std::lock_guard lock(boxMutex);
    boxWindow = client;
    std::vector<Box> unshown(waiting.begin(), waiting.end());
    for (const Box& box : unshown)
        showing.erase(box);
    waiting.clear();
    return unshown;
}

void ToStderr(const std::vector<Box>& boxes)
{
    for (const Box& box : boxes)
        ToStderr(box);
}

}  // namespace

void ShowPostedWarning()
{
    Box box;
    {
        std::lock_guard lock(boxMutex);
        if (waiting.empty())
            return;
        box = std::move(waiting.front());
        waiting.pop_front();
    }
    Show(box);
}

void InstallWindowMessageBoxes()
{
    {
        std::lock_guard lock(boxMutex);
        windowThread = std::this_thread::get_id();
        boxWindow = NULLHANDLE;
        waiting.clear();
        showing.clear();
    }
    SetMessageBoxWarnHook(WindowMessageBoxWarn);
}

void WindowMessageBoxesShowOn(HWND client)
{
    ToStderr(HandOverTo(client));
}

void WindowMessageBoxesEnd()
{
    ToStderr(HandOverTo(NULLHANDLE));
}
