#pragma once
// Window records, the class registry and the handle table: the part of the windowing
// layer that needs no Qt.

#include "platform/pm/pm.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm {

struct window {
    PFNWP proc = nullptr;
    std::string class_name;
    std::string text;
    ULONG style = 0;
    HWND parent = NULLHANDLE;
    HWND owner = NULLHANDLE;
    ULONG id = 0;
    std::atomic<bool> destroying{false};  // WM_DESTROY sent or being sent

    std::mutex words_mutex;
    std::vector<unsigned char> words;  // the class's window words, zero at creation
};

// The record behind hwnd, or null for a stale or unknown handle.
std::shared_ptr<window> find_window(HWND hwnd);

// Calls the window procedure and counts how deeply procedures nest on this thread, so the
// message loop can tell a nested loop (a modal dialog inside a procedure) from its own.
MRESULT call_procedure(HWND hwnd, const window& w, ULONG msg, MPARAM mp1, MPARAM mp2);
int procedure_depth();

}  // namespace pm
