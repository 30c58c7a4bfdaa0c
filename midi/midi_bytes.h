#pragma once
// The bytes of the file format, of MIDI and of the MPU-401 that more than one file of the
// player names.

#include <cstdint>

namespace midi {

constexpr uint8_t STATUS_FLAG = 0x80;
constexpr uint8_t META_EVENT = 0xFF;
constexpr uint8_t SYSEX_EVENT = 0xF0;
constexpr uint8_t SYSEX_ESCAPE = 0xF7;

constexpr int MIDI_NOTE_OFF = 0x80;
constexpr int MIDI_NOTE_ON = 0x90;
constexpr int MIDI_KEY_PRESSURE = 0xA0;
constexpr int MIDI_CONTROL_CHANGE = 0xB0;
constexpr int MIDI_PROGRAM_CHANGE = 0xC0;
constexpr int MIDI_CHANNEL_PRESSURE = 0xD0;
constexpr int MIDI_PITCH_BEND = 0xE0;

constexpr int CC_SUSTAIN = 64;
constexpr int CC_RESET_ALL_CONTROLLERS = 121;
constexpr int CC_ALL_NOTES_OFF = 123;

constexpr int MPU_SET_TEMPO = 0xE0;
constexpr int MPU_CLOCKS_PER_BEAT = 0xE4;
constexpr int MPU_BEATS_PER_MEASURE = 0xE6;

}  // namespace midi
