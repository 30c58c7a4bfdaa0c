/*
 * Checks how a MIDI player reads its input, on data built byte by byte: variable-length numbers,
 * the acceptance check, the buffering of pipes, the header words and the loading of tracks. Small
 * builders assemble MIDI and RIFF chunks, tables pair each input with its expected outcome, and a
 * loop runs the rows and names the one that fails. The stream and the tracks live in globals,
 * midiFile and trackTable, so tests set and clear them around the calls. Track loading goes
 * through a fixture that opens the file, reads the header and then loads, in that order.
 */
#include "midi/reader.h"

#include "midi_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

using namespace miditest;

namespace {

// A chunk of a RIFF file: tag, little-endian length, data, a pad byte after an odd length.
bytes riff_chunk(const char* tag, const bytes& data, int64_t length = -1) {
    bytes out(tag, tag + 4);
    // A negative length means the true size of data. Any other value is written as given, so a
    // chunk can claim more or less than it holds.
    uint32_t size = uint32_t(length < 0 ? data.size() : uint64_t(length));
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(size >> shift));
    out.insert(out.end(), data.begin(), data.end());
    // The pad follows the bytes really present and is not counted in the length field: 15 bytes of
    // data give a length of 15 and 16 bytes in the file.
    if (data.size() % 2) out.push_back(0);
    return out;
}

// A RIFF "RMID" file holding these chunks, with the form's own length.
bytes rmid_file(std::initializer_list<bytes> chunks) {
    // The form's length covers the four bytes RMID and the chunks with their headers and pad
    // bytes, but not the eight bytes of the RIFF header itself.
    return riff_chunk("RIFF", concat({{'R', 'M', 'I', 'D'}, concat(chunks)}));
}

// content without its last dropped bytes.
bytes cut_off(bytes content, size_t dropped) {
    // dropped must not exceed the size of content, because the unsigned subtraction would wrap
    // round to a huge size.
    content.resize(content.size() - dropped);
    return content;
}

