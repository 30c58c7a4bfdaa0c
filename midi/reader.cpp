#include "midi/reader.h"

#include "midi/playback_state.h"
#include "mpu/message_box.h"

#include <cstdlib>
#include <cstring>

MidiHeader midiHeader{};
TrackSlot trackTable[MAX_TRACKS]{};

namespace {

constexpr int32_t HEADER_WORDS_LENGTH = 6;
// Track chunks up to this size are read in one call into one block. Longer ones are read in
// doubling blocks, so a length field far beyond the file's end costs no more memory than
// the file holds.
constexpr size_t TRACK_READ_BLOCK = size_t{1} << 20;

int read_plain_byte() {
    return midiFile ? std::fgetc(midiFile) : EOF;
}

void skip_plain(int32_t count) {
    BYTE scratch[256];
    while (count > 0 && midiFile) {
        size_t want = count < int32_t{sizeof scratch} ? size_t(count) : sizeof scratch;
        size_t got = std::fread(scratch, 1, want, midiFile);
        count -= int32_t(got);
        if (got < want) break;
    }
}

// Reads up to length bytes into a new block; false when a block cannot be allocated.
bool read_track_data(TrackSlot& slot, size_t length) {
    size_t capacity = length < TRACK_READ_BLOCK ? length : TRACK_READ_BLOCK;
    auto* block = static_cast<BYTE*>(std::malloc(capacity));
    if (!block) return false;
    size_t filled = midiFile ? std::fread(block, 1, capacity, midiFile) : 0;
    while (filled == capacity && capacity < length) {
        size_t grown = capacity * 2 < length ? capacity * 2 : length;
        auto* bigger = static_cast<BYTE*>(std::realloc(block, grown));
        if (!bigger) {
            std::free(block);
            return false;
        }
        block = bigger;
        filled += std::fread(block + capacity, 1, grown - capacity, midiFile);
        capacity = grown;
    }
    slot.buffer = block;
    slot.readPos = block;
    slot.length = int32_t(filled);
    slot.bytesLeft = int32_t(filled);
    return true;
}

}  // namespace

void ReportDecodeError(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int ReadFileByte() {
    int byte = read_plain_byte();
    if (byte == EOF) {
        ReportDecodeError("premature EOF");
        return -1;
    }
    return byte;
}

int ReadBE16() {
    int b0 = ReadFileByte() & 0xFF;
    int b1 = ReadFileByte() & 0xFF;
    return b0 * 256 + b1;
}

int32_t ReadBE32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value * 256 + uint32_t(ReadFileByte() & 0xFF);
    return int32_t(value);
}

bool MatchChunkTag(const char* tag) {
    char read[4];
    size_t got = midiFile ? std::fread(read, 1, sizeof read, midiFile) : 0;
    return got == sizeof read && std::memcmp(read, tag, sizeof read) == 0;
}

MidiHeader ReadHeader() {
    MidiHeader header{};
    if (!MatchChunkTag("MThd")) {
        header.trackCount = -1;
        return header;
    }
    int32_t length = ReadBE32();
    header.format = ReadBE16();
    header.trackCount = ReadBE16();
    header.division = ReadBE16();
    if (length > HEADER_WORDS_LENGTH) skip_plain(length - HEADER_WORDS_LENGTH);
    return header;
}

int32_t ReadTrackHeader() {
    if (!MatchChunkTag("MTrk")) return 0;
    return ReadBE32();
}

int CheckMidiFile(FILE* file) {
    midiFile = file;
    MidiHeader header = ReadHeader();
    if (header.trackCount == -1) {
        MessageBoxWarn("Error", "Bad File format - missing or invalid header");
        return 0;
    }
    if (header.trackCount == 0) {
        MessageBoxWarn("Error", "Strange File format - no tracks!");
        return 0;
    }
    std::rewind(file);
    return 1;
}

void midi::release_tracks() {
    for (TrackSlot& slot : trackTable) {
        std::free(slot.buffer);
        slot = TrackSlot{};
    }
}

LoadResult LoadTracks(int count) {
    midi::release_tracks();
    for (int i = 0; i < count && i < MAX_TRACKS; ++i) {
        TrackSlot& slot = trackTable[i];
        int32_t length = ReadTrackHeader();
        slot.length = length;
        slot.bytesLeft = length;
        // A length from 0x80000000 up cannot be held in the slot: refused like a bad header.
        if (length <= 0) return LOAD_BAD_TRACK_HEADER;
        if (!read_track_data(slot, size_t(length))) {
            slot.length = 0;
            slot.bytesLeft = 0;
            return LOAD_BAD_TRACK_HEADER;
        }
        int32_t first_delta = 0;
        slot.bytesLeft -= ReadVarLen(slot, first_delta);
        slot.ticksToNext = first_delta;
        if (playerActive.load() == 0) return LOAD_STOPPED;
    }
    return LOAD_LOADED;
}

int ReadVarLen(TrackSlot& slot, int32_t& value) {
    const BYTE* end = slot.buffer + slot.length;
    int count = 0;
    uint32_t result = 0;
    while (slot.readPos < end) {
        BYTE byte = *slot.readPos++;
        ++count;
        // Five and more bytes are consumed as written but the value stops at the largest
        // the format allows, so a delta time never turns negative.
        result = result > (uint32_t(VARLEN_MAX) >> 7) ? uint32_t(VARLEN_MAX)
                                                        : result * 128 + (byte & 0x7F);
        if (result > uint32_t(VARLEN_MAX)) result = uint32_t(VARLEN_MAX);
        if ((byte & 0x80) == 0) break;
    }
    value = int32_t(result);
    return count;
}
