#pragma once
// Files dropped on a frame from the desktop's file manager: the frame's client gets them as
// one message of this layer's own, once the drop itself is over (so the client may open a
// box or a dialog without holding the program it came from).

#include "platform/pm/pm.h"

struct DROPITEM {
    PSZ pszName;  // a local file's path, as its bytes are; any other URL as its text
    BOOL fLocal;  // TRUE for a file on this computer
};

// Sent to the client of the frame that took the drop. mp1: the number of items; mp2: the
// items (const DROPITEM*) in the order dropped, valid while the message is handled.
constexpr ULONG WM_DROPFILES = 0x0F30;
