// Every file of the public test set through `tarnelio-play --render`: a well-formed file
// plays with each message at the time the tests' own reader works out from the file (within
// half a device tick); a malformed one gets the refusal or diagnostics its name announces.
// None may crash or hang.

#include "player_process.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

using testsupport::timed_message;
using bytes = std::vector<uint8_t>;

namespace {

constexpr int CHANNELS = 16;
constexpr size_t SONG_START_MESSAGES = 2 * CHANNELS;  // controllers 121 and 123 per channel
constexpr auto PER_FILE_LIMIT = std::chrono::seconds(60);

using playtest::text_of;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A note-off leaves MIDI OUT as a note-on of velocity 0.
bytes as_played(bytes message) {
    if (message.size() == 3 && (message[0] & 0xF0) == 0x80)
        return {uint8_t(0x90 | (message[0] & 0x0F)), message[1], 0};
    return message;
}

bool is_note_off(const bytes& m) {
    return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] == 0;
}

// The longest device tick the file can play at, from its division and tempo events: the
// timebase is the division rounded down to a multiple of 24 within 48..192 (192 outside
// 48..215), the tempo the file's quarter notes per minute, truncated and kept in 8..250.
double half_device_tick_us(const bytes& file, const std::vector<timed_message>& with_meta) {
    const uint32_t division = (uint32_t(file[12]) << 8) | file[13];
    uint32_t timebase = 192;
    if (division >= 48 && division <= 215) timebase = std::min<uint32_t>(192, division / 24 * 24);
    int slowest_bpm = 120;
    for (const timed_message& m : with_meta) {
        if (m.bytes.size() != 5 || m.bytes[0] != 0xFF || m.bytes[1] != 0x51) continue;
        const uint32_t us = (uint32_t(m.bytes[2]) << 16) | (uint32_t(m.bytes[3]) << 8) | m.bytes[4];
        if (us == 0) continue;
        slowest_bpm = std::min(slowest_bpm, std::clamp(int(60e6 / us), 8, 250));
    }
    return 60e6 / (double(slowest_bpm) * timebase) / 2;
}

// The file as the player reads it: a format 0 file that declares more tracks plays only its
// first.
bytes as_loaded(bytes file) {
    const uint32_t format = (uint32_t(file[8]) << 8) | file[9];
    const uint32_t tracks = (uint32_t(file[10]) << 8) | file[11];
    if (format == 0 && tracks > 1) file[11] = 1, file[10] = 0;
    return file;
}

// Checks the capture against the file's own messages: the same messages in the same order,
// each within tolerance of its time; after them only the note-offs and pedal releases of what
// the file left on.
void expect_played_as_file(const std::string& name, const bytes& file,
                           const std::vector<timed_message>& captured) {
    std::string error;
    const bytes loaded = as_loaded(file);
    std::vector<timed_message> wanted = testsupport::smf_parse_timed(loaded, &error);
    ASSERT_TRUE(error.empty()) << name << ": the tests' reader says " << error;
    const double tolerance_us =
        half_device_tick_us(loaded, testsupport::smf_parse_timed(loaded, nullptr, true)) + 1.0;

    ASSERT_GE(captured.size(), SONG_START_MESSAGES) << name;
    for (size_t i = 0; i < SONG_START_MESSAGES; ++i)
        ASSERT_EQ(captured[i].bytes[1], i % 2 == 0 ? 121 : 123) << name << ": song start";
    const double start_us = captured[0].time_us;
    std::vector<timed_message> played(captured.begin() + long(SONG_START_MESSAGES), captured.end());

    ASSERT_GE(played.size(), wanted.size()) << name;
    std::map<int, int> sounding;  // channel * 128 + key -> notes on
    std::set<int> pedal_down;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const bytes expected = as_played(wanted[i].bytes);
        ASSERT_EQ(text_of(played[i].bytes), text_of(expected)) << name << ", message " << i;
        EXPECT_NEAR(played[i].time_us - start_us, wanted[i].time_us, tolerance_us)
            << name << ", message " << i << " (" << text_of(expected) << ")";
        const int channel = expected[0] & 0x0F;
        if ((expected[0] & 0xF0) == 0x90 && expected.size() == 3) {
            if (expected[2] != 0) ++sounding[channel * 128 + expected[1]];
            else sounding.erase(channel * 128 + expected[1]);
        }
        if ((expected[0] & 0xF0) == 0xB0 && expected[1] == 64) {
            if (expected[2] >= 64) pedal_down.insert(channel);
            else pedal_down.erase(channel);
        }
    }
    for (size_t i = wanted.size(); i < played.size(); ++i) {
        const bytes& m = played[i].bytes;
        const int channel = m[0] & 0x0F;
        if (is_note_off(m) && sounding.erase(channel * 128 + m[1])) continue;
        if (m.size() == 3 && (m[0] & 0xF0) == 0xB0 && m[1] == 64 && m[2] == 0 &&
            pedal_down.erase(channel))
            continue;
        ADD_FAILURE() << name << ": message " << i << " (" << text_of(m)
                      << ") is not in the file and silences nothing the file left on";
    }
    EXPECT_TRUE(sounding.empty()) << name << ": notes left sounding";
    EXPECT_TRUE(pedal_down.empty()) << name << ": sustain left down";
}

