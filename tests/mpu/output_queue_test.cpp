// The output queue and its thread against the MPU401 driver: what leaves MIDI OUT, when,
// and what an abort hands back. Device times are read from the smf capture.

#include "tests/mpu/output_test_support.h"

#include "mpu/output_queue.h"
#include "platform/mpu401/driver.h"

#include <atomic>

using namespace outputtest;
using testsupport::timed_message;

namespace {

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;

// The driver's power-on timebase 120 at tempo 100: 5 ms a tick.
constexpr double US_PER_TICK = 5000;

constexpr int CC = 0xB0;
constexpr int VOLUME = 7;

std::vector<bytes> bytes_of(const std::vector<timed_message>& messages, size_t count) {
    std::vector<bytes> out;
    for (size_t i = 0; i < count && i < messages.size(); ++i)
        out.push_back(messages[i].bytes);
    return out;
}

TEST(OutputQueue, MessagesLeaveWithTheirStatusAndSevenBitData) {
    output_path path("layout");
    ASSERT_TRUE(path.open);
    on_player_thread([] {
        QueueNote(0, 17, 60, 100, 1);  // channel 17 is channel 1
        QueueNote(0, 17, 60, 100, 0);  // note off: velocity 0
        QueueMessage2(0, 3, 0xE0, 0x00, 0x40);
        QueueMessage1(0, 3, 0xD0, 5);
        QueueProgram(0, 2, 0x85);            // data bytes lose their top bit
        QueueNote(0, 0, 200, 300, 1);        // 200 & 0x7F, 300 & 0x7F
        QueueMessage2(0, 15, CC, VOLUME, 0x80);
        QueueFinish();
    });
    const std::vector<bytes> expected = {
        {0x91, 60, 100}, {0x91, 60, 0}, {0xE3, 0x00, 0x40}, {0xD3, 5},
        {0xC2, 0x05},    {0x90, 0x48, 0x2C}, {0xBF, VOLUME, 0x00},
    };
    std::vector<timed_message> out = path.close();
    EXPECT_EQ(bytes_of(out, expected.size()), expected);
    for (size_t i = 0; i < expected.size() && i < out.size(); ++i)
        EXPECT_EQ(out[i].time_us, 0) << "message " << i;
}

// Long intervals go out as timing overflows, commands act at their own tick without moving
// or silencing anything, and a system-exclusive message goes out at its tick.
TEST(OutputQueue, LongIntervalsAndCommandsKeepEveryStamp) {
    static const BYTE sysex[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    output_path path("stamps");
    ASSERT_TRUE(path.open);
    on_player_thread([] {
        QueueNote(0, 0, 60, 100, 1);              // held across both commands
        QueueMessage2(1000, 0, CC, VOLUME, 100);  // 4 overflows and 40
        QueueCommandData(0xE0, 200, 100);         // tempo 200 at tick 1100: 2.5 ms a tick
        QueueMessage2(40, 0, CC, VOLUME, 90);
        QueueMessage2(240, 0, CC, VOLUME, 80);    // exactly one overflow, timing 0
        QueueMessage2(480, 0, CC, VOLUME, 70);
        QueueCommand(0xC8);                       // timebase 192: 1.5625 ms a tick
        QueueMessage2(64, 0, CC, VOLUME, 60);
        QueueMessage2(0, 0, CC, VOLUME, 50);      // same instant
        QueueSysEx(32, sysex, sizeof sysex);
        QueueMessage2(64, 0, CC, VOLUME, 40);
        QueueCommandData(0xE0, 100, 480);         // 2 overflows, 0 left: no no-op
        QueueNote(64, 0, 60, 0, 0);               // timebase 192 at tempo 100: 3.125 ms
        QueueFinish();
    });
    std::vector<timed_message> all = path.close(false);
    struct row {
        double time_us;
        bytes message;
    };
    const std::vector<row> expected = {
        {0, {0x90, 60, 100}},
        {5'000'000, {0xB0, VOLUME, 100}},
        {5'600'000, {0xB0, VOLUME, 90}},
        {6'200'000, {0xB0, VOLUME, 80}},
        {7'400'000, {0xB0, VOLUME, 70}},
        {7'500'000, {0xB0, VOLUME, 60}},
        {7'500'000, {0xB0, VOLUME, 50}},
        {7'550'000, {sysex, sysex + sizeof sysex}},
        {7'650'000, {0xB0, VOLUME, 40}},
        {8'400'000 + 200'000, {0x90, 60, 0}},
    };
    ASSERT_GE(all.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(all[i].bytes, expected[i].message) << "message " << i;
        EXPECT_EQ(all[i].time_us, expected[i].time_us) << "message " << i;
    }
    // The first note sounded on through both halts until its own note-off.
    for (size_t i = 1; i + 1 < expected.size(); ++i)
        EXPECT_NE(all[i].bytes, (bytes{0x80, 60, 0})) << "message " << i;
}

TEST(OutputQueue, DrainHandsOverAndFinishPlaysOut) {
    {
        output_path path("drain");
        ASSERT_TRUE(path.open);
        on_player_thread([] {
            QueueDrain();  // an empty ring: the marker alone
            QueueMessage2(0, 0, CC, VOLUME, 1);
            QueueMessage2(10, 0, CC, VOLUME, 2);
            QueueDrain();
        });
        // Handed over is not played: the device still held the last entry at close.
        std::vector<timed_message> out = path.close();
        EXPECT_EQ(bytes_of(out, 5), (std::vector<bytes>{{0xB0, VOLUME, 1}}));
    }
    {
        output_path path("finish");
        ASSERT_TRUE(path.open);
        on_player_thread([] {
            QueueFinish();
            QueueMessage2(0, 0, CC, VOLUME, 1);
            QueueMessage2(10, 0, CC, VOLUME, 2);
            QueueFinish();
        });
        std::vector<timed_message> out = path.close();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].bytes, (bytes{0xB0, VOLUME, 2}));
        EXPECT_EQ(out[1].time_us, 10 * US_PER_TICK);
    }
    {
        output_path path("drain-empty");
        ASSERT_TRUE(path.open);
        on_player_thread([] {
            QueueDrain();
            QueueDrain();
        });
        EXPECT_TRUE(path.close().empty()) << "a drain of an empty ring plays nothing";
    }
}

// Far more entries than slots, with the indices wrapping several times, a reset after a
// drain in between: every entry once, in order, at its tick.
TEST(OutputQueue, WrapsAndResetsWithoutLosingOrder) {
    output_path path("wrap");
    ASSERT_TRUE(path.open);
    constexpr int FIRST = 130;
    constexpr int SECOND = 70;
    std::vector<double> expected_us;
    double at_us = 0;
    for (int i = 0; i < FIRST + SECOND; ++i) {
        at_us += (i % 3) * US_PER_TICK;
        expected_us.push_back(at_us);
    }
    on_player_thread([] {
        for (int i = 0; i < FIRST; ++i)
            QueueMessage2(i % 3, 0, CC, VOLUME, i & 0x7F);
        QueueDrain();
    });
    QueueReset();
    on_player_thread([] {
        for (int i = FIRST; i < FIRST + SECOND; ++i)
            QueueMessage2(i % 3, 1, CC, VOLUME, i & 0x7F);
        QueueFinish();
    });
    std::vector<timed_message> out = path.close();
    ASSERT_EQ(out.size(), size_t(FIRST + SECOND));
    for (int i = 0; i < FIRST + SECOND; ++i) {
        EXPECT_EQ(out[i].bytes, (bytes{uint8_t(CC | (i < FIRST ? 0 : 1)), VOLUME, uint8_t(i & 0x7F)}))
            << "entry " << i;
        EXPECT_EQ(out[i].time_us, expected_us[i]) << "entry " << i;
    }
}

TEST(OutputQueue, FailedReadAndWriteWarnAndPlayOn) {
    warnings seen;
    output_path path("faults");
    ASSERT_TRUE(path.open);
    // The first read waits out the driver's read wait and fails; the first write after it
    // fails too. Neither entry plays, the request read for the second stays in hand.
    mpu401::inject_fault(mpu401::fault_point::read, 0xFF01);
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 1);
        QueueMessage2(10, 0, CC, VOLUME, 2);
        QueueMessage2(10, 0, CC, VOLUME, 3);
        QueueMessage2(10, 0, CC, VOLUME, 4);
    });
    mpu401::inject_fault(mpu401::fault_point::write, 0xFF02);
    on_player_thread([] { QueueFinish(); });
    std::vector<timed_message> out = path.close();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, (bytes{0xB0, VOLUME, 3}));
    EXPECT_EQ(out[0].time_us, 10 * US_PER_TICK);
    EXPECT_EQ(out[1].bytes, (bytes{0xB0, VOLUME, 4}));
    EXPECT_EQ(out[1].time_us, 20 * US_PER_TICK);
    std::vector<warnings::warning> got = seen.taken();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].caption, "RecvData Error");
    EXPECT_EQ(got[0].text, "MPUFF01: Command timeout");
    EXPECT_EQ(got[1].caption, "SendData Error");
    EXPECT_EQ(got[1].text, "MPUFF02: No ACK");
}

