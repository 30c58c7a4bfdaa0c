// The practice tempo on the real device path, on the real-time clock: PlayThread, the queue,
// its output thread and the device, MIDI OUT captured to a file. A change made while the song
// plays acts at once, not behind the entries already queued, and holds for Stop, Continue and
// the next Play, also when the device's factor was reset between the runs. The checks hold
// however the threads are scheduled: the stamps are the device's due times, and where a change
// lands is checked against bounds seconds wide, not against the moment it came.

#include "midi/player.h"
#include "mpu/output_queue.h"
#include "resources/resource_ids.h"
#include "tests/midi/play_session.h"
#include "ui/practice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace miditest;

namespace {

// Division 120 at 120 quarter notes a minute is the device's own timebase and tempo: file
// ticks are device ticks.
constexpr uint16_t DIVISION = 120;
// Long enough that the merge is far from the song's end at the stop (a stop after it leaves
// nothing to continue). Each note-on is told by its velocity, 1 to NOTES.
constexpr int NOTES = 100;
constexpr uint8_t KEY = 60;
constexpr uint32_t SPACING_TICKS = 12;  // 50 ms at 100 %
constexpr double SPACING_US = 50000;
constexpr double EXACT_US = 500;
constexpr int MPU_RESET_RELATIVE_TEMPO = 0xB1;
// The change comes once the first note has sounded and must act within this many notes
// (0.6 s); behind the queue it would act some 24 notes later.
constexpr int CHANGE_WITHIN_NOTES = 12;
constexpr int STOP_AFTER_NOTES = 30;

bytes song() {
    testsupport::smf_track track;
    for (int i = 0; i < NOTES; ++i) {
        track.events.push_back({i * SPACING_TICKS, {0x90, KEY, uint8_t(i + 1)}});
        track.events.push_back({i * SPACING_TICKS + SPACING_TICKS / 2, {0x80, KEY, 0}});
    }
    return testsupport::smf_build(0, DIVISION, {track});
}

// Waits until the song's key has been struck `notes` times at MIDI OUT (each stroke changes
// it twice); false after a generous limit.
bool wait_for_notes(const MpuSounding& before, ULONG notes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        MpuSounding sounding{};
        if (OutputSounding(&sounding) && sounding.changes - before.changes >= 2 * notes - 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

struct note_on {
    int number;  // its velocity
    double time_us;
};

// The file's note-ons of each run in the order they left: a run begins with the first note;
// a note struck again in a run (Continue sounding a held note) is left out.
std::vector<std::vector<note_on>> runs_of(const std::vector<timed_message>& captured) {
    std::vector<std::vector<note_on>> runs;
    std::vector<bool> seen(128, false);
    for (const timed_message& m : captured) {
        if (m.bytes.size() != 3 || (m.bytes[0] & 0xF0) != 0x90 || m.bytes[2] == 0) continue;
        if (m.bytes[2] == 1 && (runs.empty() || seen[1])) {
            runs.emplace_back();
            seen.assign(128, false);
        }
        if (runs.empty() || seen[m.bytes[2]]) continue;
        seen[m.bytes[2]] = true;
        runs.back().push_back({m.bytes[2], m.time_us});
    }
    return runs;
}

void queue_from_another_thread(int command) {
    std::thread([command] {
        QueueCommand(command);
        QueueDrain();
    }).join();
}

TEST(PracticeTempo, AChangeActsAtOnceAndHoldsForStopContinueAndPlay) {
    play_session session("practice_tempo", false);
    ASSERT_TRUE(session.output->opened);
    PracticeCommand(NULLHANDLE, IDM_NORMAL_TEMPO);
    const bytes file = song();
    ASSERT_TRUE(session.open(file));

    MpuSounding before{};
    ASSERT_TRUE(OutputSounding(&before));
    PracticeRunStarting();
    session.start(PlayThread);
    ASSERT_TRUE(wait_for_notes(before, 1)) << "the song did not get under way";
    // The song's first notes and all the ring holds are queued: Up twenty times, as a user
    // presses it while the song plays.
    for (int i = 0; i < 20; ++i) PracticeCommand(NULLHANDLE, IDM_FASTER);
    ASSERT_EQ(PracticeTempoPercent(), 200);
    ASSERT_TRUE(wait_for_notes(before, STOP_AFTER_NOTES));
    StopPlayer();
    ASSERT_TRUE(reports_window().wait_done());
    DosWaitThread(&session.thread, DCWW_WAIT);
    ASSERT_EQ(songFinished.load(), 0u) << "the song ended before the stop";
    QueueReset();  // as the window's Stop does

    PracticeRunStarting();
    ASSERT_TRUE(session.run(ContinueThread));
    // A reset of the device's factor between the runs: every run's start sets it again.
    queue_from_another_thread(MPU_RESET_RELATIVE_TEMPO);
    PracticeRunStarting();
    ASSERT_TRUE(session.run(PlayThread));
    const std::vector<std::vector<note_on>> runs = runs_of(session.finish());
    PracticeCommand(NULLHANDLE, IDM_NORMAL_TEMPO);

    ASSERT_EQ(runs.size(), 2u) << "the first Play with its Continue, and the second Play";
    ASSERT_EQ(runs[0].size(), size_t(NOTES));
    ASSERT_EQ(runs[1].size(), size_t(NOTES));
    // First run: 100 ms apart until the change, then 50 ms but for the one interval across
    // the stop, which is longer.
    size_t change = 0;
    while (change + 1 < runs[0].size() &&
           runs[0][change + 1].time_us - runs[0][change].time_us > SPACING_US - EXACT_US)
        ++change;
    EXPECT_LE(change, size_t(CHANGE_WITHIN_NOTES)) << "the change waited behind the queued song";
    std::printf("the change acted after note %zu of the first run\n", change + 1);
    int across_stop = 0;
    for (size_t i = change + 1; i + 1 < runs[0].size(); ++i) {
        const double interval = runs[0][i + 1].time_us - runs[0][i].time_us;
        if (std::fabs(interval - SPACING_US / 2) <= EXACT_US) continue;
        EXPECT_GT(interval, SPACING_US / 2) << "note " << i;
        ++across_stop;
    }
    EXPECT_LE(across_stop, 1) << "only the interval across the stop may differ";
    // The second Play, after the reset: 200 % from its first note.
    for (size_t i = 0; i + 1 < runs[1].size(); ++i)
        EXPECT_NEAR(runs[1][i + 1].time_us - runs[1][i].time_us, SPACING_US / 2, EXACT_US)
            << "note " << i << " of the second Play";
}

}  // namespace
