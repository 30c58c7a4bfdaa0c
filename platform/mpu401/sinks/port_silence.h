#pragma once
// The last messages of a port sink (ALSA, raw MIDI, JACK): All Sound Off and All Notes Off
// on every channel, so a synth on the far end stops sounding when the program ends even if
// it missed a note-off.

#include <array>
#include <cstdint>

namespace mpu401 {

constexpr uint8_t STATUS_CONTROL_CHANGE = 0xB0;
constexpr uint8_t CONTROLLER_ALL_SOUND_OFF = 120;
constexpr uint8_t CONTROLLER_ALL_NOTES_OFF = 123;
constexpr int MIDI_CHANNEL_COUNT = 16;
constexpr int PORT_SILENCE_COUNT = 2 * MIDI_CHANNEL_COUNT;

using short_message = std::array<uint8_t, 3>;

// Channel by channel: controller 120, then 123.
inline std::array<short_message, PORT_SILENCE_COUNT> port_silence() {
    std::array<short_message, PORT_SILENCE_COUNT> messages{};
    for (int channel = 0; channel < MIDI_CHANNEL_COUNT; ++channel) {
        const uint8_t status = static_cast<uint8_t>(STATUS_CONTROL_CHANGE | channel);
        messages[2 * channel] = {status, CONTROLLER_ALL_SOUND_OFF, 0};
        messages[2 * channel + 1] = {status, CONTROLLER_ALL_NOTES_OFF, 0};
    }
    return messages;
}

}  // namespace mpu401