TEST(OutputQueue, KeyboardNotesGoOutAtOnceBesideTheFile) {
    output_path path("keyboard");
    ASSERT_TRUE(path.open);
    ASSERT_TRUE(QueueIsKeyboardThread());
    // From the thread that opened the output: sent at once, even with a request outstanding.
    QueueNote(500, 2, 200, 300, 1);
    QueueProgram(500, 2, 0x87);
    bool other_is_keyboard = true;
    on_player_thread([&] {
        other_is_keyboard = QueueIsKeyboardThread();
        QueueMessage2(20, 0, CC, VOLUME, 1);
        QueueFinish();
    });
    EXPECT_FALSE(other_is_keyboard);
    std::vector<timed_message> out = path.close();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0].bytes, (bytes{0x92, 0x48, 0x2C}));
    EXPECT_EQ(out[0].time_us, 0);
    EXPECT_EQ(out[1].bytes, (bytes{0xC2, 0x07}));
    EXPECT_EQ(out[1].time_us, 0);
    EXPECT_EQ(out[2].bytes, (bytes{0xB0, VOLUME, 1})) << "the file's request was left alone";
    EXPECT_EQ(out[2].time_us, 20 * US_PER_TICK);
}

// Real time: the file's ring is full, its head due in 10 s and a producer blocked on it; a
// keyboard note still leaves, ahead of everything in the ring. (How soon: bench/output_timing.)
TEST(OutputQueueRealTime, KeyboardNoteOvertakesAFullRing) {
    output_path path("keyboard-full", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    QueueNote(0, 9, 40, 100, 1);
    std::atomic<int> returned{0};
    std::thread player([&] {
        QueueNote(2000, 0, 60, 100, 1);  // 10 s ahead
        returned++;
        for (int i = 0; i < QUEUE_SIZE + 5; ++i) {
            QueueMessage2(0, 0, CC, VOLUME, i);
            returned++;
        }
        QueueTakeBack();
    });
    ASSERT_TRUE(eventually([&] { return returned.load() == QUEUE_SIZE; }));
    QueueNote(0, 9, 41, 100, 1);
    // Give the note time to leave before the abort clears the device.
    EXPECT_FALSE(eventually([&] { return returned.load() > QUEUE_SIZE; },
                            std::chrono::milliseconds(100)))
        << "the 51st entry waits for space";
    QueueAbort();
    player.join();
    std::vector<timed_message> out = path.close();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, (bytes{0x99, 40, 100}));
    EXPECT_EQ(out[1].bytes, (bytes{0x99, 41, 100})) << "nothing of the file played before it";
}

