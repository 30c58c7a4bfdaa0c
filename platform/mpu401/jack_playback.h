#pragma once
// The synth's audio on JACK goes to the speakers by itself: its output ports are connected
// to the server's physical playback ports, the first to the first and so on, but only the
// ports that nothing is connected to yet, so that a routing the user (or a session manager)
// made is left as it is.

#include <string>

namespace mpu401::jack {

// For every client whose name matches client_pattern (an extended regular expression that
// JACK applies to "client:port" names, anchored at the start by the caller). Returns the
// number of ports connected, or -1 with a one-line reason in error.
int connect_to_playback(const std::string& client_pattern, std::string& error);

}  // namespace mpu401::jack
