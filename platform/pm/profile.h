#pragma once
// The profile service: a program's settings in a file of its own, by application name and
// key, binary values and strings as given. A write returns at once; the file on disk follows
// within milliseconds, whole and atomically, and whatever is still pending is written when
// the profile is closed or the process exits normally. Any thread may call.

#include "platform/pm/pm.h"

using HINI = LHANDLE;

// Opens the profile kept in the named file, which the first write creates; an empty file is
// an empty profile. Links at the path are followed. A path that names anything but a regular
// file, a file that cannot be read, or one that is no profile (binary data, or text without
// a single section or setting) is never written: the handle keeps what is written to it for
// this run, and the problem is told (see PrfSetProblemHook). NULLHANDLE only for no name.
// hab is not used.
HINI PrfOpenProfile(HAB hab, PSZ fileName);
// Writes what is pending, then the handle is invalid.
BOOL PrfCloseProfile(HINI hini);

// TRUE when the value was copied into buffer. *bufferLength gives the size expected: a value
// of any other size reads as missing and leaves the buffer as it was, as does a missing key or
// a missing, unreadable or garbled file.
BOOL PrfQueryProfileData(HINI hini, PSZ app, PSZ key, void* buffer, ULONG* bufferLength);
// Stores length bytes; null data removes the key. TRUE when the value is stored for this run
// (its way to the disk is told, once, should it fail).
BOOL PrfWriteProfileData(HINI hini, PSZ app, PSZ key, const void* data, ULONG length);

// Copies the stored string with its NUL into buffer (bufferMax bytes), or defaultText when the
// key is missing or its string does not fit; defaultText may be buffer itself. A string is
// never cut: a path cut short would name another directory. Returns the bytes copied with the
// NUL, 0 when there was nothing to copy (then the buffer holds an empty string).
ULONG PrfQueryProfileString(HINI hini, PSZ app, PSZ key, PSZ defaultText, void* buffer,
                            ULONG bufferMax);
// Stores text with its NUL; null text removes the key.
BOOL PrfWriteProfileString(HINI hini, PSZ app, PSZ key, PSZ text);

// A problem with a profile's file (it cannot be used, or a write to it failed) is told once in
// a process for each file: a line on standard error, and the text to the hook, on the thread
// that met it (a failed write's is the profile's own writer thread). Problems met while no
// hook was set are given to the next hook when it is set, on the caller's thread.
using PrfProblemHook = void (*)(const char* text);
void PrfSetProblemHook(PrfProblemHook hook);