// Malformed data inside a track: playing goes on, and every note that sounds ends.
void expect_nothing_left_on(const std::string& name, const std::vector<timed_message>& captured) {
    std::set<int> sounding;
    int notes = 0;
    for (const timed_message& m : captured) {
        if (m.bytes.size() != 3 || (m.bytes[0] & 0xF0) != 0x90) continue;
        const int key = (m.bytes[0] & 0x0F) * 128 + m.bytes[1];
        if (m.bytes[2] != 0) {
            sounding.insert(key);
            ++notes;
        } else {
            sounding.erase(key);
        }
    }
    EXPECT_GT(notes, 0) << name << ": nothing played";
    EXPECT_TRUE(sounding.empty()) << name << ": notes left sounding";
}

TEST(PublicTestFiles, PlayAtTheirTimesOrGetTheRightRefusal) {
    const std::filesystem::path folder = TARNELIO_TESTDATA;
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "the public test files are not there: " << folder;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".mid" || extension == ".syx") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    const std::string dir = playtest::scratch_dir("public_files");
    const std::string refused_header = "Error: Bad File format - missing or invalid header";
    const std::string one_track_only =
        "Warning: Invalid number of tracks for this file format.  Only first track will play";
    int played_files = 0;
    for (const std::filesystem::path& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const std::string capture = dir + "/" + path.stem().string() + ".out.mid";
        playtest::player_result result =
            playtest::run_player({"--render", capture, path.string()}, dir, PER_FILE_LIMIT);
        ASSERT_FALSE(result.timed_out) << name << " hangs";
        ASSERT_EQ(result.end_signal, 0) << name << " crashed\n" << result.err;
        const bytes file = testsupport::read_file(path.string());

        if (name == "test-empty-file.mid" || name == "test-not-a-midi-file.mid" ||
            path.extension() == ".syx") {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find(refused_header), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "") << "no premature EOF for a missing header";
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::string error;
        std::vector<timed_message> captured = testsupport::smf_read_timed(capture, &error);
        ASSERT_TRUE(error.empty()) << "capture: " << error;
        ++played_files;

        if (starts_with(name, "test-illegal-message-")) {
            // System bytes in track data are reported as the bytes they are and skipped, and
            // the C major scale after them plays in full.
            const std::string code = name.substr(std::string("test-illegal-message-").size(), 2);
            std::vector<std::string> reported = {code};
            std::vector<int> scale = {60, 62, 64, 65, 67, 69, 71, 72};
            if (code == "f1" || code == "f3") {
                // 00 F1 7F 00 90 3C 7F 60 80 ...: F1 is skipped, 7F is the next delta time, 00
                // a data byte under the status F1, 90 3C a delta time, 7F a data byte: the
                // scale's first note-on is taken apart.
                reported = {code, "00", "7f"};
                scale.erase(scale.begin());
            } else if (code == "f2") {
                // 00 F2 7F 7F 00 90 ...: F2 skipped, 7F a delta time, 7F a data byte.
                reported = {"f2", "7f"};
            } else if (code == "al") {
                // 00 F1 7F 00 F2 7F 7F 00 F3 7F 00 F4 00 F5 00 F6 00 F8 ... 00 FE: F1 is
                // skipped; 7F is the next delta time; 00 a data byte under the status F1;
                // F2 7F a delta time; 7F a data byte; F3 skipped; 7F a delta time; 00 a data
                // byte; F4 00 a delta time; then F5 to FE one by one.
                reported = {"f1", "00", "7f", "f3", "00", "f5", "f6", "f8", "f9", "fa", "fb", "fc",
                            "fd", "fe"};
            }
            std::string expected;
            for (const std::string& each : reported)
                expected += "tarnelio-play: " + path.string() + ": unexpected byte: 0x" + each + "\n";
            EXPECT_EQ(result.out, expected);
            std::vector<int> keys;
            for (const timed_message& m : captured)
                if (m.bytes.size() == 3 && (m.bytes[0] & 0xF0) == 0x90 && m.bytes[2] != 0)
                    keys.push_back(m.bytes[1]);
            EXPECT_EQ(keys, scale);
            expect_nothing_left_on(name, captured);
            continue;
        }
        if (name == "test-corrupt-file-missing-byte.mid") {
            // The file ends inside its track, one byte short of the end-of-track event: the
            // player plays what is there, which is the song with that byte put back.
            bytes mended = file;
            mended.push_back(0x00);
            EXPECT_EQ(result.err, "");
            expect_played_as_file(name, mended, captured);
            continue;
        }
        if (name == "test-2-tracks-type-0.mid")
            EXPECT_NE(result.err.find(one_track_only), std::string::npos) << result.err;
        else
            EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, "") << "diagnostics for a well-formed file";
        expect_played_as_file(name, file, captured);
    }
    EXPECT_GT(played_files, 0);
}

}  // namespace
