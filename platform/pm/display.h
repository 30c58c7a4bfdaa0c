#pragma once
// The display the windows are on: there may be none to open, and the one there is may go
// away while the program runs (the X server ends, the user logs out).

#include <string>

namespace pm {

// Why the last WinInitialize answered NULLHANDLE, in one line for the user.
std::string display_problem();

// Called on the loop thread, from inside the toolkit, once the connection to the display
// has broken. The toolkit ends the process as soon as the hook returns, so the hook closes
// what must be closed and ends the process itself.
using display_lost_hook = void (*)();
void set_display_lost_hook(display_lost_hook hook);

}  // namespace pm
