#pragma once
// Transposing the file's notes for practice: every note of the file moves by the same number
// of semitones, but the drum channel, whose keys are instruments, not pitches. A note moved
// out of MIDI's range is left out, and so is everything that follows it on its key (its
// note-off, its key pressure): nothing wraps round to another octave. Each sounding key
// remembers the offset it was struck with, so a change of the setting in mid-note never
// leaves a note hanging. Only the file's messages pass through here; what the piano plays
// itself keeps its pitch.

#include <atomic>
#include <cstdint>

namespace midi {

constexpr int TRANSPOSE_MIN = -12;
constexpr int TRANSPOSE_MAX = 12;
constexpr int DRUM_CHANNEL = 9;  // MIDI channel 10

// The setting, in semitones: written by the window, read by the player as it decodes.
extern std::atomic<int> transposeSemitones;

// The offset each key of the file was struck with, by channel and the file's key; 0 while the
// key is not held (else the offset + STRUCK_BIAS). Play starts it empty (it lives with the
// held notes).
constexpr uint8_t STRUCK_BIAS = 64;
struct transpose_table {
    uint8_t struck[16][128] = {};
};

// Moves a note-on, note-off or key pressure message (status, key) by the setting, with
// semitones the setting in force now; any other message passes unchanged. False when the
// message is to be left out: its key moved out of 0..127.
bool transpose_message(transpose_table& table, int status, int& key, int velocity,
                       int semitones);

}  // namespace midi