// A chunk of a type that no reader of this program knows.
bytes unknown_chunk(const char* tag, const bytes& data) {
    bytes out(tag, tag + 4);
    // Unlike in riff_chunk, the length is big-endian and an odd length gets no pad byte, as in a
    // MIDI file: the next chunk starts right after the data.
    append_be32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// consumed counts the bytes read, which may be fewer than data holds; value is the number decoded
// from them.
struct varlen_case {
    const char* name;
    bytes data;
    int consumed;
    int32_t value;
};

// Each byte adds seven bits, and a set top bit announces another byte: 81 80 80 00 is 1 shifted
// left by 21, or 2097152. With a fifth byte the same number would be 268435456, one above the
// limit 0x0FFFFFFF, so the value stays at the limit while the remaining bytes are still consumed.
// Data that ends early yields what was gathered: 81 81 gives 128 + 1 = 129.
TEST(ReadVarLen, ConsumesAndSaturates) {
    const varlen_case cases[] = {
        {"one byte 0x7F", {0x7F}, 1, 127},
        {"zero", {0x00}, 1, 0},
        {"two bytes 0xFF 0x7F", {0xFF, 0x7F}, 2, 16383},
        {"four bytes 0x81 0x80 0x80 0x00", {0x81, 0x80, 0x80, 0x00}, 4, 2097152},
        {"largest four bytes", {0xFF, 0xFF, 0xFF, 0x7F}, 4, 0x0FFFFFFF},
        {"five bytes saturate", {0x81, 0x80, 0x80, 0x80, 0x00}, 5, 0x0FFFFFFF},
        {"seven bytes consumed, saturated", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 7,
         0x0FFFFFFF},
        {"stops before the next byte", {0x81, 0x00, 0x55}, 2, 128},
        {"cut off by the end of the data", {0x81, 0x81}, 2, 129},
        {"nothing left", {}, 0, 0},
    };
    for (const varlen_case& row : cases) {
        bytes data = row.data;
        // The read position starts at the beginning of the buffer, and both length fields hold the
        // full size.
        TrackSlot slot{data.data(), data.data(), int32_t(data.size()), int32_t(data.size()), 0};
        // No row expects -5, so a call that leaves value unwritten fails, even in the row without
        // data, where 0 must be stored.
        int32_t value = -5;
        int consumed = ReadVarLen(slot, value);
        EXPECT_EQ(consumed, row.consumed) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
        EXPECT_EQ(slot.readPos - data.data(), row.consumed) << row.name;
        // ReadVarLen moves readPos but leaves bytesLeft alone; the code that calls it has to
        // subtract the returned count.
        EXPECT_EQ(slot.bytesLeft, int32_t(data.size())) << row.name << ": bytesLeft is the caller's";
    }
}

// One file for CheckMidiFile: accepted is its return value, boxes the message boxes it must raise
// in order, output the lines on stdout. Output is empty in every row, so refusals are reported
// through boxes alone.
struct check_case {
    const char* name;
    bytes content;
    int accepted;
    std::vector<recorded_box> boxes;
    std::vector<std::string> output;
};

TEST(CheckMidiFile, AcceptsRefusesAndReports) {
    const std::string bad = "Bad File format - missing or invalid header";
    const std::string none = "Strange File format - no tracks!";
    // A division with its top bit set is SMPTE time: the high byte is a negative frame rate and
    // the low byte the ticks per frame. 0xE600 means 26 frames, which is no known rate; 0xE700
    // means 25 frames of 0 ticks. In the RMID with the cut header, the bytes after the data chunk
    // are DISP: a reader that ran past the chunk's end would take DI for the track count and SP
    // for the division, and accept the file.
    const check_case cases[] = {
        {"empty file", {}, 0, {{"Error", bad}}, {}},
        {"wrong tag", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, 0, {{"Error", bad}}, {}},
        {"tag cut short", {'M', 'T', 'h'}, 0, {{"Error", bad}}, {}},
        {"no tracks", header_chunk(1, 0, 96), 0, {{"Error", none}}, {}},
        {"tag only", {'M', 'T', 'h', 'd'}, 0, {{"Error", bad}}, {}},
        {"tag and length only", {'M', 'T', 'h', 'd', 0, 0, 0, 6}, 0, {{"Error", bad}}, {}},
        {"division cut in half", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x01}, 0,
         {{"Error", bad}}, {}},
        {"one track, format unchecked", header_chunk(7, 1, 96), 1, {}, {}},
        {"header length beyond the file", header_chunk(1, 2, 96, 1000), 1, {}, {}},
        {"division 0", header_chunk(1, 1, 0), 0,
         {{"Error", "Bad File format - unusable division 0x0000"}}, {}},
        {"SMPTE division of an unknown frame rate", header_chunk(1, 1, 0xE600), 0,
         {{"Error", "Bad File format - unusable division 0xe600"}}, {}},
        {"SMPTE division of 0 ticks a frame", header_chunk(1, 1, 0xE700), 0,
         {{"Error", "Bad File format - unusable division 0xe700"}}, {}},
        {"unknown chunk before the tracks",
         concat({header_chunk(1, 1, 96), unknown_chunk("XFIH", {1, 2, 3}), track_chunk({0x00, 0xFF, 0x2F, 0x00})}),
         1, {}, {}},
        {"RMID", rmid_file({riff_chunk("data", header_chunk(0, 1, 96))}), 1, {}, {}},
        {"RMID with an INFO list before its data",
         rmid_file({riff_chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'A', 'b', 0}),
                    riff_chunk("data", header_chunk(0, 1, 96))}),
         1, {}, {}},
        {"RMID whose header is cut off by its chunk",
         rmid_file({riff_chunk("data", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0}),
                    riff_chunk("DISP", {0, 1, 0, 96, 0, 0})}),
         0, {{"Error", bad}}, {}},
        {"RMID without a data chunk", rmid_file({riff_chunk("LIST", {'I', 'N', 'F', 'O'})}), 0,
         {{"Error", bad}}, {}},
        {"RMID with an empty data chunk", rmid_file({riff_chunk("data", {})}), 0, {{"Error", bad}}, {}},
        {"RMID whose file ends inside a chunk before the data",
         cut_off(rmid_file({riff_chunk("LIST", bytes(40, 'x')), riff_chunk("data", header_chunk(0, 1, 96))}),
                 36),
         0, {{"Error", bad}}, {}},
        {"RIFF of another form", riff_chunk("RIFF", concat({{'W', 'A', 'V', 'E'}, riff_chunk("data", header_chunk(0, 1, 96))})),
         0, {{"Error", bad}}, {}},
        {"RIFF cut off before its form", {'R', 'I', 'F', 'F', 4, 0, 0}, 0, {{"Error", bad}}, {}},
    };
    for (const check_case& row : cases) {
        box_recorder recorder;
        FILE* file = open_bytes(row.content);
        ASSERT_NE(file, nullptr);
        // Neither 0 nor 1, so the row fails if the check does not run.
        int accepted = -1;
        auto output = stdout_lines([&] { accepted = CheckMidiFile(file); });
        EXPECT_EQ(accepted, row.accepted) << row.name;
        EXPECT_EQ(output, row.output) << row.name;
        EXPECT_EQ(recorder.boxes().size(), row.boxes.size()) << row.name;
        // A differing count does not end the test, so the loop stops at the shorter of the two
        // lists.
        for (size_t i = 0; i < row.boxes.size() && i < recorder.boxes().size(); ++i) {
            EXPECT_EQ(recorder.boxes()[i].caption, row.boxes[i].caption) << row.name;
            EXPECT_EQ(recorder.boxes()[i].text, row.boxes[i].text) << row.name;
        }
        // The position matters just for an accepted file, which is read again from its start. For
        // an RMID file too that is byte 0, not the MThd inside its data chunk.
        if (accepted == 1) {
            EXPECT_EQ(std::ftell(file), 0) << row.name << ": rewound";
        }
        std::fclose(file);
        // If the check left the closed stream in the global, the fixture's load() would close it a
        // second time.
        midiFile = nullptr;
    }
}

