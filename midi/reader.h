#pragma once
// Reading a Standard MIDI File from midiFile: the header check at Open, the header and the
// track chunks at every Play, and the two primitives the decoder and merger share.

#include "platform/os/os.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct MidiHeader {
    int32_t format;
    int32_t trackCount;  // -1 when the "MThd" tag is missing
    int32_t division;    // the 16-bit word as read; SMPTE divisions keep their top bit
};

// One loaded track chunk. A slot's buffer lives from one Play to the next.
struct TrackSlot {
    BYTE* buffer;
    BYTE* readPos;
    int32_t length;       // bytes in buffer (the chunk length, or what the file held of it)
    int32_t bytesLeft;    // length minus the bytes consumed; the track is used up at <= 0
    int32_t ticksToNext;  // ticks from the event merged last to this track's next; -1 ended
};

constexpr int MAX_TRACKS = 16;

extern MidiHeader midiHeader;
extern TrackSlot trackTable[MAX_TRACKS];

enum LoadResult { LOAD_LOADED, LOAD_STOPPED, LOAD_BAD_TRACK_HEADER };

// The largest value of a variable-length quantity: longer ones saturate here.
constexpr int32_t VARLEN_MAX = 0x0FFFFFFF;

// Writes text and a line feed to standard output; nothing else happens.
void ReportDecodeError(const char* text);
// A program that prints the lines its own way installs a hook (null restores the default);
// returns the previous one. The hook is called on the thread that reads.
using DecodeErrorHook = void (*)(const char* text);
DecodeErrorHook SetDecodeErrorHook(DecodeErrorHook hook);

// Byte readers on midiFile. A byte missing at end of file writes "premature EOF" and reads
// as -1 (0xFF in the big-endian words).
int ReadFileByte();
int ReadBE16();
int32_t ReadBE32();
// Silent at end of file; true only when all four bytes were there and match.
bool MatchChunkTag(const char* tag);
// The header of a Standard MIDI File, or of the one inside a RIFF "RMID" file (whose other
// chunks are skipped; the track chunks are then read from its "data" chunk only).
MidiHeader ReadHeader();
// The chunk length of the next "MTrk" chunk, chunks of other types skipped; 0 when the data
// ends first or what stands there is no chunk.
int32_t ReadTrackHeader();

// Checks the header of file (which becomes midiFile), says why in a box when it refuses it,
// and rewinds it when it accepts it. 1 accepted, 0 refused. A header cut off before its
// three words is refused like a missing one, and so is a division that gives no time.
int CheckMidiFile(FILE* file);
// Rewinds midiFile to offset 0; a failure is said in a box and returns false.
bool RewindMidiFile();

// Loads count track chunks from the current position of midiFile into trackTable, after
// releasing what the table held. A chunk that the file ends inside keeps the bytes read; a
// wrong tag, a length of 0 or a length that cannot be held is a bad track header.
LoadResult LoadTracks(int count);

// Reads one variable-length quantity at slot.readPos, advancing it; returns the bytes
// consumed (0 at the end of the data). Never reads past the buffer; bytesLeft is the
// caller's to lower.
int ReadVarLen(TrackSlot& slot, int32_t& value);

namespace midi {
// Releases every track buffer and clears the table.
void release_tracks();

// The most that is kept in memory of an input that cannot be rewound.
constexpr size_t MAX_UNSEEKABLE_BYTES = size_t{64} << 20;
// file itself when it can be rewound; otherwise (a pipe) a memory stream with all of its
// bytes, and file is closed. Null with a one-line reason when reading fails or the input
// is larger than MAX_UNSEEKABLE_BYTES (file is closed then too).
FILE* rewindable_file(FILE* file, std::string& error);
}  // namespace midi
