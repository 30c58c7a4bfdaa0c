#pragma once
// The main thread's queue of posted messages, seen from the rest of the layer.

#include "platform/pm/pm.h"

namespace pm {

// Drops the messages still queued for hwnd (its handle is already invalid).
void drop_messages(HWND hwnd);

}  // namespace pm