// A null stream must be handled like a file of no bytes: one box with the usual header error,
// nothing on stdout, and no crash.
TEST(CheckMidiFile, FileThatFailedToOpenReadsAsEmpty) {
    box_recorder recorder;
    auto output = stdout_lines([] { EXPECT_EQ(CheckMidiFile(nullptr), 0); });
    EXPECT_TRUE(output.empty());
    ASSERT_EQ(recorder.boxes().size(), 1u);
    EXPECT_EQ(recorder.boxes()[0].text, "Bad File format - missing or invalid header");
}

// A pipe's read end as a stream, with content written into it by a thread of its own.
struct pipe_input {
    FILE* file = nullptr;
    std::thread writer;
    explicit pipe_input(bytes content) {
        int ends[2];
        // On failure file stays null and no thread is started; the tests assert on file before
        // they use it.
        if (pipe(ends) != 0) return;
        file = fdopen(ends[0], "rb");
        // The descriptor and the content are moved or copied into the thread, so it does not
        // depend on the constructor's arguments staying alive.
        writer = std::thread([fd = ends[1], content = std::move(content)] {
            size_t done = 0;
            while (done < content.size()) {
                ssize_t wrote = write(fd, content.data() + done, content.size() - done);
                // write may take a part of the data, hence the loop. An error ends it, such as a
                // read end that was closed while SIGPIPE is ignored.
                if (wrote <= 0) break;
                done += size_t(wrote);
            }
            // The reader sees the end of the data once this end is closed; without it a read to
            // the end would wait forever.
            close(fd);
        });
    }
    ~pipe_input() {
        // Destroying a thread that is still joinable would terminate the program. The read end has
        // to be drained or closed by now if the content is larger than the pipe holds, or the join
        // waits for a blocked writer.
        if (writer.joinable()) writer.join();
    }
};