// An abort with the ring full and a producer blocked: the device held entry comes back with
// its unplayed ticks, then the ring's entries and the blocked one, in order, exactly as they
// were put in; nothing of them plays and nothing is silenced.
TEST(OutputQueueRealTime, AbortTakesBackEverythingUnplayed) {
    static const BYTE sysex[] = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7};
    output_path path("abort-full", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    std::atomic<int> returned{0};
    std::vector<QueueEntry> taken;
    // Before anything is queued: the device cannot have counted the head for longer.
    const steady::time_point started = steady::now();
    std::thread player([&] {
        QueueNote(0, 0, 60, 100, 1);      // plays at once and keeps sounding
        QueueNote(2000, 0, 62, 100, 1);  // the head: 10 s of overflows
        QueueNote(300, 1, 64, 90, 1);
        QueueCommand(0xC8, 30);
        QueueCommandData(0xE0, 0xFA, 7);  // tempo 250: the data byte goes whole
        QueueSysEx(5, sysex, sizeof sysex);
        QueueProgram(0, 2, 9);
        QueueMessage1(3, 3, 0xD0, 0x45);
        returned = 8;
        for (int i = 0; i < QUEUE_SIZE; ++i) {
            QueueMessage2(1, 4, CC, VOLUME, i);
            returned++;
        }
        taken = QueueTakeBack();
        QueueNote(0, 0, 60, 0, 0);  // the sweep after the take-back plays as usual
        QueueFinish();
    });
    // The head, 6 more and 43 fill the 50 slots; the 44th waits for space.
    ASSERT_TRUE(eventually([&] { return returned.load() == 8 + 43; }));
    EXPECT_FALSE(eventually([&] { return returned.load() > 8 + 43; },
                            std::chrono::milliseconds(100)));
    QueueAbort();
    player.join();
    // Taken back by now: at most this much of the head was counted down.
    const double elapsed_ticks =
        std::chrono::duration<double, std::micro>(steady::now() - started).count() / US_PER_TICK;

    ASSERT_EQ(taken.size(), size_t(7 + QUEUE_SIZE));
    const QueueEntry& head = taken[0];
    EXPECT_EQ(head.kind, 4);
    EXPECT_EQ(bytes(head.bytes + 1, head.bytes + 4), (bytes{0x90, 62, 100}));
    EXPECT_LE(head.ticks, 2000u);
    EXPECT_GE(double(head.ticks), 2000 - elapsed_ticks - 2);
    EXPECT_EQ(head.bytes[0], head.ticks & 0xFF);

    struct row {
        int32_t kind;
        bytes entry_bytes;
        uint32_t ticks;
    };
    const row expected[] = {
        {4, {300 & 0xFF, 0x91, 64, 90}, 300}, {QUEUE_KIND_COMMAND, {0xC8}, 30},
        {QUEUE_KIND_COMMAND_DATA, {0xE0, 0xFA}, 7}, {QUEUE_KIND_SYSEX, {}, 5},
        {3, {0, 0xC2, 9}, 0}, {3, {3, 0xD3, 0x45}, 3},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const QueueEntry& entry = taken[1 + i];
        const row& r = expected[i];
        EXPECT_EQ(entry.kind, r.kind) << "entry " << i + 1;
        EXPECT_EQ(entry.ticks, r.ticks) << "entry " << i + 1;
        EXPECT_EQ(bytes(entry.bytes, entry.bytes + r.entry_bytes.size()), r.entry_bytes)
            << "entry " << i + 1;
    }
    EXPECT_EQ(taken[4].data, sysex);
    EXPECT_EQ(taken[4].dataLength, sizeof sysex);
    for (int i = 0; i < QUEUE_SIZE; ++i) {
        const QueueEntry& entry = taken[7 + i];
        EXPECT_EQ(bytes(entry.bytes, entry.bytes + 4), (bytes{1, 0xB4, VOLUME, uint8_t(i)}))
            << "volume entry " << i;
    }

    std::vector<timed_message> out = path.close();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, (bytes{0x90, 60, 100}));
    EXPECT_EQ(out[1].bytes, (bytes{0x90, 60, 0})) << "the sweep; nothing taken back played";
}

