// A recording of whole songs through PlayThread, the output queue and the driver on the
// virtual clock, started from the output layer beside an smf capture of the same play: the
// two files hold the same messages at the same times, counted from each one's start.

#include "mpu/mpu.h"
#include "play_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace miditest;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;
using testsupport::timed_message;

smf_event event(uint32_t tick, std::vector<uint8_t> message) { return {tick, std::move(message)}; }

// Chords on three channels, pedals, bends and a tempo change, at division 480.
bytes dense_song() {
    // Steps are 120 ticks apart, a quarter of a quarter note, so 400 of them make 100 quarter
    // notes: 50 at 500000 us (07 A1 20), then 50 at 333333 us (05 16 15), about 42 seconds of
    // song.
    smf_track track;
    track.events.push_back(event(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}));
    track.events.push_back(event(0, {0xC1, 24}));
    for (uint32_t beat = 0; beat < 400; ++beat) {
        const uint32_t at = beat * 120;
        // Keys stay in MIDI's range: at most 48 + 35 = 83 here, and 91 with the 8 added for
        // channel 2.
        const auto key = static_cast<uint8_t>(48 + beat % 36);
        for (uint8_t channel = 0; channel < 3; ++channel) {
            track.events.push_back(event(at, {uint8_t(0x90 | channel), uint8_t(key + channel * 4), 90}));
            // Released at +100, before the next chord at +120, so no key is struck again while it
            // sounds. The notes alone are 3 channels x 2 x 400 = 2400 messages, the lower bound
            // the test below puts on this song.
            track.events.push_back(event(at + 100, {uint8_t(0x80 | channel), uint8_t(key + channel * 4), 0}));
        }
        if (beat % 16 == 0) track.events.push_back(event(at, {0xB0, 64, 127}));
        // Step 12 of each 16 lifts the pedal pressed at step 0, so all 25 presses are matched by a
        // release, the last at step 396.
        if (beat % 16 == 12) track.events.push_back(event(at + 10, {0xB0, 64, 0}));
        if (beat % 7 == 0) track.events.push_back(event(at + 3, {0xE2, uint8_t(beat % 128), 0x40}));
        if (beat == 200) track.events.push_back(event(at, {0xFF, 0x51, 0x03, 0x05, 0x16, 0x15}));
    }
    // The loop pushes events out of tick order, for example the release at +100 before the bend at
    // +3, while a track stores times as steps forward. A stable sort also keeps the push order
    // within a tick, so the tempo stays ahead of the first notes.
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const smf_event& a, const smf_event& b) { return a.tick < b.tick; });
    return smf_build(0, 480, {track});
}

bytes public_file(const char* name) {
    const std::filesystem::path path = std::filesystem::path(TARNELIO_TESTDATA) / name;
    // A missing file gives empty bytes, which the song test takes as a row to leave out, not as a
    // failure.
    return std::filesystem::exists(path) ? testsupport::read_file(path.string()) : bytes{};
}

std::vector<timed_message> read_messages(const std::string& path) {
    std::string error;
    auto messages = testsupport::smf_read_timed(path, &error);
    EXPECT_EQ(error, "") << path;
    return messages;
}

