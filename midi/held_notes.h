#pragma once
// The notes and sustain pedals that the file's queued entries have left on, so that a run
// that ends (stopped, or a song whose note-offs are missing) leaves nothing sounding, and a
// Continue can put the pedals back down. Only the player's entries count: notes played with
// the mouse are not the file's.

#include "midi/transpose.h"
#include "mpu/output_queue.h"

#include <cstdint>

namespace midi {

constexpr int MIDI_CHANNELS = 16;
constexpr int MIDI_NOTES = 128;
// Entries a stop can take back: the ring, the one the device holds, one blocked producer and
// what the player queued between the abort and its next check, with room to spare.
constexpr int HELD_LOG_SIZE = 512;

struct held_change {
    uint8_t kind = 0;  // held_change_kind
    uint8_t channel = 0;
    uint8_t key = 0;
    uint8_t before = 0;
};

struct held_notes {
    uint8_t sounding[MIDI_CHANNELS][MIDI_NOTES] = {};  // the note-on's velocity, 0 when off
    // The notes the last silence_held_notes ended, with their velocities: Continue sounds
    // them again, so the note-off the file still has for each ends a note that sounds.
    uint8_t released[MIDI_CHANNELS][MIDI_NOTES] = {};
    uint16_t pedal_down = 0;      // bit per channel
    uint16_t pedal_released = 0;  // channels whose pedal the last silence_held_notes lifted
    // One change per entry queued, newest last, for undoing what a stop took back.
    held_change log[HELD_LOG_SIZE] = {};
    uint32_t log_end = 0;
    uint32_t log_count = 0;
    // The offsets the file's sounding keys were transposed by: the log's undo leaves them,
    // since what a stop takes back is played again as it was queued.
    transpose_table transposed;
};

extern held_notes heldNotes;

// Each entry the player puts on the file ring is recorded by exactly one of these.
// velocity 0 is a note-off.
void note_queued(held_notes& held, int channel, int note, int velocity);
void controller_queued(held_notes& held, int channel, int controller, int value);
void other_queued(held_notes& held);
void entry_queued(held_notes& held, const QueueEntry& entry);

// The last count entries queued never played: their changes are undone, newest first.
void undo_taken_back(held_notes& held, uint32_t count);

// Queues, with ticks 0, a note-off for every note sounding and controller 64 = 0 on every
// channel with the pedal down; remembers those notes in released and those channels in
// pedal_released. Returns the number of entries queued.
uint32_t silence_held_notes(held_notes& held);
// Queues controller 64 = 127, ticks 0, on the channels silence_held_notes released.
void restore_pedals(held_notes& held);
// Queues a note-on, ticks 0, at its velocity, for each note silence_held_notes ended.
void restore_notes(held_notes& held);

}  // namespace midi
