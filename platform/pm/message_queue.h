#pragma once
// The main thread's queue of posted messages, seen from the rest of the layer.

#include "platform/pm/pm.h"

namespace pm {

// Drops the messages still queued for hwnd (its handle is already invalid).
void drop_messages(HWND hwnd);

// Queues a mouse or keyboard message; the loop takes these after the posted ones.
void queue_input(const QMSG& qmsg);
// Makes sure the loop looks again soon at what waits (input, paints, timers), also from a
// loop that is not the layer's own.
void wake_for_pending();

// paint.cpp: a window on the screen whose update region is not empty (parents before their
// children), or NULLHANDLE; filter NULLHANDLE: any window, else hwnd or its descendants.
HWND next_paint(HWND filter);

}  // namespace pm