// The content is a well-formed file of one track, so the refusal can come from the failed seek
// alone. CheckMidiFile does not buffer a pipe itself; midi::rewindable_file does that.
TEST(CheckMidiFile, RefusesAFileThatCannotBeRewound) {
    box_recorder recorder;
    pipe_input input(concat({header_chunk(0, 1, 96), track_chunk({0x00, 0xFF, 0x2F, 0x00})}));
    ASSERT_NE(input.file, nullptr);
    EXPECT_EQ(CheckMidiFile(input.file), 0);
    ASSERT_EQ(recorder.boxes().size(), 1u);
    EXPECT_EQ(recorder.boxes()[0].caption, "Error");
    EXPECT_EQ(recorder.boxes()[0].text, "Cannot read the file again from its start: Illegal seek");
    std::fclose(input.file);
    midiFile = nullptr;
}

// The song is 14 + 8 + 100000 bytes, more than a pipe holds by default on Linux, so it has to be
// collected over several reads. An empty pipe must also give a usable stream and not an error.
TEST(RewindableFile, KeepsAPipeInMemoryAndLetsAFileBe) {
    const bytes song = concat({header_chunk(1, 1, 480), track_chunk(bytes(100000, 0x00))});
    for (const bytes& content : {song, bytes{}}) {
        pipe_input input(content);
        ASSERT_NE(input.file, nullptr);
        std::string error;
        FILE* file = midi::rewindable_file(input.file, error);
        ASSERT_NE(file, nullptr) << error;
        for (int pass = 0; pass < 2; ++pass) {
            // Ten bytes more than expected are asked for, so surplus data shows up in the count.
            bytes read(content.size() + 10);
            EXPECT_EQ(std::fread(read.data(), 1, read.size(), file), content.size()) << pass;
            read.resize(content.size());
            EXPECT_EQ(read, content) << pass;
            // Going back to the start also clears the end-of-file state, and the second pass
            // proves that the data can be read again.
            ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
        }
        // The returned stream is closed in place of input.file, which is not touched again after
        // it was handed over.
        std::fclose(file);
    }

    FILE* plain = open_bytes(song);
    std::string error;
    // A seekable file comes back as the same pointer, so it is closed once.
    EXPECT_EQ(midi::rewindable_file(plain, error), plain);
    std::fclose(plain);
}

TEST(RewindableFile, RefusesMoreThanTheBound) {
    // The writer may still be writing when the reader gives up.
    std::signal(SIGPIPE, SIG_IGN);
    // One byte over the bound is the smallest content that must be refused.
    pipe_input input(bytes(midi::MAX_UNSEEKABLE_BYTES + 1, 0x4D));
    ASSERT_NE(input.file, nullptr);
    std::string error;
    EXPECT_EQ(midi::rewindable_file(input.file, error), nullptr);
    EXPECT_EQ(error, "more than 64 MiB from a pipe; save it to a file and play that");
}

// eof_lines is the number of "premature EOF" lines expected on stdout. It is 0 in every row, so a
// short header is reported by the returned values and not by a message.
struct header_case {
    const char* name;
    bytes content;
    MidiHeader header;
    size_t eof_lines;
};

// Division 0xE728 must read as 59176; taken as a signed word it would be -6360. If the tag is
// wrong or one of the three words is incomplete, the result is format 0, track count -1 and
// division 0, even where the first words could be read. A header length beyond the file does no
// harm once the three words are there.
TEST(ReadHeader, ReadsWordsAsUnsigned) {
    const header_case cases[] = {
        {"ordinary", header_chunk(1, 3, 480), {1, 3, 480}, 0},
        {"division with the top bit", header_chunk(0, 1, 0xE728), {0, 1, 59176}, 0},
        {"tag and length only", {'M', 'T', 'h', 'd', 0, 0, 0, 6}, {0, -1, 0}, 0},
        {"missing tag", {'X', 'T', 'h', 'd'}, {0, -1, 0}, 0},
        {"division cut in half", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x01},
         {0, -1, 0}, 0},
        {"words complete, header length beyond the file", header_chunk(1, 2, 96, 9), {1, 2, 96}, 0},
    };
    for (const header_case& row : cases) {
        // ReadHeader takes no argument and reads from the global stream, which must therefore be
        // set first.
        midiFile = open_bytes(row.content);
        MidiHeader header{};
        auto output = stdout_lines([&] { header = ReadHeader(); });
        EXPECT_EQ(header.format, row.header.format) << row.name;
        EXPECT_EQ(header.trackCount, row.header.trackCount) << row.name;
        EXPECT_EQ(header.division, row.header.division) << row.name;
        EXPECT_EQ(output, repeat("premature EOF", row.eof_lines)) << row.name;
        std::fclose(midiFile);
        midiFile = nullptr;
    }
}