// The device holds an event with ticks to go while the player waits in QueueFinish: the
// abort ends the wait and the event comes back with what is left of its ticks.
TEST(OutputQueueRealTime, AbortDuringFinishTakesBackTheHeldEvent) {
    output_path path("abort-held", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    std::vector<QueueEntry> taken;
    std::atomic<bool> finishing{false};
    const steady::time_point started = steady::now();
    std::thread player([&] {
        // A relative tempo of 1/64: 320 ms a tick, so the held event is a minute away.
        QueueCommandData(0xE1, 0x01);
        QueueMessage2(0, 0, CC, VOLUME, 1);
        QueueMessage2(200, 0, CC, VOLUME, 2);  // no overflow
        QueueDrain();  // both handed over: the first has played, the device holds the second
        finishing = true;
        QueueFinish();
        taken = QueueTakeBack();
    });
    ASSERT_TRUE(eventually([&] { return finishing.load(); }));
    QueueAbort();
    player.join();
    const double elapsed_ticks =
        std::chrono::duration<double, std::micro>(steady::now() - started).count() / (64 * US_PER_TICK);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(bytes(taken[0].bytes + 1, taken[0].bytes + 4), (bytes{0xB0, VOLUME, 2}));
    EXPECT_LE(taken[0].ticks, 200u);
    EXPECT_GE(double(taken[0].ticks), 200 - elapsed_ticks - 2);

    // An abort that no take-back follows ends with the reset; the queue then plays on.
    QueueAbort();
    QueueReset();
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 3);
        QueueFinish();
    });
    std::vector<timed_message> out = path.close();
    EXPECT_EQ(bytes_of(out, 5), (std::vector<bytes>{{0xB0, VOLUME, 1}, {0xB0, VOLUME, 3}}));
}

