// Recordings started and stopped while the device plays (category 0x81, 0x21 and 0x22): each
// file decodes, starts at its request and ends its notes; a program killed mid-recording
// leaves a valid file at the path.
// Linked with mpu401_driver: the driver is registered before main.

#include "device_host.h"
#include "platform/mpu401/driver.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using devicehost::host_event;
using testsupport::timed_message;

constexpr uint8_t SONG_TEMPO_BPM = 120;

std::string temp_path(const std::string& name) {
    return (fs::path(testing::TempDir()) / name).string();
}

APIRET start_recording(HFILE device, const std::string& path, uint8_t flags = 0) {
    std::string request(1, static_cast<char>(flags));
    request += path;
    ULONG length = static_cast<ULONG>(request.size());
    return DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_RECORD_START,
                       request.data(), length, &length, nullptr, 0, nullptr);
}

APIRET stop_recording(HFILE device) {
    return DosDevIOCtl(device, mpu401::IOCTL_CATEGORY_DRIVER, mpu401::DRIVER_FN_RECORD_STOP,
                       nullptr, 0, nullptr, nullptr, 0, nullptr);
}

std::vector<uint8_t> note(uint8_t status, uint8_t key, uint8_t velocity) {
    return {status, key, velocity};
}

// Overlapping notes on two channels, with a sustain pedal and a program change: whatever
// segment is cut out of it has notes that began before it, and notes still held at its end.
std::vector<host_event> overlapping_song() {
    std::vector<host_event> song;
    song.push_back({0, {0xC1, 5}});
    for (int bar = 0; bar < 6; ++bar) {
        const auto key = static_cast<uint8_t>(60 + bar);
        song.push_back({24, note(0x90, key, 100)});
        song.push_back({0, note(0x91, static_cast<uint8_t>(key + 12), 90)});
        if (bar == 2) song.push_back({12, {0xB0, 64, 127}});
        song.push_back({48, note(0x80, key, 0)});
        song.push_back({24, note(0x91, static_cast<uint8_t>(key + 12), 0)});  // note-on 0 ends it
        if (bar == 4) song.push_back({12, {0xB0, 64, 0}});
    }
    return song;
}

// overlapping_song's length: a segment that ends there is stopped when the device asks for
// the data end, once the last event has played.
constexpr size_t SONG_EVENTS = 27;

std::vector<timed_message> read_channel_messages(const std::string& path) {
    std::string error;
    auto messages = testsupport::smf_read_timed(path, &error);
    EXPECT_EQ(error, "") << path;
    return testsupport::channel_messages(messages);
}

// What a recording of events [first, end) holds: each at its device time less the request's
// (the due time of the event before it), without note-offs of notes struck before it, and
// with a note-off for each note, and a release of each pedal, still held at its stop.
std::vector<timed_message> expected_segment(const std::vector<host_event>& song, size_t first,
                                            size_t end) {
    const std::vector<int64_t> times = devicehost::ideal_times_ns(song, SONG_TEMPO_BPM);
    const int64_t origin_ns = first == 0 ? 0 : times[first - 1];
    const int64_t stop_ns = times[end - 1];
    std::vector<timed_message> expected;
    std::map<std::pair<int, int>, int> held;
    std::map<std::pair<int, int>, bool> pedal;
    for (size_t i = first; i < end; ++i) {
        const std::vector<uint8_t>& bytes = song[i].bytes;
        const int kind = bytes[0] & 0xF0, channel = bytes[0] & 0x0F;
        if (kind == 0x90 && bytes[2] != 0) ++held[{channel, bytes[1]}];
        if (kind == 0x80 || (kind == 0x90 && bytes[2] == 0)) {
            if (held[{channel, bytes[1]}] == 0) continue;
            --held[{channel, bytes[1]}];
        }
        if (kind == 0xB0) pedal[{channel, bytes[1]}] = bytes[2] >= 64;
        timed_message message;
        message.time_us = static_cast<double>((times[i] - origin_ns) / 1000);
        message.bytes = bytes;
        expected.push_back(message);
    }
    const double stop_us = static_cast<double>((stop_ns - origin_ns) / 1000);
    for (int channel = 0; channel < 16; ++channel) {
        for (int key = 0; key < 128; ++key) {
            for (int left = held[{channel, key}]; left > 0; --left) {
                expected.push_back({stop_us, 0, 0, note(static_cast<uint8_t>(0x80 | channel),
                                                         static_cast<uint8_t>(key), 0)});
            }
        }
        for (int pedal_controller : {64, 66, 67}) {
            if (pedal[{channel, pedal_controller}]) {
                expected.push_back({stop_us, 0, 0, {static_cast<uint8_t>(0xB0 | channel),
                                                    static_cast<uint8_t>(pedal_controller), 0}});
            }
        }
    }
    return expected;
}

void expect_same(const std::vector<timed_message>& read, const std::vector<timed_message>& expected,
                 const std::string& what) {
    ASSERT_EQ(read.size(), expected.size()) << what;
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].bytes, expected[i].bytes) << what << ", message " << i;
        // Stamps are floored to the microsecond from the origin's nanoseconds.
        EXPECT_NEAR(read[i].time_us, expected[i].time_us, 1.0) << what << ", message " << i;
    }
}

