#pragma once
// The process handles that startup sets once and the window's parts read: the anchor block,
// the main frame and its client, the profile and the help instance.

#include "platform/pm/pm.h"
#include "platform/pm/profile.h"

extern HAB hab;
extern HWND hwndFrame;
extern HWND hwndClient;
extern HINI hini;
extern HWND hwndHelp;
