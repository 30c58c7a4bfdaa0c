#pragma once
// The reset a song starts with (at Play, and before a start from any other place): besides
// Reset All Controllers and All Notes Off on every channel, which every start sends, a
// General MIDI, GS or XG system exclusive reset ahead of them, so that a synth left in
// another mode by the last file starts this one as its maker expects. None by default.

#include "platform/os/os.h"

#include <cstddef>

enum class SongResetKind { none, gm, gs, xg };

// From any thread; the next start sends it.
void SetSongResetKind(SongResetKind kind);
SongResetKind GetSongResetKind();

// The system exclusive message of the kind chosen (0xF0 ... 0xF7), static; null with
// *length 0 for none.
const BYTE* SongResetSysEx(size_t* length);
