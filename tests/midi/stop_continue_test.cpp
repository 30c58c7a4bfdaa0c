// Stop and Continue in mid-song on the real-time clock, in process: PlayThread, StopPlayer,
// ContinueThread through the real queue, output thread and device, with MIDI OUT captured to
// a file and to a FIFO (which shows how far the song has come). Checked against the file read
// by the tests' own reader: nothing lost or doubled, exactly the notes sounding at the stop
// silenced and the pedal lifted, the pedal put down and those notes sounded again on
// Continue (so the file's own note-offs for them end notes that sound: one note-off for
// every note-on), the first message after it with the time it had left, the rest at the
// file's intervals, and nothing left on at the end. Every check holds however the threads are scheduled: the stamps are the
// device's due times, and the time left at the stop is checked against bounds that the
// order of events gives, not against the moment the stop happened to come.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/output_queue.h"
#include "player_process.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::smf_event;
using testsupport::timed_message;
using bytes = std::vector<uint8_t>;

namespace {

constexpr size_t SONG_START_MESSAGES = 32;  // controllers 121 and 123 on 16 channels
// Division 120 at 120 quarter notes a minute is the device's own timebase and tempo: file
// times are device times. One tick: 500000 / 120 us.
constexpr uint16_t DIVISION = 120;
constexpr double TICK_US = 500000.0 / DIVISION;
constexpr double EXACT_US = 2.0;
constexpr size_t MESSAGE_BYTES = 3;  // every message of this song, as a raw MIDI sink sends it
constexpr int NOTES = 40;
constexpr uint32_t NOTE_SPACING_TICKS = 24;  // 100 ms
constexpr uint32_t NOTE_LENGTH_TICKS = 12;
// The FIFO has seen the song start (96 bytes) and a few notes.
constexpr size_t FIFO_BYTES_BEFORE_STOP = 96 + 3 * 2 * 8;
constexpr int STOP_INTO_INTERVAL_MS = 20;

using playtest::text_of;

bytes as_played(const bytes& m) {
    if ((m[0] & 0xF0) == 0x80) return {uint8_t(0x90 | (m[0] & 0x0F)), m[1], 0};
    return m;
}

std::vector<uint8_t> song() {
    testsupport::smf_track track;
    track.events.push_back({0, {0xB0, 64, 127}});
    track.events.push_back({0, {0x91, 36, 80}});  // held from start to end on channel 2
    for (int i = 0; i < NOTES; ++i) {
        const uint8_t key = uint8_t(60 + i % 12);
        track.events.push_back({i * NOTE_SPACING_TICKS, {0x90, key, 100}});
        track.events.push_back({i * NOTE_SPACING_TICKS + NOTE_LENGTH_TICKS, {0x80, key, 0}});
    }
    track.events.push_back({NOTES * NOTE_SPACING_TICKS, {0x81, 36, 0}});
    track.events.push_back({NOTES * NOTE_SPACING_TICKS, {0xB0, 64, 0}});
    return testsupport::smf_build(0, DIVISION, {track});
}

void run(PFNTHREAD entry) {
    playerActive.store(1);
    TID player = 0;
    DosCreateThread(&player, entry, 0, CREATE_READY, 8192);
    DosWaitThread(&player, DCWW_WAIT);
}

TEST(StopAndContinue, ResumesExactlyOnTheRealTimeClock) {
    const std::string dir = playtest::scratch_dir("stop_continue");
    const std::string fifo = dir + "/midi.fifo";
    const std::string capture = dir + "/out.mid";
    const std::string path = dir + "/song.mid";
    const bytes file = song();
    testsupport::write_file(path, file);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string config = "rawmidi:" + fifo + ",smf:" + capture;
    setenv("TARNELIO_MIDI_OUT", config.c_str(), 1);
    ASSERT_TRUE(OutputOpen());
    OutputStart();
    FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(CheckMidiFile(stream));

    playerActive.store(1);
    TID player = 0;
    DosCreateThread(&player, PlayThread, 0, CREATE_READY, 8192);
    size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received < FIFO_BYTES_BEFORE_STOP && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{reader, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        uint8_t buffer[256];
        const ssize_t count = read(reader, buffer, sizeof buffer);
        if (count > 0) received += size_t(count);
    }
    // The last message received had left before the stop, and STOP_INTO_INTERVAL_MS at least
    // passed between the two: the time left to the next one is less than its whole interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_INTO_INTERVAL_MS));
    StopPlayer();
    DosWaitThread(&player, DCWW_WAIT);
    EXPECT_GE(received, FIFO_BYTES_BEFORE_STOP) << "the song did not get under way";
    EXPECT_EQ(songFinished.load(), 0u) << "the song ended before the stop";
    run(ContinueThread);
    EXPECT_EQ(songFinished.load(), 1u);
    QueueFinish();
    OutputClose();
    std::fclose(stream);
    midiFile = nullptr;
    close(reader);

    std::string error;
    std::vector<timed_message> wanted = testsupport::smf_parse_timed(file, &error);
    ASSERT_TRUE(error.empty()) << error;
    for (timed_message& m : wanted) m.bytes = as_played(m.bytes);
    std::vector<timed_message> captured = testsupport::smf_read_timed(capture, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_GT(captured.size(), SONG_START_MESSAGES);
    const double start_us = captured[0].time_us;
    std::vector<timed_message> played(captured.begin() + long(SONG_START_MESSAGES), captured.end());
    for (timed_message& m : played) m.time_us -= start_us;

    // The pedal goes down at the start and again on Continue.
    std::vector<size_t> pedal_down;
    for (size_t i = 0; i < played.size(); ++i)
        if (text_of(played[i].bytes) == "b0 40 7f") pedal_down.push_back(i);
    ASSERT_EQ(pedal_down.size(), 2u) << "the pedal was not put down again on Continue";
    const size_t restore = pedal_down[1];
    // The notes that the first k messages of the file leave sounding, each with its note-on.
    const auto sounding_after = [&](size_t k) {
        std::map<std::string, std::string> notes;
        for (size_t i = 0; i < k && i < wanted.size(); ++i) {
            const bytes& m = wanted[i].bytes;
            if ((m[0] & 0xF0) != 0x90) continue;
            if (m[2] != 0) notes[text_of({m[0], m[1]})] = text_of(m);
            else notes.erase(text_of({m[0], m[1]}));
        }
        return notes;
    };
    // Continue sounds again, right after the pedal, the notes the stop silenced, then the
    // file goes on: the count of those notes fixes where the stop came.
    size_t stop_at = 0, restruck = 0;
    for (size_t r = 0; r <= 3 && stop_at == 0; ++r) {
        if (played.size() < restore + 1 + r) break;
        const size_t after = played.size() - (restore + 1 + r);
        if (after > wanted.size()) continue;
        const std::map<std::string, std::string> notes = sounding_after(wanted.size() - after);
        if (notes.size() != r) continue;
        std::vector<std::string> again, expected_again;
        for (size_t i = 0; i < r; ++i) again.push_back(text_of(played[restore + 1 + i].bytes));
        for (const auto& [note, on] : notes) expected_again.push_back(on);
        if (again != expected_again) continue;
        stop_at = wanted.size() - after;  // the first message of the file not played
        restruck = r;
    }
    ASSERT_GT(stop_at, 2u) << "no stop found whose silenced notes Continue sounds again";
    ASSERT_LT(stop_at, wanted.size() - 2) << "no stop in mid-song";

    // Before the stop: the file, at its own times.
    std::set<std::string> sounding;
    for (size_t i = 0; i < stop_at; ++i) {
        ASSERT_EQ(text_of(played[i].bytes), text_of(wanted[i].bytes)) << "message " << i;
        EXPECT_NEAR(played[i].time_us, wanted[i].time_us, EXACT_US) << "message " << i;
    }
    for (const auto& [note, on] : sounding_after(stop_at)) sounding.insert(note);
    // Every note-on that left has exactly one note-off, on its channel.
    std::map<std::string, int> balance;
    for (const timed_message& m : played) {
        if ((m.bytes[0] & 0xF0) != 0x90) continue;
        balance[text_of({m.bytes[0], m.bytes[1]})] += m.bytes[2] != 0 ? 1 : -1;
    }
    for (const auto& [note, count] : balance) EXPECT_EQ(count, 0) << "note " << note;
    // The stop: a note-off for each note sounding, then the pedal up; nothing else.
    std::multiset<std::string> sweep, expected_sweep;
    for (size_t i = stop_at; i < restore; ++i) sweep.insert(text_of(played[i].bytes));
    for (const std::string& note : sounding) expected_sweep.insert(note + " 00");
    expected_sweep.insert("b0 40 00");
    EXPECT_EQ(sweep, expected_sweep);
    EXPECT_GE(sounding.count("91 24"), 1u) << "the held note was sounding at the stop";

    // After Continue: the rest of the file, once each, the first with the time that was
    // left to it at the stop, the others at the file's intervals from it. The take-back came
    // after the last message the FIFO had delivered (and the pause after it) and before the
    // sweep, and the device counts the time left in whole ticks.
    const double sweep_us = played[stop_at].time_us;
    const double restore_us = played[restore].time_us;
    const size_t first = restore + 1 + restruck;
    const size_t received_messages = received / MESSAGE_BYTES - SONG_START_MESSAGES;
    ASSERT_GE(received_messages, 1u);
    ASSERT_LE(received_messages, stop_at) << "the FIFO delivered what had not played";
    const double last_received_us = wanted[received_messages - 1].time_us;
    const double time_left_us = played[first].time_us - restore_us;
    EXPECT_GE(time_left_us, wanted[stop_at].time_us - sweep_us - TICK_US)
        << "more time passed than before the sweep";
    EXPECT_LE(time_left_us,
              wanted[stop_at].time_us - last_received_us - STOP_INTO_INTERVAL_MS * 1000.0 + TICK_US)
        << "less time passed than between the last message delivered and the stop";
    for (size_t i = stop_at; i < wanted.size(); ++i) {
        const timed_message& m = played[first + (i - stop_at)];
        ASSERT_EQ(text_of(m.bytes), text_of(wanted[i].bytes)) << "message " << i;
        EXPECT_NEAR(m.time_us - played[first].time_us, wanted[i].time_us - wanted[stop_at].time_us,
                    EXACT_US)
            << "message " << i;
    }
}

}  // namespace
