#pragma once
// Position and seek. A Play scans the whole song once (its tempo and metre map, and the
// channel state every so often); a run can then start at any tick: it sends the song's
// system-exclusive messages before that tick, the tempo and metre and every channel's
// state there, and plays on from the tick without striking the notes that began before it.
// While a run plays, its position comes from the device's own clock (clock to host).

#include "midi/loop.h"
#include "midi/reader.h"
#include "midi/song_map.h"
#include "midi/song_clock.h"

#include <cstdint>
#include <memory>

// From the main thread. Moves the place the song goes on from to tick (kept within the song)
// and makes the song one that Continue resumes there, with the channel state of that place.
// Returns true when a run was playing: it has been stopped (as by StopPlayer), and the caller
// starts ContinueThread as its Continue does, which plays on from tick. Does nothing and
// returns false while no song has been scanned (before the first Play of a file).
bool SeekPlayer(uint32_t tick);

// The tick playback has reached: from the device's clock while a run plays (with the
// position clock on), the place a stop or a seek left otherwise.
uint32_t PositionTick();

// The map of the song the last Play scanned, or null (before it, while loading, after Open).
std::shared_ptr<const midi::song_map> SongMap();

// With on, every run turns the device's clock to host on at its start and off at its end,
// so that PositionTick follows the music; off (the default), runs queue no clock commands.
void SetPositionClock(bool on);

// The open file is another: its map and place are forgotten (from the main thread, with no
// run active).
void ForgetSongPosition();

namespace midi {

// The player's side, on the player thread.

// At Play, with the tracks just loaded: forgets the place and any pending seek, scans the
// whole song (decoding nothing live) and keeps its map and chase points. Returns the song's
// length in microseconds, or -1 when a Stop cut the scan short.
int64_t scan_song(const division_plan& plan, int tracks);

// What every run from the song's start sends first (player.cpp): the timebase, the tempo,
// and every channel's controllers reset and notes off; the first entry after first_ticks,
// the others with 0.
void queue_song_start(const division_plan& plan, int tempo_bpm, uint32_t first_ticks = 0);

// At the start of a Continue that runs: true with tick when a seek is pending (which is
// taken). Either way the run counts as playing for SeekPlayer from here.
bool begin_continue_run(uint32_t& tick);
// A Play that has scanned its song starts its run at 0.
void begin_play_run();

// Puts the live merge (trackTable, the decoder's statuses, songClock, heldNotes) at tick and
// queues the start of a run there: the song start with the tempo and metre in force, the
// system-exclusive messages before tick, every channel's state, all with ticks 0.
void start_run_at(uint32_t tick);

// The loop (midi/loop.h), on the player thread.
// Works out the state at the loop's start for its passes, while nothing the song queued is
// waiting to play (at the start of a run, before its first entry): a run that reaches B
// then goes back without a scan. Nothing when the loop is off or the state is ready.
void prepare_loop_start();
// As the live merge goes on at merge_tick in a pass that began at pass_began (the run's
// start, or A): true when the loop is on, the pass began before B and the merge has no event
// left before B (none at merge_tick either); range is the loop it read.
bool loop_end_reached(uint64_t merge_tick, uint64_t pass_began, loop_range& range);
// At B (or at once, when the merge is past it): the notes sounding end and the pedals lift,
// A's state follows with ticks 0, and the live merge is put at A. Returns A.
uint64_t loop_back(const loop_range& range, uint64_t merge_tick);
// Before the live merge decodes the event at the slot: a system-exclusive event that an
// earlier pass played gets its length back (the play wrote F0 over its last byte).
void ready_sysex(const TrackSlot& slot);

// The clock to host of a run that starts at tick: on (when SetPositionClock wants it), with
// the position counted from here. Queued as two entries recorded in heldNotes. A run that
// resumes a stopped one (its replay) keeps the loop's returns the stopped run had queued.
void queue_position_clock_on(uint32_t tick, bool resumes = false);
// Queues the clock off when a run turned it on; returns the entries queued (0 or 1).
uint32_t queue_position_clock_off();
// The run was stopped: the position stays where the device's clock is now.
void hold_position_at_stop();
// The run has ended; songFinished says whether the song played out.
void end_positioned_run();

// For each note message the live merge plays (strikes for a note-on of velocity above 0):
// true for the end of a note that began before the place a run started at and never
// sounded, so that it is not sent either.
bool passed_note_ends(int channel, int note, bool strikes);

// Returns once no run is merging (player.cpp): a stopped run leaves its merge within
// milliseconds.
void wait_for_merge_end();

// Test-only: forgets every seek and position state.
void reset_seek_for_test();

}  // namespace midi
