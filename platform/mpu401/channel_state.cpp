/*
 * Mirrors the lasting state of the MIDI channels from the messages sent, and turns that mirror
 * back into messages. channel_state_hear takes one message at a time, resolves running status and
 * stores values by channel, passing control changes to hear_control. channel_state_replay only
 * reads the mirror and writes its messages in an order a synth can act on. Both work on the
 * caller's channel_state and take no lock, so calls on the same one must not overlap.
 */
#include "platform/mpu401/channel_state.h"

#include <algorithm>

namespace mpu401 {
namespace {

// A set high bit marks a status byte. For channel messages its upper half is the kind and its
// lower half the channel: 0xB3 is a control change (0xB0) on channel 3, counted from 0.
constexpr uint8_t STATUS_BIT = 0x80;
constexpr uint8_t KIND_MASK = 0xF0;
constexpr uint8_t CHANNEL_MASK = 0x0F;
constexpr uint8_t KIND_CONTROL = 0xB0;
constexpr uint8_t KIND_PROGRAM = 0xC0;
constexpr uint8_t KIND_PRESSURE = 0xD0;
constexpr uint8_t KIND_PITCH_BEND = 0xE0;
constexpr uint8_t STATUS_SYSEX = 0xF0;
constexpr uint8_t STATUS_SYSTEM_RESET = 0xFF;

constexpr uint8_t CC_BANK_MSB = 0;
constexpr uint8_t CC_MODULATION = 1;
constexpr uint8_t CC_DATA_MSB = 6;
constexpr uint8_t CC_EXPRESSION = 11;
constexpr uint8_t CC_BANK_LSB = 32;
constexpr uint8_t CC_DATA_LSB = 38;
constexpr uint8_t CC_SUSTAIN = 64;
constexpr uint8_t CC_SOFT = 67;
constexpr uint8_t CC_DATA_INCREMENT = 96;
constexpr uint8_t CC_NRPN_LSB = 98;
constexpr uint8_t CC_NRPN_MSB = 99;
constexpr uint8_t CC_RPN_LSB = 100;
constexpr uint8_t CC_RPN_MSB = 101;
constexpr uint8_t CC_RESET_ALL = 121;
constexpr uint8_t RPN_NULL = 127;
// The middle of the 14-bit range 0..16383, which is 8192: no bend.
constexpr uint16_t PITCH_BEND_CENTRE = 0x2000;

// The reset messages by their bytes after 0xF0, the device id (its third byte) left out.
struct reset_pattern {
    // Starts with 0xF0 itself, so the comparison in is_reset_sysex can begin at the message's
    // first byte.
    std::vector<uint8_t> before_id;
    std::vector<uint8_t> after_id;
};

const std::vector<reset_pattern>& reset_patterns() {
    static const std::vector<reset_pattern> patterns = {
        {{0xF0, 0x7E}, {0x09, 0x01}},                          // General MIDI System On
        {{0xF0, 0x7E}, {0x09, 0x03}},                          // General MIDI 2 System On
        {{0xF0, 0x41}, {0x42, 0x12, 0x40, 0x00, 0x7F, 0x00}},  // GS Reset
        {{0xF0, 0x43}, {0x4C, 0x00, 0x00, 0x7E, 0x00}},        // XG System On
    };
    return patterns;
}

bool is_reset_sysex(const midi_bytes& bytes) {
    for (const reset_pattern& pattern : reset_patterns()) {
        const size_t id_at = pattern.before_id.size();
        // Checked before the comparisons, which would otherwise read past a short message. General
        // MIDI System On needs 2 + 1 + 2 = 5 bytes; what follows them, such as the closing 0xF7 or
        // a GS checksum, isn't compared.
        if (bytes.size() < id_at + 1 + pattern.after_id.size()) continue;
        if (std::equal(pattern.before_id.begin(), pattern.before_id.end(), bytes.begin()) &&
            std::equal(pattern.after_id.begin(), pattern.after_id.end(), bytes.begin() + id_at + 1))
            return true;
    }
    return false;
}

// Controllers carried by the registered parameters or by the selection: not repeated as such.
bool is_parameter_controller(uint8_t controller) {
    return controller == CC_DATA_MSB || controller == CC_DATA_LSB ||
           (controller >= CC_DATA_INCREMENT && controller <= CC_RPN_MSB);
}

void hear_control(channel_mirror& channel, uint8_t controller, uint8_t value) {
    // Has to come before the range check below, which would drop 121 with the other mode messages.
    // Program, bank, volume, pan and the registered parameters' values stay as they were; only the
    // selection goes back to none.
    if (controller == CC_RESET_ALL) {
        // What Reset All Controllers resets (General MIDI's recommended practice).
        for (uint8_t reset : {CC_MODULATION, CC_EXPRESSION}) channel.controllers[reset].reset();
        for (uint8_t pedal = CC_SUSTAIN; pedal <= CC_SOFT; ++pedal) channel.controllers[pedal].reset();
        channel.pitch_bend.reset();
        channel.pressure.reset();
        channel.rpn_msb = channel.rpn_lsb = RPN_NULL;
        channel.nrpn_selected = false;
        return;
    }
    // Also keeps the index inside controllers, which has entries for 0..119 only.
    if (controller >= CHANNEL_CONTROLLERS) return;
    switch (controller) {
    case CC_RPN_MSB: channel.rpn_msb = value; channel.nrpn_selected = false; return;
    case CC_RPN_LSB: channel.rpn_lsb = value; channel.nrpn_selected = false; return;
    case CC_NRPN_MSB:
    case CC_NRPN_LSB: channel.nrpn_selected = true; return;
    case CC_DATA_MSB:
    case CC_DATA_LSB:
        // Data entry has no target of its own, so it counts only while a kept registered parameter
        // is selected. After 101=0 and 100=0, 6=12 stores 12 in parameter_msb[0], a bend range of
        // 12 semitones; with the selection at 127/127 the same message is ignored.
        if (!channel.nrpn_selected && channel.rpn_msb == 0 && channel.rpn_lsb < KEPT_PARAMETERS) {
            auto& kept = controller == CC_DATA_MSB ? channel.parameter_msb : channel.parameter_lsb;
            kept[channel.rpn_lsb] = value;
        }
        return;
    default:
        if (!is_parameter_controller(controller)) channel.controllers[controller] = value;
    }
}

// channel must be 0..15, as it is or-ed into the status byte: channel 9, controller 7, value 100
// gives B9 07 64.
midi_bytes control(int channel, uint8_t controller, uint8_t value) {
    return {static_cast<uint8_t>(KIND_CONTROL | channel), controller, value};
}

}  // namespace

void channel_state_hear(channel_state& state, const midi_bytes& bytes) {
    if (bytes.empty()) return;
    uint8_t status = bytes[0];
    size_t data_at = 1;
    // Running status: a message may leave out a status byte equal to the last one, and its data
    // then starts at index 0. Before any channel message, and after a reset, running_status is 0
    // and such bytes are dropped.
    if (!(status & STATUS_BIT)) {
        status = state.running_status;
        data_at = 0;
        if (!(status & STATUS_BIT)) return;
    }
    if (status == STATUS_SYSTEM_RESET || (status == STATUS_SYSEX && is_reset_sysex(bytes))) {
        // A reset makes the synth forget everything set before it, so the mirror does too, and the
        // message itself is kept to open the replay.
        state.channels = {};
        state.reset.assign(bytes.begin(), bytes.end());
        state.running_status = 0;
        return;
    }
    // The lower half of a system status is no channel: 0xF8 would otherwise be taken for channel
    // 8.
    if (status >= STATUS_SYSEX) return;
    // Remembered for notes as well, though they change nothing here, so that data bytes following
    // a note under running status aren't credited to an older control change.
    state.running_status = status;
    channel_mirror& channel = state.channels[status & CHANNEL_MASK];
    const auto data = [&](size_t i) -> int {
        // -1 stands for a byte the message doesn't have. Checking the last byte a kind needs is
        // enough, since the earlier ones are then present, and a truncated message changes
        // nothing.
        return data_at + i < bytes.size() ? bytes[data_at + i] & 0x7F : -1;
    };
    switch (status & KIND_MASK) {
    case KIND_CONTROL:
        if (data(1) >= 0) hear_control(channel, static_cast<uint8_t>(data(0)), static_cast<uint8_t>(data(1)));
        break;
    case KIND_PROGRAM:
        if (data(0) >= 0) channel.program = static_cast<uint8_t>(data(0));
        break;
    case KIND_PRESSURE:
        if (data(0) >= 0) channel.pressure = static_cast<uint8_t>(data(0));
        break;
    case KIND_PITCH_BEND:
        // The low seven bits come first: data 00 40 gives 0 | 64 << 7 = 8192, the centre.
        if (data(1) >= 0) channel.pitch_bend = static_cast<uint16_t>(data(0) | data(1) << 7);
        break;
    }
}

std::vector<midi_bytes> channel_state_replay(const channel_state& state) {
    std::vector<midi_bytes> messages;
    // First, because a reset sent later would wipe out whatever had been replayed before it.
    if (!state.reset.empty()) messages.emplace_back(state.reset);
    for (int number = 0; number < CHANNEL_COUNT; ++number) {
        const channel_mirror& channel = state.channels[number];
        // Bank select takes effect at the program change that follows it.
        for (uint8_t bank : {CC_BANK_MSB, CC_BANK_LSB}) {
            if (channel.controllers[bank]) messages.push_back(control(number, bank, *channel.controllers[bank]));
        }
        if (channel.program)
            messages.push_back({static_cast<uint8_t>(KIND_PROGRAM | number), *channel.program});
        for (int controller = 0; controller < CHANNEL_CONTROLLERS; ++controller) {
            if (controller == CC_BANK_MSB || controller == CC_BANK_LSB) continue;
            if (const auto value = channel.controllers[controller])
                messages.push_back(control(number, static_cast<uint8_t>(controller), *value));
        }
        bool selected_any = false;
        for (uint8_t parameter = 0; parameter < KEPT_PARAMETERS; ++parameter) {
            if (!channel.parameter_msb[parameter] && !channel.parameter_lsb[parameter]) continue;
            messages.push_back(control(number, CC_RPN_MSB, 0));
            messages.push_back(control(number, CC_RPN_LSB, parameter));
            if (channel.parameter_msb[parameter])
                messages.push_back(control(number, CC_DATA_MSB, *channel.parameter_msb[parameter]));
            if (channel.parameter_lsb[parameter])
                messages.push_back(control(number, CC_DATA_LSB, *channel.parameter_lsb[parameter]));
            selected_any = true;
        }
        // Puts back the song's own selection, since the loop above moved it and the song's next
        // data entry must reach the parameter it chose. A bend range of 12 on channel 0 with
        // nothing selected replays as B0 65 00, B0 64 00, B0 06 0C, B0 65 7F, B0 64 7F.
        if (selected_any || channel.rpn_msb != RPN_NULL || channel.rpn_lsb != RPN_NULL) {
            messages.push_back(control(number, CC_RPN_MSB, channel.rpn_msb));
            messages.push_back(control(number, CC_RPN_LSB, channel.rpn_lsb));
        }
        // A centred bend is left out, as a fresh synth already has it.
        if (channel.pitch_bend && *channel.pitch_bend != PITCH_BEND_CENTRE) {
            messages.push_back({static_cast<uint8_t>(KIND_PITCH_BEND | number),
                                static_cast<uint8_t>(*channel.pitch_bend & 0x7F),
                                static_cast<uint8_t>(*channel.pitch_bend >> 7)});
        }
        if (channel.pressure)
            messages.push_back({static_cast<uint8_t>(KIND_PRESSURE | number), *channel.pressure});
    }
    return messages;
}

}  // namespace mpu401