struct segment {
    size_t first;  // started when the device asks for this event
    size_t end;    // stopped when it asks for this one
};

struct segments_case {
    const char* name;
    std::vector<segment> segments;
};

class RecordingSegments : public testing::TestWithParam<segments_case> {};

// Several recordings in a row, each cut out of one play while an smf capture runs beside
// them: every file holds its segment, the capture the whole song.
TEST_P(RecordingSegments, EachHoldsWhatLeftBetweenItsRequests) {
    const segments_case& row = GetParam();
    const std::vector<host_event> song = overlapping_song();
    ASSERT_EQ(song.size(), SONG_EVENTS);
    const std::string capture = temp_path(std::string("segments_capture_") + row.name + ".mid");
    fs::remove(capture);
    std::vector<std::string> paths;
    for (size_t i = 0; i < row.segments.size(); ++i) {
        paths.push_back(temp_path(std::string("segment_") + row.name + std::to_string(i) + ".mid"));
        fs::remove(paths.back());
    }

    devicehost::host device;
    ASSERT_EQ(device.open("smf:" + capture + ",clock=virtual"), NO_ERROR);
    size_t asked = 0;
    std::vector<APIRET> results;
    std::string error;
    ASSERT_TRUE(device.play(song, SONG_TEMPO_BPM, 0, error, [&] {
        for (size_t i = 0; i < row.segments.size(); ++i) {
            if (row.segments[i].first == asked) results.push_back(start_recording(device.handle(), paths[i]));
            if (row.segments[i].end == asked) results.push_back(stop_recording(device.handle()));
        }
        ++asked;
    })) << error;
    device.close();

    ASSERT_EQ(results.size(), 2 * row.segments.size());
    for (APIRET result : results) EXPECT_EQ(result, NO_ERROR);
    for (size_t i = 0; i < row.segments.size(); ++i) {
        expect_same(read_channel_messages(paths[i]),
                    expected_segment(song, row.segments[i].first, row.segments[i].end),
                    "recording " + std::to_string(i));
    }
    EXPECT_EQ(read_channel_messages(capture).size(), song.size());
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RecordingSegments,
    testing::Values(segments_case{"whole_song", {{0, SONG_EVENTS}}},
                    segments_case{"mid_song_notes_held_at_both_ends", {{6, 16}}},
                    segments_case{"pedal_down_at_the_stop", {{8, 16}}},
                    segments_case{"three_in_a_row", {{1, 4}, {4, 12}, {20, SONG_EVENTS}}}),
    [](const testing::TestParamInfo<segments_case>& info) { return std::string(info.param.name); });

TEST(Recording, DeviceCloseFinishesARunningRecording) {
    const std::string path = temp_path("closed_while_recording.mid");
    fs::remove(path);
    const std::vector<host_event> song = overlapping_song();
    devicehost::host device;
    ASSERT_EQ(device.open("null,clock=virtual"), NO_ERROR);
    size_t asked = 0;
    std::string error;
    ASSERT_TRUE(device.play(song, SONG_TEMPO_BPM, 0, error, [&] {
        if (asked++ == 3) {
            EXPECT_EQ(start_recording(device.handle(), path), NO_ERROR);
        }
    })) << error;
    device.close();
    // The device's own silence at close ends what the song left held: nothing is added.
    expect_same(read_channel_messages(path), expected_segment(song, 3, song.size()), path);
}

TEST(Recording, RequestsOutOfTurnAreRefused) {
    const std::string path = temp_path("out_of_turn.mid");
    fs::remove(path);
    devicehost::host device;
    ASSERT_EQ(device.open("null,clock=virtual"), NO_ERROR);
    EXPECT_EQ(stop_recording(device.handle()), mpu401::MPU_ERROR_NOT_RECORDING);
    ULONG no_flags = 0;
    uint8_t flags = 0;
    EXPECT_EQ(DosDevIOCtl(device.handle(), mpu401::IOCTL_CATEGORY_DRIVER,
                          mpu401::DRIVER_FN_RECORD_START, &flags, 1, &no_flags, nullptr, 0, nullptr),
              mpu401::MPU_ERROR_BUFFER_SIZE);
    EXPECT_EQ(start_recording(device.handle(), ""), mpu401::MPU_ERROR_CANNOT_RECORD) << "no name";
    ASSERT_EQ(start_recording(device.handle(), path), NO_ERROR);
    EXPECT_EQ(start_recording(device.handle(), path + ".second"), mpu401::MPU_ERROR_RECORDING);
    EXPECT_FALSE(fs::exists(path + ".second"));
    EXPECT_EQ(stop_recording(device.handle()), NO_ERROR);
    EXPECT_EQ(stop_recording(device.handle()), mpu401::MPU_ERROR_NOT_RECORDING);
}

