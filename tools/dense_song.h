#pragma once
// Generated General MIDI songs for measuring the synth's loudness and render speed: every
// channel plays loud chords and the drums play on every sixteenth, so a song is as dense and
// as loud as a file gets.

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct dense_song_shape {
    int seconds = 30;
    int channels = 16;     // 1..16; channel 10 (index 9) is the drum kit when included
    int chord_notes = 6;   // notes per chord on each melodic channel
    int velocity = 127;    // of every note, chords and drums
    int chord_beats = 2;   // a new chord every this many quarters at 120 per minute
    uint32_t seed = 1;     // picks the programs and the chord roots
};

// A format 0 Standard MIDI File (division 480, 120 quarters per minute): volume and
// expression set on each channel, then chords held until the next one, drums on every
// sixteenth, and every note ended before the song's last tick.
std::vector<uint8_t> dense_song(const dense_song_shape& shape);

// Writes bytes to path; false with a reason on failure.
bool write_song(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace tools
