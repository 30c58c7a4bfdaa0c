#pragma once
// The player thread: Play loads the open file and merges its tracks into the output queue,
// Continue resumes where the last run stopped, or at the place a seek set (midi/seek.h).
// Reports go to hwndPlayer as posted messages.

#include "platform/os/os.h"
#include "platform/pm/pm.h"

#include <atomic>
#include <cstdint>

constexpr ULONG UM_PLAYER_DONE = WM_USER;           // last act of every run
constexpr ULONG UM_PLAYER_PLAYING = WM_USER + 1;    // right before the merge starts
constexpr ULONG UM_PLAYER_LOADING = WM_USER + 2;    // Play has read the header
constexpr ULONG UM_TRACK_LIMIT = WM_USER + 4;       // more than 16 tracks: the first 16 play
constexpr ULONG UM_SINGLE_TRACK = WM_USER + 5;      // format 0 declaring several tracks
constexpr ULONG UM_BAD_TRACK = WM_USER + 6;         // a track chunk header is invalid

// Thread entries, started with DosCreateThread after setting playerActive to 1. The argument
// is the id of the player thread started before (0 for none): the new run first waits for
// that thread to end, so two runs never overlap and the caller never waits:
//     DosCreateThread(&playerTid, PlayThread, playerTid, 0, 8192);
void PlayThread(ULONG previousThread);
void ContinueThread(ULONG previousThread);

// Hands the events of all tracks to the decoder in time order until every track has ended or
// playerActive is cleared; returns the number of tracks that have ended.
int MergeTracks();

// Stop, from any thread (Stop command, Open, closing the window, tarnelio-play's signals):
// clears playerActive and, while a run has entries to play (merging or draining), stops the
// output at once. The run then takes back what had not left MIDI OUT and keeps it for
// Continue, silences the notes and pedals the file left on, and ends within milliseconds;
// wait for it with DosWaitThread.
void StopPlayer();

// Total time of the song loaded by the current Play, in microseconds of the file's own
// tempo map (or SMPTE rate): set before UM_PLAYER_PLAYING is posted; -1 until then.
extern std::atomic<int64_t> songLengthUs;
// Device ticks from the last entry a run queued to the song's end (its last End of Track,
// a tempo track's included), once the run has merged the whole song; 0 until then. A
// player that waits for the song's end passes them to QueueFinish.
extern std::atomic<uint32_t> songTailTicks;

// Test-only: forgets the loaded song and all program-long player state (running status,
// event data, track table, song clock, held notes, replay list). No run may be active.
void PlayerResetForTest();