// The song of the kill tests: a note every 20 ticks (about 52 ms at 120 bpm), each ended
// before the next.
std::vector<host_event> steady_song(int notes) {
    std::vector<host_event> song;
    for (int i = 0; i < notes; ++i) {
        const auto key = static_cast<uint8_t>(40 + i % 48);
        song.push_back({10, note(0x90, key, 100)});
        song.push_back({10, note(0x80, key, 0)});
    }
    return song;
}

// The child records while it plays, tells the parent through a pipe how many events it has
// handed over, and is killed by the parent. play_events: with the virtual clock it plays that
// many events, says so and waits to be killed; 0: it plays on (real time) until killed.
pid_t record_in_child(const std::string& config, const std::string& path,
                      const std::vector<host_event>& song, size_t play_events, int& progress_fd) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child != 0) {
        ::close(pipe_fds[1]);
        progress_fd = pipe_fds[0];
        return child;
    }
    ::close(pipe_fds[0]);
    devicehost::host device;
    if (device.open(config) != NO_ERROR || start_recording(device.handle(), path) != NO_ERROR) _exit(2);
    uint32_t asked = 0;
    std::string error;
    device.play(song, SONG_TEMPO_BPM, 0, error, [&] {
        if (play_events != 0 && asked == play_events) {
            (void)!::write(pipe_fds[1], &asked, sizeof asked);
            for (;;) ::pause();
        }
        ++asked;
        if (play_events == 0) (void)!::write(pipe_fds[1], &asked, sizeof asked);
    });
    _exit(3);  // the song ended before the kill
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the file decodes to a prefix of at least `at_least` of the song's messages,
// in order and at their times relative to the first one.
bool holds_prefix(const std::string& path, const std::vector<host_event>& song, size_t at_least,
                  std::string& why) {
    std::string error;
    const auto read = testsupport::channel_messages(testsupport::smf_read_timed(path, &error));
    if (!error.empty()) {
        why = "does not decode: " + error;
        return false;
    }
    const std::vector<int64_t> times = devicehost::ideal_times_ns(song, SONG_TEMPO_BPM);
    if (read.size() < at_least || read.size() > song.size()) {
        why = "holds " + std::to_string(read.size()) + " messages";
        return false;
    }
    for (size_t i = 0; i < read.size(); ++i) {
        const double apart_us = read[i].time_us - read[0].time_us;
        const double expected_us = static_cast<double>(times[i] - times[0]) / 1000.0;
        if (read[i].bytes != song[i].bytes || std::abs(apart_us - expected_us) > 1.0) {
            why = "message " + std::to_string(i) + " differs";
            return false;
        }
    }
    return true;
}

TEST(RecordingKilled, VirtualClockLeavesEverythingPlayedBeforeTheKill) {
    const std::string path = temp_path("killed_virtual.mid");
    fs::remove(path);
    const std::vector<host_event> song = steady_song(200);
    constexpr size_t PLAYED = 151;  // an odd count: a note left sounding at the kill
    int progress = -1;
    const pid_t child = record_in_child("null,clock=virtual", path, song, PLAYED, progress);
    ASSERT_GT(child, 0);
    uint32_t played = 0;
    ASSERT_EQ(::read(progress, &played, sizeof played), static_cast<ssize_t>(sizeof played));
    ASSERT_EQ(played, PLAYED);
    // With nothing more played, the file catches up on its own.
    std::string why;
    EXPECT_TRUE(eventually([&] { return holds_prefix(path, song, PLAYED, why); })) << why;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(holds_prefix(path, song, PLAYED, why)) << why;
    EXPECT_EQ(read_channel_messages(path).size(), PLAYED) << "nothing the device had not played";
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(path).parent_path()))
        EXPECT_EQ(entry.path().string().find(".killed_virtual.mid."), std::string::npos) << entry.path();
}

// Real time: the parent waits until the file holds some notes, kills the child at once and
// finds a file that decodes to what was played, to within the rewrite's interval (how far
// behind it was is printed, not asserted: that is the machine's scheduling).
TEST(RecordingKilled, RealClockLeavesAValidFileOfWhatWasPlayed) {
    const std::string path = temp_path("killed_real.mid");
    fs::remove(path);
    const std::vector<host_event> song = steady_song(2000);
    int progress = -1;
    const pid_t child = record_in_child("null", path, song, 0, progress);
    ASSERT_GT(child, 0);
    constexpr size_t SEEN_BEFORE_KILL = 30;
    std::string why;
    const bool written = eventually([&] { return holds_prefix(path, song, SEEN_BEFORE_KILL, why); });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    uint32_t played = 0, count = 0;
    while (::read(progress, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) played = count;
    ::close(progress);
    ASSERT_TRUE(written) << why;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(holds_prefix(path, song, SEEN_BEFORE_KILL, why)) << why;
    const size_t in_file = read_channel_messages(path).size();
    EXPECT_LE(in_file, played);
    std::printf("killed after %u events played; the file held %zu (%.0f ms behind)\n", played,
                in_file, (played - in_file) * 10 * 60e3 / (SONG_TEMPO_BPM * devicehost::TIMEBASE_PPQ));
}

}  // namespace
