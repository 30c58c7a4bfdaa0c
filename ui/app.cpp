/*
 * Defines the shared window and profile handles, null until set.
 */
#include "ui/app.h"

HAB hab = NULLHANDLE;
HWND hwndFrame = NULLHANDLE;
HWND hwndClient = NULLHANDLE;
HINI hini = NULLHANDLE;
HWND hwndHelp = NULLHANDLE;