TEST(Recording, AWholeSongEqualsTheCaptureOfTheSamePlay) {
    struct song_case {
        const char* name;
        bytes file;
        size_t at_least;  // messages: the 32 of every song start, then the song's
    } cases[] = {
        {"dense chords, pedals, bends, tempo change", dense_song(), 32 + 2400},
        {"test-multichannel-chords-3.mid", public_file("test-multichannel-chords-3.mid"), 33},
        {"test-control-40-damper.mid", public_file("test-control-40-damper.mid"), 33},
        {"test-sysex-7e-09-01-gm1-enable.mid", public_file("test-sysex-7e-09-01-gm1-enable.mid"), 33},
    };
    for (const song_case& row : cases) {
        if (row.file.empty()) {
            std::printf("%s: not in %s, left out\n", row.name, TARNELIO_TESTDATA);
            continue;
        }
        const std::string recording = capture_path("recording_whole_song");
        // Every row records to the same path, and a start without replace refuses an existing
        // file, so the previous row's recording has to go first.
        std::remove(recording.c_str());
        play_session session("recording_capture");
        // Started before the song is opened or played: a message sent earlier would be in the
        // capture alone and the sizes compared below would differ.
        ASSERT_EQ(OutputStartRecording(recording.c_str(), false), 0u) << row.name;
        ASSERT_TRUE(session.open(row.file)) << row.name;
        ASSERT_TRUE(session.run(PlayThread)) << row.name;
        QueueFinish();
        char reason[200] = "";
        ASSERT_EQ(OutputStopRecording(reason, sizeof reason), 0u) << row.name << ": " << reason;
        const std::vector<timed_message> captured = session.finish();
        const std::vector<timed_message> recorded = read_messages(recording);

        // Fatal checks, since the code below indexes both lists by one count and reads the first
        // element of each.
        ASSERT_EQ(recorded.size(), captured.size()) << row.name;
        ASSERT_GE(recorded.size(), row.at_least) << row.name;
        // The recording counts from its request, the capture from the device's open.
        const double origin_us = captured[0].time_us - recorded[0].time_us;
        // The offset of the first pair must hold for every pair, so drift fails as well as a
        // single late message. With first times of 5000 and 2000 us the offset is 3000, and a
        // message recorded at 10000 must be captured within 1 us of 13000.
        for (size_t i = 0; i < recorded.size(); ++i) {
            EXPECT_EQ(recorded[i].bytes, captured[i].bytes) << row.name << ": message " << i;
            EXPECT_NEAR(captured[i].time_us - recorded[i].time_us, origin_us, 1.0)
                << row.name << ": message " << i;
        }
    }
}

// The refusals a window shows, with their codes and a line naming the path.
TEST(Recording, RefusedPathsAreSaidAndLeftAsTheyWere) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(capture_path("recording_refusals")).replace_extension();
    // Clears what an interrupted run may have left, or the rows would not start from the state
    // they name.
    fs::remove_all(folder);
    fs::create_directories(folder / "a folder");
    const std::string existing = (folder / "existing.mid").string();
    testsupport::write_file(existing, {'k', 'e', 'e', 'p'});

    // The folder and the device are asked for with replace set, so permission to overwrite does
    // not extend to them.
    struct refusal_case {
        const char* name;
        std::string path;
        bool replace;
        ULONG code;
    } cases[] = {
        {"an existing file", existing, false, MPUERR_FILE_EXISTS},
        {"a folder", (folder / "a folder").string(), true, MPUERR_CANNOT_RECORD},
        {"a device", "/dev/null", true, MPUERR_CANNOT_RECORD},
        {"a missing folder", (folder / "no such folder" / "x.mid").string(), false, MPUERR_CANNOT_RECORD},
        {"no name", "", false, MPUERR_CANNOT_RECORD},
    };
    output_session output("null");
    ASSERT_TRUE(output.opened);
    for (const refusal_case& row : cases) {
        // A fresh buffer for each row, so the text of one refusal cannot satisfy the checks of the
        // next.
        char reason[200] = "";
        EXPECT_EQ(OutputStartRecording(row.path.c_str(), row.replace, reason, sizeof reason), row.code)
            << row.name;
        EXPECT_NE(std::string(reason), "") << row.name;
        // An empty path is found in any string, so the search would prove nothing for that row.
        if (!row.path.empty()) {
            EXPECT_NE(std::string(reason).find(row.path), std::string::npos) << row.name << ": " << reason;
        }
        EXPECT_STRNE(MpuErrorText(static_cast<USHORT>(row.code)), "MPU: UNKNOWN ERROR");
    }
    EXPECT_EQ(testsupport::read_file(existing), (bytes{'k', 'e', 'e', 'p'})) << "not replaced without asking";
    EXPECT_TRUE(fs::is_directory(folder / "a folder"));
    // None of the refused starts may leave a recording running.
    EXPECT_EQ(OutputStopRecording(), MPUERR_NOT_RECORDING);

    // Asked to replace it, the recording does, and says nothing.
    char reason[200] = "";
    ASSERT_EQ(OutputStartRecording(existing.c_str(), true, reason, sizeof reason), 0u) << reason;
    // One recording at a time: a second start is refused even with replace set, and the first goes
    // on, as the successful stop shows.
    EXPECT_EQ(OutputStartRecording(existing.c_str(), true), MPUERR_RECORDING);
    EXPECT_EQ(OutputStopRecording(), 0u);
    EXPECT_TRUE(read_messages(existing).empty());
    // Nothing was played, yet the file must read as valid MIDI without messages. Its 14-byte
    // header alone is longer than the four bytes it replaced.
    EXPECT_GT(fs::file_size(existing), 4u);
    fs::remove_all(folder);
}

}  // namespace
