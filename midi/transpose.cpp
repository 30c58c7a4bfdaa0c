#include "midi/transpose.h"

#include "midi/midi_bytes.h"

namespace midi {

std::atomic<int> transposeSemitones{0};

bool transpose_message(transpose_table& table, int status, int& key, int velocity,
                       int semitones) {
    const int kind = status & 0xF0;
    const int channel = status & 0x0F;
    const bool note_on = kind == MIDI_NOTE_ON && velocity != 0;
    const bool note_off = kind == MIDI_NOTE_OFF || (kind == MIDI_NOTE_ON && velocity == 0);
    if (!note_on && !note_off && kind != MIDI_KEY_PRESSURE) return true;

    uint8_t& struck = table.struck[channel][key & 0x7F];
    const int now = channel == DRUM_CHANNEL ? 0 : semitones;
    // A key struck again before its note-off keeps the offset it sounds with, so that the one
    // note-off the file sends for it ends what sounds.
    const int offset = struck != 0 ? struck - STRUCK_BIAS : now;
    if (note_on) struck = uint8_t(offset + STRUCK_BIAS);
    if (note_off) struck = 0;
    const int moved = (key & 0x7F) + offset;
    if (moved < 0 || moved > 127) return false;
    key = moved;
    return true;
}

}  // namespace midi