// Real time: a run's first entry starts the device's time line anew, both with the start's
// request still unread and with the one a finish read: nothing plays late against a time
// line that went on while nothing was queued.
TEST(OutputQueueRealTime, EachRunStartsTheTimeLineAnew) {
    constexpr auto IDLE = std::chrono::milliseconds(60);
    output_path path("idle-spell", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    std::this_thread::sleep_for(IDLE);  // the request of the start waits unanswered
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 1);
        QueueMessage2(20, 0, CC, VOLUME, 2);
        QueueFinish();
    });
    std::this_thread::sleep_for(IDLE);  // the request the finish read waits in hand
    on_player_thread([] {
        QueueMessage2(20, 0, CC, VOLUME, 3);
        QueueFinish();
    });
    std::vector<timed_message> out = path.close();
    ASSERT_EQ(out.size(), 3u);
    const double idle_us = std::chrono::duration<double, std::micro>(IDLE).count();
    EXPECT_GE(out[0].time_us, idle_us) << "the first entry counts from its own arrival";
    EXPECT_EQ(out[1].time_us - out[0].time_us, 20 * US_PER_TICK);
    EXPECT_GE(out[2].time_us - out[1].time_us, idle_us + 20 * US_PER_TICK)
        << "after the finish, the interval counts from the end of the idle spell";
}

