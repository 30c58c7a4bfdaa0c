#pragma once
// The desktop's shared list of recently used files (recently-used.xbel in the user's data
// folder, $XDG_DATA_HOME or ~/.local/share), which file choosers and launchers of every
// toolkit read. Written through GLib's bookmark file, which replaces the file atomically.

#include <string>

namespace os {

// The file the desktop's recent list lives in.
std::string desktop_recent_path();

// Adds the file at path (absolute, any bytes) to the desktop's recent list as used now by
// the application app_name, started by exec (a command line as the desktop entry gives it).
// An existing list that cannot be read is left as it is. False with the reason in words.
bool add_to_desktop_recent(const std::string& path, const std::string& mime_type,
                           const std::string& app_name, const std::string& exec,
                           std::string& reason);

}  // namespace os
