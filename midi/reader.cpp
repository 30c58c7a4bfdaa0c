#include "midi/reader.h"

#include "midi/playback_state.h"
#include "mpu/message_box.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

MidiHeader midiHeader{};
TrackSlot trackTable[MAX_TRACKS]{};

namespace {

constexpr int32_t HEADER_WORDS_LENGTH = 6;
// The length field and the three words that follow the "MThd" tag.
constexpr size_t HEADER_FIELDS_BYTES = 4 + HEADER_WORDS_LENGTH;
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

namespace {

void write_to_stdout(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

std::atomic<DecodeErrorHook> decode_error_hook{write_to_stdout};

}  // namespace

void ReportDecodeError(const char* text) {
    decode_error_hook.load()(text);
}

DecodeErrorHook SetDecodeErrorHook(DecodeErrorHook hook) {
    return decode_error_hook.exchange(hook != nullptr ? hook : write_to_stdout);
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
    BYTE fields[HEADER_FIELDS_BYTES];
    // A header that ends before its three words is no header: bytes made up at the end of
    // the file would read as 65535 tracks and a division of 0xFFFF.
    if (!MatchChunkTag("MThd") ||
        (midiFile ? std::fread(fields, 1, sizeof fields, midiFile) : 0) != sizeof fields) {
        header.trackCount = -1;
        return header;
    }
    auto word = [&](size_t at) { return fields[at] * 256 + fields[at + 1]; };
    int32_t length = int32_t(uint32_t(word(0)) << 16 | uint32_t(word(2)));
    header.format = word(4);
    header.trackCount = word(6);
    header.division = word(8);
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
    return RewindMidiFile() ? 1 : 0;
}

bool RewindMidiFile() {
    errno = 0;
    if (midiFile && std::fseek(midiFile, 0, SEEK_SET) == 0) {
        std::clearerr(midiFile);
        return true;
    }
    std::string text = "Cannot read the file again from its start";
    if (errno != 0) text += std::string(": ") + std::strerror(errno);
    MessageBoxWarn("Error", text.c_str());
    return false;
}

FILE* midi::rewindable_file(FILE* file, std::string& error) {
    if (std::fseek(file, 0, SEEK_CUR) == 0) return file;
    // A pipe or terminal: its bytes are kept in a memory stream that frees them at fclose.
    std::string content;
    char block[1 << 16];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        if (content.size() + got > MAX_UNSEEKABLE_BYTES) {
            error = "more than " + std::to_string(MAX_UNSEEKABLE_BYTES >> 20) +
                    " MiB from a pipe; save it to a file and play that";
            std::fclose(file);
            return nullptr;
        }
        content.append(block, got);
    }
    const bool failed = std::ferror(file) != 0;
    const int read_errno = errno;
    std::fclose(file);
    if (failed) {
        error = std::string("cannot read: ") + std::strerror(read_errno);
        return nullptr;
    }
    // fmemopen refuses a size of 0; an empty input reads as an empty file all the same.
    FILE* memory = fmemopen(nullptr, content.size() + 1, "w+b");
    if (memory == nullptr || std::fwrite(content.data(), 1, content.size(), memory) != content.size() ||
        std::fseek(memory, 0, SEEK_SET) != 0) {
        error = std::string("cannot keep the input in memory: ") + std::strerror(errno);
        if (memory) std::fclose(memory);
        return nullptr;
    }
    return memory;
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
