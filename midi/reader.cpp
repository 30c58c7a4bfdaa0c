#include "midi/reader.h"

#include "midi/playback_state.h"
#include "midi/song_clock.h"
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

// False when the file ends first.
bool skip_plain(uint64_t count) {
    BYTE scratch[256];
    while (count > 0 && midiFile) {
        size_t want = count < sizeof scratch ? size_t(count) : sizeof scratch;
        size_t got = std::fread(scratch, 1, want, midiFile);
        count -= got;
        if (got < want) return false;
    }
    return midiFile != nullptr;
}

// A chunk type is four printable ASCII characters; anything else where a chunk should
// begin is no chunk at all.
bool is_chunk_type(const char* tag) {
    for (int i = 0; i < 4; ++i)
        if (tag[i] < 0x20 || tag[i] > 0x7E) return false;
    return true;
}

uint32_t little_endian_32(const BYTE* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Where the SMF of an RMID file ends (its "data" chunk), as a file offset; -1 for a plain
// SMF, which ends with the file.
long smfEnd = -1;

// A RIFF "RMID" file carries the Standard MIDI File as its "data" chunk; the chunks beside
// it (INFO lists, DLS banks) are skipped. True with midiFile at the start of the data
// chunk's content and smfEnd at its end; midiFile is positioned after "RIFF".
bool enter_rmid_data() {
    BYTE head[8];
    if (std::fread(head, 1, sizeof head, midiFile) != sizeof head || std::memcmp(head + 4, "RMID", 4) != 0)
        return false;
    // The form's bytes after its type; a size beyond the file only reads to its end.
    uint64_t left = little_endian_32(head) < 4 ? 0 : little_endian_32(head) - 4;
    while (left >= 8) {
        BYTE chunk[8];
        if (std::fread(chunk, 1, sizeof chunk, midiFile) != sizeof chunk) return false;
        left -= 8;
        uint64_t size = little_endian_32(chunk + 4);
        if (size > left) size = left;
        if (std::memcmp(chunk, "data", 4) == 0) {
            long at = std::ftell(midiFile);
            smfEnd = at < 0 ? -1 : at + long(size);
            return true;
        }
        // Chunks are padded to an even length.
        uint64_t skip = size + (size & 1) > left ? left : size + (size & 1);
        if (!skip_plain(skip)) return false;
        left -= skip;
    }
    return false;
}

// The bytes of the SMF left after the current position, at most limit.
size_t smf_bytes_left(size_t limit) {
    if (smfEnd < 0) return limit;
    long at = std::ftell(midiFile);
    if (at < 0 || at >= smfEnd) return 0;
    return size_t(smfEnd - at) < limit ? size_t(smfEnd - at) : limit;
}

// Reads up to length bytes into a new block; false when a block cannot be allocated.
bool read_track_data(TrackSlot& slot, size_t length) {
    // An RMID file's SMF ends with its chunk: what follows is not track data.
    if (midiFile) length = smf_bytes_left(length);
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
    header.trackCount = -1;
    smfEnd = -1;
    char tag[4];
    if (!midiFile || std::fread(tag, 1, sizeof tag, midiFile) != sizeof tag) return header;
    if (std::memcmp(tag, "RIFF", 4) == 0) {
        if (!enter_rmid_data() || !MatchChunkTag("MThd")) return header;
    } else if (std::memcmp(tag, "MThd", 4) != 0) {
        return header;
    }
    // A header that ends before its three words is no header: bytes made up at the end of
    // the file would read as 65535 tracks and a division of 0xFFFF.
    BYTE fields[HEADER_FIELDS_BYTES];
    if (smf_bytes_left(sizeof fields) != sizeof fields ||
        std::fread(fields, 1, sizeof fields, midiFile) != sizeof fields)
        return header;
    auto word = [&](size_t at) { return fields[at] * 256 + fields[at + 1]; };
    int32_t length = int32_t(uint32_t(word(0)) << 16 | uint32_t(word(2)));
    header.format = word(4);
    header.trackCount = word(6);
    header.division = word(8);
    if (length > HEADER_WORDS_LENGTH) skip_plain(uint64_t(length - HEADER_WORDS_LENGTH));
    return header;
}

int32_t ReadTrackHeader() {
    // Chunks of other types are skipped, as the file format asks of every reader.
    for (;;) {
        // The tag and the length; within an RMID file's data chunk both, or no chunk.
        constexpr size_t CHUNK_HEADER_BYTES = 8;
        char tag[4];
        if (!midiFile || smf_bytes_left(CHUNK_HEADER_BYTES) != CHUNK_HEADER_BYTES ||
            std::fread(tag, 1, sizeof tag, midiFile) != sizeof tag)
            return 0;
        if (std::memcmp(tag, "MTrk", 4) == 0) return ReadBE32();
        BYTE length[4];
        if (!is_chunk_type(tag) || std::fread(length, 1, sizeof length, midiFile) != sizeof length)
            return 0;
        uint32_t skip = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 |
                        uint32_t(length[2]) << 8 | length[3];
        if (!skip_plain(skip)) return 0;
    }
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
    if (midi::plan_division(header.division).unusable) {
        char text[64];
        std::snprintf(text, sizeof text, "Bad File format - unusable division 0x%04x",
                      unsigned(header.division));
        MessageBoxWarn("Error", text);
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