// Real time: in mid-run the ring runs dry, as when the player thread is starved. The entry
// that comes late plays at once but keeps its place on the time line, and so does the rest
// of the run, across a command's halt too: lateness is caught up, never turned into drift.
TEST(OutputQueueRealTime, LatenessInMidRunIsCaughtUp) {
    output_path path("starved", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 1);
        QueueMessage2(2, 0, CC, VOLUME, 2);
    });
    // The rest is due 10 ms after the second entry and comes 100 ms after the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    on_player_thread([] {
        QueueMessage2(2, 0, CC, VOLUME, 3);
        QueueCommandData(0xE0, 200, 2);  // tempo 200: 2.5 ms a tick
        QueueMessage2(4, 0, CC, VOLUME, 4);
        QueueFinish();
    });
    std::vector<timed_message> out = path.close();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].time_us - out[0].time_us, 2 * US_PER_TICK);
    EXPECT_EQ(out[2].time_us - out[1].time_us, 2 * US_PER_TICK);
    EXPECT_EQ(out[3].time_us - out[2].time_us, 2 * US_PER_TICK + 4 * 2500);
}

// A reset with entries still queued (its callers drain first, but a reset must never leave
// the output thread inside an entry whose slot is gone): they are dropped, and what comes
// after plays from a clean ring.
TEST(OutputQueueRealTime, ResetDropsWhatIsStillQueued) {
    output_path path("reset-pending", clock_kind::real_time);
    ASSERT_TRUE(path.open);
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 1);
        QueueDrain();  // handed over: it has played
        QueueMessage2(2000, 0, CC, VOLUME, 2);  // 10 s ahead
        QueueMessage2(0, 0, CC, VOLUME, 3);
    });
    QueueReset();
    on_player_thread([] {
        QueueMessage2(0, 0, CC, VOLUME, 4);
        QueueMessage2(4, 0, CC, VOLUME, 5);
        QueueFinish();
    });
    std::vector<timed_message> out = path.close();
    ASSERT_EQ(bytes_of(out, 5),
              (std::vector<bytes>{{0xB0, VOLUME, 1}, {0xB0, VOLUME, 4}, {0xB0, VOLUME, 5}}));
    EXPECT_EQ(out[2].time_us - out[1].time_us, 4 * US_PER_TICK);
}

TEST(OutputQueue, TakeBackWithoutAbortReturnsNothing) {
    output_path path("no-abort");
    ASSERT_TRUE(path.open);
    std::vector<QueueEntry> taken{QueueEntry{}};
    on_player_thread([&] { taken = QueueTakeBack(); });
    EXPECT_TRUE(taken.empty());
}

}  // namespace

// With clock to host on at every tick, the 0xFD bytes between the requests are counted and
// never answered as requests: the song plays exactly as without them.
TEST(OutputQueue, ClockMarksAreCountedAndNeverTakenForRequests) {
    constexpr int NOTES = 20;
    constexpr int SPACING_TICKS = 10;
    output_path path("clock_marks");
    ASSERT_TRUE(path.open);
    on_player_thread([] {
        QueueCommandData(0xE7, 4);  // one mark a tick
        QueueCommand(0x95);
        for (int i = 0; i < NOTES; ++i)
            QueueNote(i == 0 ? 0 : SPACING_TICKS, 0, 60 + i, 100, 1);
        QueueFinish();
    });
    const uint32_t marks = OutputClockMarks();
    std::vector<timed_message> out = path.close();
    ASSERT_GE(out.size(), size_t(NOTES));  // then the note-offs of the close
    for (int i = 0; i < NOTES; ++i) {
        EXPECT_EQ(out[i].bytes, (bytes{0x90, uint8_t(60 + i), 100})) << "note " << i;
        EXPECT_EQ(out[i].time_us, i * SPACING_TICKS * US_PER_TICK) << "note " << i;
    }
    // The marks of ticks 1..189 come before the last request, at tick 190; the one of tick
    // 190 follows that request.
    const uint32_t last_tick = (NOTES - 1) * SPACING_TICKS;
    EXPECT_GE(marks, last_tick - 1);
    EXPECT_LE(marks, last_tick);
}
