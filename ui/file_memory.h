#pragma once
// What was set for each MIDI file, kept between sessions and found again by the file's
// contents (os::content_hash, SHA-256), so a renamed or moved file keeps it and a changed one
// starts afresh. The store is one plain-text file, $XDG_STATE_HOME/tarnelio/file-memory
// (~/.local/state/tarnelio/ without the variable), one line per file and key:
//     <hash> <key> <value>
// Keys are words of letters, digits, '-' and '_' ("tempo" and "transpose" for practice);
// a value is the rest of its line. Each
// change replaces the store whole (os::replace_file). A store that cannot be read is left
// alone, not written over; lines that cannot be read are dropped from it, after the store as
// it was has been kept beside it as file-memory.bad. Either is said once on standard error.

#include <string>

// The folder of the store: $XDG_STATE_HOME/tarnelio (an absolute path only, as the XDG
// base-directory rules have it), else $HOME/.local/state/tarnelio.
std::string FileMemoryDir();

// The name the store knows the file at path by (os::content_hash); empty when it cannot be
// read, and then nothing is kept for it.
std::string FileMemoryHash(const std::string& path);

// The value kept for the file with this content hash under key; empty when none.
std::string FileMemoryGet(const std::string& hash, const std::string& key);
// Keeps value (no line breaks) under key for the file; an empty value removes the key.
// False when the store could not be written (said once on standard error).
bool FileMemorySet(const std::string& hash, const std::string& key, const std::string& value);
// Removes everything kept for the file.
bool FileMemoryForget(const std::string& hash);
