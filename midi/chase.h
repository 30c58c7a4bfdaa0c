#pragma once
// The channel state a song has reached at a tick, collected from its messages without playing
// them, and queued as messages so that a run starting there sounds as if it had played from
// the start: bank and program, every controller, the RPN and NRPN parameters set through
// data entry, pitch bend and channel pressure. Notes are not state: none is struck again.

#include "midi/held_notes.h"

#include <cstdint>
#include <vector>

namespace midi {

constexpr int MIDI_CONTROLLERS = 128;
constexpr int16_t UNSET = -1;

// A parameter selected with controllers 101/100 (RPN) or 99/98 (NRPN) and set through data
// entry (6 and 38).
struct parameter_value {
    bool nrpn = false;
    uint8_t msb = 0, lsb = 0;
    int16_t data_msb = UNSET, data_lsb = UNSET;
};

struct channel_state {
    int16_t controller[MIDI_CONTROLLERS];  // UNSET until the song sets one
    int16_t program = UNSET;
    int16_t bend = UNSET;  // 14 bits
    int16_t pressure = UNSET;
    bool nrpn_selected = false;  // data entry goes to the NRPN (99/98) rather than the RPN
    std::vector<parameter_value> parameters;
    channel_state();
};

// What a whole song touches on a channel, whatever the tick: what a run starting anywhere
// must set, to the value at its start or to the default, since a run before it may have left
// any of these changed.
struct channel_use {
    bool controller[MIDI_CONTROLLERS] = {};
    bool program = false, bend = false, pressure = false;
    std::vector<parameter_value> parameters;  // those set anywhere, values unused
};

struct chase_state {
    channel_state channels[MIDI_CHANNELS];
    uint8_t sounding[MIDI_CHANNELS][MIDI_NOTES] = {};  // begun before the tick and not ended
    uint32_t sysex_count = 0;  // system exclusive messages before the tick
};

// A channel message of the song (key pressure changes nothing).
void chase_message(chase_state& state, uint8_t status, uint8_t data1, uint8_t data2);
// The parameters are not among them: those are the ones the chase state holds at the end.
void note_use(channel_use (&use)[MIDI_CHANNELS], uint8_t status, uint8_t data1);

// Queues, with ticks 0, the state of every channel as use says it must be set, leaving out
// what filters leave out of play (FILTER_* bits); each entry goes to heldNotes' log.
void queue_chase_state(const chase_state& state, const channel_use (&use)[MIDI_CHANNELS],
                       uint16_t filters);

// The value a controller has before a song sets it, as General MIDI devices reset it.
int default_controller(int controller);

}  // namespace midi