// State of a slot after loading, when the first delta time has already been read: the bytes 81 00
// FF give length 3, bytesLeft 1 and ticksToNext 128.
struct slot_expect {
    int32_t length, bytesLeft, ticksToNext;
    bytes data;
};

// count is passed to LoadTracks directly and not taken from the header in content. After a result
// other than LOAD_LOADED, slots beyond the listed ones are not checked.
struct load_case {
    const char* name;
    bytes content;  // the whole file
    int count;
    LoadResult result;
    std::vector<slot_expect> slots;  // the slots that must hold data, from slot 0
};

class LoadTracksTest : public testing::Test {
protected:
    // LoadTracks stops early with LOAD_STOPPED while this flag is 0, so it has to be set for a
    // full load.
    void SetUp() override { playerActive = 1; }
    void TearDown() override {
        midi::release_tracks();
        playerActive = 0;
        if (midiFile) std::fclose(midiFile);
        midiFile = nullptr;
    }
    // ReadHeader must run before LoadTracks, as it brings the stream past the header. Its result
    // is dropped; the rows state their track count themselves. A stream from an earlier load is
    // closed first, so one test can load several files.
    LoadResult load(const bytes& content, int count) {
        if (midiFile) std::fclose(midiFile);
        midiFile = open_bytes(content);
        ReadHeader();
        return LoadTracks(count);
    }
};

