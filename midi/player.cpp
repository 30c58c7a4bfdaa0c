#include "midi/player.h"

#include "midi/decoder.h"
#include "midi/held_notes.h"
#include "midi/merge.h"
#include "midi/midi_bytes.h"
#include "midi/playback_state.h"
#include "midi/reader.h"
#include "midi/seek.h"
#include "midi/song_clock.h"
#include "midi/song_reset.h"
#include "mpu/output_queue.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

std::atomic<int64_t> songLengthUs{-1};
std::atomic<uint32_t> songTailTicks{0};

namespace {

using namespace midi;

// Entries that a stop took back before they left MIDI OUT, in order; Continue queues them
// first, Play forgets them. Their system-exclusive data points into the track buffers.
std::vector<QueueEntry> replayList;

// The file tick the live merge has reached, and where its pass began (the run's start, or
// A on a return from B): kept for Continue, set by Play, a seek and the loop.
uint64_t mergeTick = 0;
uint64_t passBegan = 0;

// Stop's fast path against the end of a run: StopPlayer aborts the output only while a run
// has entries to play (from its start until its last drain), so every abort is followed by
// exactly one take-back on the player thread.
std::mutex runLock;
bool runQueuing = false;
bool runAborted = false;

// A seek that stops a run starts the next at once, and sets playerActive for it: the stopped
// run must have left its merge first, or it would take the new run's playerActive for its own.
// A run counts as merging from its start (begin_run) to the merge's end.
std::mutex mergeLock;
std::condition_variable mergeLeft;
bool merging = false;

void set_merging(bool now) {
    std::lock_guard<std::mutex> lock(mergeLock);
    merging = now;
    if (!now) mergeLeft.notify_all();
}

void post(ULONG message) {
    WinPostMsg(hwndPlayer, message, 0, 0);
}

void wait_for(ULONG previous_thread) {
    if (previous_thread == 0) return;
    TID tid = previous_thread;
    DosWaitThread(&tid, DCWW_WAIT);
}

// False when a Stop came before the run began, when it had nothing to abort: a Continue then
// queues nothing (its replay list would play out in full), and the song stays where the last
// run left it.
bool begin_run() {
    std::lock_guard<std::mutex> lock(runLock);
    runQueuing = playerActive.load() != 0;
    runAborted = false;
    if (runQueuing) set_merging(true);
    return runQueuing;
}

bool run_aborted() {
    std::lock_guard<std::mutex> lock(runLock);
    return runAborted;
}

// From here a Stop has nothing to abort. True when an abort came that is not taken back yet.
bool end_run(bool taken_back) {
    std::lock_guard<std::mutex> lock(runLock);
    bool untaken = runAborted && !taken_back;
    runQueuing = false;
    runAborted = false;
    return untaken;
}

// The entries that an abort kept from the device never played: what they did to the held
// notes is undone.
std::vector<QueueEntry> take_back() {
    std::vector<QueueEntry> entries = QueueTakeBack();
    undo_taken_back(heldNotes, uint32_t(entries.size()));
    return entries;
}

// After the merge: what a stop left unplayed becomes the replay list, what the file has left
// sounding is silenced, and the run drains. A Stop during the drain cuts it short too; what
// it takes back of the song (not of the silencing) is kept for Continue when the merge had
// not reached the song's end.
void settle_run() {
    bool stopped = run_aborted();
    replayList.clear();
    if (stopped) {
        hold_position_at_stop();
        replayList = take_back();
    }
    uint32_t silencing = silence_held_notes(heldNotes);
    if (stopped) silencing += queue_position_clock_off();
    QueueDrain();
    if (end_run(stopped)) {
        hold_position_at_stop();
        std::vector<QueueEntry> late = take_back();
        if (songFinished.load() == 0 && late.size() > silencing)
            replayList.assign(late.begin(), late.end() - silencing);
        silence_held_notes(heldNotes);
        queue_position_clock_off();
        QueueDrain();
    } else if (!stopped) {
        // A command goes out once everything before it has played: the clock goes off when
        // the song's last note has, and nothing waits for that here.
        queue_position_clock_off();
    }
    end_positioned_run();
}

int track_count_to_merge() {
    int count = midiHeader.trackCount;
    return count < 0 ? 0 : (count > MAX_TRACKS ? MAX_TRACKS : count);
}

// A Play that cannot load its song ends with nothing to continue.
void end_unplayed_run() {
    playerActive.store(0);
    set_merging(false);
    if (end_run(false)) take_back();
    songFinished.store(1);
    post(UM_PLAYER_DONE);
}

}  // namespace

// Every Play starts clean and at the default tempo, whatever the last file left; a run from
// a seek starts as clean, at the tempo in force there.
void midi::queue_song_start(const division_plan& plan, int tempo_bpm, uint32_t first_ticks) {
    QueueCommand(plan.timebase_command, first_ticks);
    other_queued(heldNotes);
    QueueCommandData(MPU_SET_TEMPO, tempo_bpm, 0);
    other_queued(heldNotes);
    if (size_t length = 0; const BYTE* reset = SongResetSysEx(&length)) {
        QueueSysEx(0, reset, static_cast<uint32_t>(length));
        other_queued(heldNotes);
    }
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        QueueMessage2(0, channel, MIDI_CONTROL_CHANGE, CC_RESET_ALL_CONTROLLERS, 0);
        controller_queued(heldNotes, channel, CC_RESET_ALL_CONTROLLERS, 0);
        QueueMessage2(0, channel, MIDI_CONTROL_CHANGE, CC_ALL_NOTES_OFF, 0);
        other_queued(heldNotes);
    }
}

