#pragma once
// Each channel's state as it left MIDI OUT, so that a synth put in place while a song plays
// (driver.h: DRIVER_FN_SET_SOUND) hears the same programs, banks, controllers, pitch bend
// and its range as the one it replaces, before any message of the song that follows.
//
// Kept: the last system reset (0xFF) or General MIDI, GS or XG reset sent, which clears
// everything else; per channel the program, channel pressure, pitch bend, every controller
// below 120 that was set (bank select included), and the registered parameters' data
// entries (pitch bend range, fine and coarse tuning). Reset All Controllers (121) clears the
// controllers, pressure and pitch bend, as a General MIDI synth does; the mode messages
// (120, 122..127) carry no state worth repeating. Notes are not kept: what sounds at a
// switch ends with the synth that played it.

#include "platform/mpu401/device_core.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace mpu401 {

constexpr int CHANNEL_CONTROLLERS = 120;  // 0..119: 120 and above are mode messages
constexpr int KEPT_PARAMETERS = 3;         // RPN 0 bend range, 1 fine tuning, 2 coarse tuning

struct channel_mirror {
    std::optional<uint8_t> program;
    std::optional<uint8_t> pressure;
    std::optional<uint16_t> pitch_bend;  // 14 bits
    std::array<std::optional<uint8_t>, CHANNEL_CONTROLLERS> controllers{};
    // Per registered parameter: data entry MSB (6) and LSB (38).
    std::array<std::optional<uint8_t>, KEPT_PARAMETERS> parameter_msb{};
    std::array<std::optional<uint8_t>, KEPT_PARAMETERS> parameter_lsb{};
    // The parameter selected by 101/100 (both 127: none); data entry goes to it.
    uint8_t rpn_msb = 127;
    uint8_t rpn_lsb = 127;
    bool nrpn_selected = false;  // 99/98 came last: data entry is for a non-registered one
};

struct channel_state {
    std::vector<uint8_t> reset;  // the last reset message, whole; empty: none since the open
    std::array<channel_mirror, CHANNEL_COUNT> channels{};
    uint8_t running_status = 0;
};

// Follows one message that left MIDI OUT.
void channel_state_hear(channel_state& state, const midi_bytes& bytes);

// The messages that bring a fresh synth to state: the reset first, then channel by channel
// bank and program, controllers, registered parameters (the selection put back as it was),
// pitch bend and pressure.
std::vector<midi_bytes> channel_state_replay(const channel_state& state);

}  // namespace mpu401