TEST_F(LoadTracksTest, LoadsBoundsAndRefuses) {
    const bytes note = {0x00, 0x90, 0x3C, 0x64};
    // The length 256 has 00 as its last byte, so a reader that used that byte alone would see an
    // empty chunk and refuse it.
    bytes long_track(256, 0x00);
    // A slot's length is what could be read, not what the chunk claims: 100 claimed with 4 present
    // gives 4. The claim 0x7FFFFFF0 is cut down likewise, but 0x80000000 does not fit an int32_t
    // and is refused. Foreign chunks are skipped by their length if their tag looks like one; 00
    // 90 3C 64 does not. The end of an RMID data chunk is binding: the RIFF chunk tagged MTrk
    // behind it must not be taken for the second track.
    const load_case cases[] = {
        {"two tracks", concat({header_chunk(1, 2, 96), track_chunk(note), track_chunk({0x81, 0x00, 0xFF})}),
         2, LOAD_LOADED, {{4, 3, 0, note}, {3, 1, 128, {0x81, 0x00, 0xFF}}}},
        {"track length 0x00000100", concat({header_chunk(0, 1, 96), track_chunk(long_track)}), 1,
         LOAD_LOADED, {{256, 255, 0, long_track}}},
        {"header length 10 skips four bytes",
         concat({header_chunk(1, 1, 96, 10), {1, 2, 3, 4}, track_chunk(note)}), 1, LOAD_LOADED,
         {{4, 3, 0, note}}},
        {"header length 2 skips nothing",
         concat({header_chunk(1, 1, 96, 2), track_chunk(note)}), 1, LOAD_LOADED,
         {{4, 3, 0, note}}},
        {"second chunk of length 0",
         concat({header_chunk(1, 2, 96), track_chunk(note), track_chunk({})}), 2,
         LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"second chunk with a wrong tag",
         concat({header_chunk(1, 2, 96), track_chunk(note), {'M', 'T', 'r', 'x', 0, 0, 0, 4},
                 note}),
         2, LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"no track chunk at all", header_chunk(1, 1, 96), 1, LOAD_BAD_TRACK_HEADER, {}},
        {"chunk that the file ends inside keeps what was read",
         concat({header_chunk(1, 1, 96), track_chunk(note, 100)}), 1, LOAD_LOADED,
         {{4, 3, 0, note}}},
        {"length far beyond the file", concat({header_chunk(1, 1, 96), track_chunk(note, 0x7FFFFFF0)}),
         1, LOAD_LOADED, {{4, 3, 0, note}}},
        {"length that cannot be held", concat({header_chunk(1, 1, 96), track_chunk(note, 0x80000000)}),
         1, LOAD_BAD_TRACK_HEADER, {}},
        {"first delta cut off by the end", concat({header_chunk(1, 1, 96), track_chunk({0x83})}), 1,
         LOAD_LOADED, {{1, 0, 3, {0x83}}}},
        {"chunk header present, data missing",
         concat({header_chunk(1, 1, 96), {'M', 'T', 'r', 'k', 0, 0, 0, 9}}), 1, LOAD_LOADED,
         {{0, 0, 0, {}}}},
        {"unknown chunk before the tracks",
         concat({header_chunk(1, 2, 96), unknown_chunk("XFIH", {0, 1, 2, 3, 4}), track_chunk(note),
                 track_chunk(note)}),
         2, LOAD_LOADED, {{4, 3, 0, note}, {4, 3, 0, note}}},
        {"unknown chunks between the tracks",
         concat({header_chunk(1, 2, 96), track_chunk(note), unknown_chunk("Junk", bytes(27, 'j')),
                 unknown_chunk("XFKM", {}), track_chunk({0x81, 0x00, 0xFF})}),
         2, LOAD_LOADED, {{4, 3, 0, note}, {3, 1, 128, {0x81, 0x00, 0xFF}}}},
        {"unknown chunk after the tracks",
         concat({header_chunk(1, 1, 96), track_chunk(note), unknown_chunk("Junk", {1, 2})}), 1,
         LOAD_LOADED, {{4, 3, 0, note}}},
        {"unknown chunk where the last track belongs",
         concat({header_chunk(1, 2, 96), track_chunk(note), unknown_chunk("Junk", {1, 2})}), 2,
         LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"unknown chunk longer than the file",
         concat({header_chunk(1, 1, 96), unknown_chunk("Junk", {1, 2}), {}}), 1,
         LOAD_BAD_TRACK_HEADER, {}},
        {"bytes that name no chunk type",
         concat({header_chunk(1, 2, 96), track_chunk(note), {0x00, 0x90, 0x3C, 0x64, 0, 0, 0, 0},
                 track_chunk(note)}),
         2, LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"RMID with chunks before and after its data",
         rmid_file({riff_chunk("LIST", {'I', 'N', 'F', 'O'}),
                    riff_chunk("data", concat({header_chunk(1, 2, 96), track_chunk(note),
                                               unknown_chunk("Junk", {7}), track_chunk(note)})),
                    riff_chunk("DISP", {1, 0, 0, 0, 'x'})}),
         2, LOAD_LOADED, {{4, 3, 0, note}, {4, 3, 0, note}}},
        {"RMID track that claims more than its data chunk",
         rmid_file({riff_chunk("data", concat({header_chunk(1, 1, 96), track_chunk(note, 100)})),
                    riff_chunk("LIST", {'I', 'N', 'F', 'O'})}),
         1, LOAD_LOADED, {{4, 3, 0, note}}},
        {"RMID whose data chunk ends before the last track",
         rmid_file({riff_chunk("data", concat({header_chunk(1, 2, 96), track_chunk(note)})),
                    riff_chunk("MTrk", {0, 0, 0, 0})}),
         2, LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"RMID whose data chunk ends inside a track chunk's length",
         rmid_file({riff_chunk("data", concat({header_chunk(1, 2, 96), track_chunk(note), {'M', 'T', 'r', 'k', 0, 0}})),
                    riff_chunk("LIST", {0, 4, 'I', 'N', 'F', 'O'})}),
         2, LOAD_BAD_TRACK_HEADER, {{4, 3, 0, note}}},
        {"RMID cut off inside its track",
         cut_off(rmid_file({riff_chunk("data", concat({header_chunk(1, 1, 96), track_chunk(note)}))}), 2), 1,
         LOAD_LOADED, {{2, 1, 0, {0x00, 0x90}}}},
    };
    for (const load_case& row : cases) {
        EXPECT_EQ(load(row.content, row.count), row.result) << row.name;
        for (size_t i = 0; i < MAX_TRACKS; ++i) {
            const TrackSlot& slot = trackTable[i];
            if (i >= row.slots.size()) {
                // A successful load must leave the slots it did not fill empty, with no remains of
                // the row before.
                if (row.result == LOAD_LOADED) {
                    EXPECT_EQ(slot.buffer, nullptr) << row.name << " slot " << i;
                    EXPECT_EQ(slot.length, 0) << row.name << " slot " << i;
                }
                continue;
            }
            const slot_expect& want = row.slots[i];
            EXPECT_EQ(slot.length, want.length) << row.name << " slot " << i;
            EXPECT_EQ(slot.bytesLeft, want.bytesLeft) << row.name << " slot " << i;
            EXPECT_EQ(slot.ticksToNext, want.ticksToNext) << row.name << " slot " << i;
            // Guards the copy below. A track whose data is missing altogether still needs a
            // buffer, with length 0.
            if (slot.buffer == nullptr) {
                ADD_FAILURE() << row.name << " slot " << i << " holds nothing";
                continue;
            }
            EXPECT_EQ(bytes(slot.buffer, slot.buffer + slot.length), want.data)
                << row.name << " slot " << i;
            // The read position and bytesLeft must agree: for length 3 with 1 byte left it stands
            // at offset 2, right behind the delta time.
            EXPECT_EQ(slot.readPos, slot.buffer + (want.length - want.bytesLeft))
                << row.name << " slot " << i;
        }
    }
}