void PlayThread(ULONG previousThread) {
    wait_for(previousThread);
    begin_run();  // a Stop that came before stops the loading
    songLengthUs.store(-1);
    ForgetSongPosition();
    if (!RewindMidiFile()) {
        end_unplayed_run();
        return;
    }
    midiHeader = ReadHeader();
    post(UM_PLAYER_LOADING);
    if (midiHeader.format != 0 && midiHeader.trackCount > MAX_TRACKS) {
        post(UM_TRACK_LIMIT);
        midiHeader.trackCount = MAX_TRACKS;
    }
    if (midiHeader.format == 0 && midiHeader.trackCount > 1) {
        post(UM_SINGLE_TRACK);
        midiHeader.trackCount = 1;
    }

    division_plan plan = plan_division(midiHeader.division);
    if (plan.unusable) {
        char text[40];
        std::snprintf(text, sizeof text, "unusable division 0x%04x",
                      unsigned(midiHeader.division));
        ReportDecodeError(text);
    }
    songClock = start_clock(plan);
    mergeTick = passBegan = 0;
    heldNotes = held_notes{};
    replayList.clear();
    queue_song_start(plan, DEFAULT_TEMPO_BPM);

    LoadResult result = LoadTracks(track_count_to_merge());
    if (result == LOAD_BAD_TRACK_HEADER) {
        post(UM_BAD_TRACK);
        end_unplayed_run();
        return;
    }
    if (result == LOAD_LOADED) {
        songLengthUs.store(scan_song(plan, track_count_to_merge()));
        begin_play_run();
        prepare_loop_start();
        queue_position_clock_on(0);
    }

    post(UM_PLAYER_PLAYING);
    MergeTracks();
    settle_run();
    if (result == LOAD_STOPPED) {
        // Half a song cannot be continued.
        songFinished.store(1);
        replayList.clear();
    }
    post(UM_PLAYER_DONE);
}

void ContinueThread(ULONG previousThread) {
    wait_for(previousThread);
    post(UM_PLAYER_PLAYING);
    if (!begin_run()) {
        post(UM_PLAYER_DONE);
        return;
    }
    uint32_t seek_tick = 0;
    const bool seeks = begin_continue_run(seek_tick);
    prepare_loop_start();
    if (seeks) {
        // What a stop left to replay belongs to the old place.
        replayList.clear();
        start_run_at(seek_tick);
        mergeTick = passBegan = std::min(seek_tick, SongMap() ? SongMap()->length_ticks : seek_tick);
        queue_position_clock_on(seek_tick);
    } else {
        queue_position_clock_on(PositionTick(), true);
        restore_pedals(heldNotes);
        restore_notes(heldNotes);
        std::vector<QueueEntry> replay = std::move(replayList);
        replayList.clear();
        for (const QueueEntry& entry : replay) {
            QueueReplay(entry);
            entry_queued(heldNotes, entry);
        }
    }
    MergeTracks();
    settle_run();
    post(UM_PLAYER_DONE);
}

void midi::wait_for_merge_end() {
    std::unique_lock<std::mutex> lock(mergeLock);
    mergeLeft.wait(lock, [] { return !merging; });
}

int MergeTracks() {
    songFinished.store(0);
    songTailTicks.store(0);
    int n = track_count_to_merge();
    reset_loop_passes();
    // A return from B puts the merge back at A, where tracks that had ended go on again: each
    // pass is a merge of its own, which counts them afresh. The merge is asked to go on
    // between the events of a tick and the next tick's first, where it can stop before B.
    loop_range loop;
    bool at_loop_end = false;
    int ended = 0;
    do {
        at_loop_end = false;
        ended = merge_tracks(
            trackTable, n,
            [](TrackSlot& slot, int32_t timing, int track) {
                if (timing > 0) mergeTick += uint32_t(timing);
                ready_sysex(slot);
                DecodeEvent(slot, timing, track);
            },
            [&] {
                return playerActive.load() != 0 && !(at_loop_end = loop_end_reached(mergeTick, passBegan, loop));
            });
        if (at_loop_end) mergeTick = passBegan = loop_back(loop, mergeTick);
    } while (at_loop_end && playerActive.load() != 0);
    release_held_messages();
    if (ended == n) {
        songTailTicks.store(device_ticks_due(songClock));
        songFinished.store(1);
    }
    playerActive.store(0);
    set_merging(false);
    return ended;
}

void StopPlayer() {
    std::lock_guard<std::mutex> lock(runLock);
    playerActive.store(0);
    if (runQueuing && !runAborted) {
        QueueAbort();
        runAborted = true;
    }
}

void PlayerResetForTest() {
    {
        std::lock_guard<std::mutex> lock(runLock);
        runQueuing = false;
        runAborted = false;
    }
    release_tracks();
    reset_decoder();
    midiHeader = MidiHeader{};
    songClock = start_clock(plan_division(FALLBACK_DIVISION));
    heldNotes = held_notes{};
    mergeTick = passBegan = 0;
    replayList.clear();
    replayList.shrink_to_fit();
    songLengthUs.store(-1);
    songFinished.store(1);
    reset_seek_for_test();
}
