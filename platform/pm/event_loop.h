#pragma once
// The binding to Qt's event loop and timers; the only place of the message queue that sees
// Qt. Everything here runs on the loop thread except wake_loop.

#include "platform/pm/pm.h"

namespace pm {

// Creates the QApplication unless an application object exists (one made earlier is used
// as it is) and the object that receives wake-ups. The calling thread becomes the loop
// thread. False, with pm::display_problem said, when there is no display for the windows.
bool start_loop();
// host.cpp: what windows on the screen need once there is a QApplication.
void start_widgets();
void stop_loop();
bool on_loop_thread();

// Callable from any thread: makes the loop thread handle a wake-up soon (wake_received).
void wake_loop();

// Sleeps in Qt's loop until at least one event (a wake-up, a timer, a window event) has
// been handled.
void run_loop_once();
// Handles the events that are there already, without sleeping.
void process_pending_events();

// Timers post WM_TIMER through the queue (post_timer) every timeout_ms until stopped.
bool start_timer(HWND hwnd, ULONG id, ULONG timeout_ms);
bool stop_timer(HWND hwnd, ULONG id);
void stop_window_timers(HWND hwnd);
void stop_all_timers();

// Called by the queue side.
void post_timer(HWND hwnd, ULONG id);
void wake_received();

}  // namespace pm
