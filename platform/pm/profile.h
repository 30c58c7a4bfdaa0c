#pragma once
// The profile service: a program's settings in a file of its own, by application name and
// key, binary values and strings as given. A write returns at once; the file on disk follows
// within milliseconds, whole and atomically, and whatever is still pending is written when
// the profile is closed or the process exits normally. Any thread may call.

#include "platform/pm/pm.h"

using HINI = LHANDLE;

// Opens the profile kept in the named file, which the first write creates. Links at the path
// are followed. A path that names anything but a regular file, or a file that cannot be read,
// gives NULLHANDLE and one line on standard error. hab is not used.
HINI PrfOpenProfile(HAB hab, PSZ fileName);
// Writes what is pending, then the handle is invalid.
BOOL PrfCloseProfile(HINI hini);

// TRUE when the value was copied into buffer. *bufferLength gives the size expected: a value
// of any other size reads as missing and leaves the buffer as it was, as does a missing key or
// a missing, unreadable or garbled file.
BOOL PrfQueryProfileData(HINI hini, PSZ app, PSZ key, void* buffer, ULONG* bufferLength);
// Stores length bytes; null data removes the key. TRUE when the value is stored for this run
// (its way to the disk is reported on standard error, once, should it fail).
BOOL PrfWriteProfileData(HINI hini, PSZ app, PSZ key, const void* data, ULONG length);

// Copies the stored string with its NUL into buffer (bufferMax bytes), or defaultText when the
// key is missing or its string does not fit; defaultText may be buffer itself. A string is
// never cut: a path cut short would name another directory. Returns the bytes copied with the
// NUL, 0 when there was nothing to copy (then the buffer holds an empty string).
ULONG PrfQueryProfileString(HINI hini, PSZ app, PSZ key, PSZ defaultText, void* buffer,
                            ULONG bufferMax);
// Stores text with its NUL; null text removes the key.
BOOL PrfWriteProfileString(HINI hini, PSZ app, PSZ key, PSZ text);