TEST_F(LoadTracksTest, LongChunkIsReadWhole) {
    // The size is 3145745 bytes, no multiple of a usual block size, so a reader working in blocks
    // has to handle a short last one.
    bytes data(3 * 1024 * 1024 + 17);
    // The factor 7 runs through all 128 values before it repeats, so data shifted by fewer than
    // 128 bytes does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 % 128);
    // The first byte is the first delta time; 5 tells it apart from the 0 of a cleared slot.
    data[0] = 0x05;
    ASSERT_EQ(load(concat({header_chunk(1, 1, 96), track_chunk(data)}), 1), LOAD_LOADED);
    EXPECT_EQ(trackTable[0].length, int32_t(data.size()));
    EXPECT_EQ(bytes(trackTable[0].buffer, trackTable[0].buffer + data.size()), data);
    EXPECT_EQ(trackTable[0].ticksToNext, 5);
}

TEST_F(LoadTracksTest, ClearedFlagStopsAfterTheCurrentTrack) {
    // Undoes the setting from SetUp. The flag is looked at after a track is loaded, so the first
    // track still arrives whole although the flag was 0 from the beginning.
    playerActive = 0;
    const bytes note = {0x00, 0x90, 0x3C, 0x64};
    EXPECT_EQ(load(concat({header_chunk(1, 2, 96), track_chunk(note), track_chunk(note)}), 2),
              LOAD_STOPPED);
    EXPECT_EQ(trackTable[0].length, 4);
    EXPECT_EQ(trackTable[1].buffer, nullptr);
}

TEST_F(LoadTracksTest, NextLoadReleasesAndClearsTheTable) {
    const bytes note = {0x00, 0x90, 0x3C, 0x64};
    // Fills three slots, so that the one-track load after it has old entries to release in slots 1
    // and 2.
    ASSERT_EQ(load(concat({header_chunk(1, 3, 96), track_chunk(note), track_chunk(note),
                           track_chunk(note)}),
                   3),
              LOAD_LOADED);
    ASSERT_EQ(load(concat({header_chunk(1, 1, 96), track_chunk({0x10, 0xFF, 0x2F, 0x00})}), 1),
              LOAD_LOADED);
    // Slot 0 is reused: its delta time was 0 after the first load and must now be 16, from the new
    // file.
    EXPECT_EQ(trackTable[0].ticksToNext, 0x10);
    for (int i = 1; i < MAX_TRACKS; ++i) {
        EXPECT_EQ(trackTable[i].buffer, nullptr) << i;
        EXPECT_EQ(trackTable[i].length, 0) << i;
        EXPECT_EQ(trackTable[i].ticksToNext, 0) << i;
    }
}

}  // namespace
