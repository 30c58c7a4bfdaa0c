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
    std::atomic<ULONG> style{0};  // changed on the loop thread, read on any
    ULONG class_style = 0;
    bool on_screen = false;  // has a widget (host.cpp); fixed at creation
    HWND parent = NULLHANDLE;
    HWND owner = NULLHANDLE;
    ULONG id = 0;
    std::atomic<bool> destroying{false};  // WM_DESTROY sent or being sent

    std::mutex words_mutex;
    std::vector<unsigned char> words;  // the class's window words, zero at creation
};

// The record behind hwnd, or null for a stale or unknown handle.
std::shared_ptr<window> find_window(HWND hwnd);

// The live children of hwnd, oldest first.
std::vector<HWND> children_of(HWND hwnd);

// A class whose windows come with a widget of the class's own (host.cpp keeps the widget
// side); registered like an application class, found by the same name.
void register_predefined_class(const char* name, PFNWP proc, ULONG window_words);

// The screen side of a window (host.cpp): attach makes the widget before WM_CREATE and
// answers false when it cannot; detach forgets it once the handle is gone.
bool attach_widget(HWND hwnd, const CREATESTRUCT& create);
void detach_widget(HWND hwnd);
// Empties the update region (paint.cpp), as the default answer to WM_PAINT does.
void validate_window(HWND hwnd);

// Calls the window procedure and counts how deeply procedures nest on this thread, so the
// message loop can tell a nested loop (a modal dialog inside a procedure) from its own.
MRESULT call_procedure(HWND hwnd, const window& w, ULONG msg, MPARAM mp1, MPARAM mp2);
int procedure_depth();

}  // namespace pm
