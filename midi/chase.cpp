/*
 * Folds a song's channel messages into a per-channel snapshot and turns that snapshot back into
 * queued messages. chase_message applies one message at a time, so messages must come in song
 * order; note_use looks at the same kinds of message but only raises flags for what they touch.
 * queue_chase_state then joins the two: the flags pick what is sent, the snapshot gives the value,
 * and a default stands in where the snapshot still holds UNSET. What is queued is also reported to
 * heldNotes, whose log keeps one record per entry.
 */
#include "midi/chase.h"

#include "midi/decoder.h"
#include "midi/midi_bytes.h"
#include "mpu/output_queue.h"

#include <algorithm>

namespace midi {

namespace {

constexpr int CC_BANK_MSB = 0;
constexpr int CC_MODULATION = 1;
constexpr int CC_DATA_MSB = 6;
constexpr int CC_VOLUME = 7;
constexpr int CC_BALANCE = 8;
constexpr int CC_PAN = 10;
constexpr int CC_EXPRESSION = 11;
constexpr int CC_BANK_LSB = 32;
constexpr int CC_DATA_LSB = 38;
constexpr int CC_SOFT = 67;
constexpr int CC_SOUND_FIRST = 71;  // the sound controllers that rest at the centre
constexpr int CC_SOUND_LAST = 79;
constexpr int CC_DATA_INCREMENT = 96;
constexpr int CC_NRPN_LSB = 98;
constexpr int CC_NRPN_MSB = 99;
constexpr int CC_RPN_LSB = 100;
constexpr int CC_RPN_MSB = 101;
constexpr int CC_MODE_FIRST = 120;  // channel mode messages: no state to chase
constexpr int PARAMETER_NULL = 127;
constexpr int BEND_CENTRE = 0x2000;
constexpr int DATA_BITS = 7;
constexpr int DATA_MASK = 0x7F;

constexpr int RPN_BEND_RANGE = 0;
constexpr int RPN_FINE_TUNING = 1;
constexpr int RPN_COARSE_TUNING = 2;
constexpr int BEND_RANGE_DEFAULT_SEMITONES = 2;
constexpr int TUNING_CENTRE = 64;

// Controllers queued through parameters or selection, not by value.
bool is_parameter_controller(int controller) {
    // The range 96 to 101 covers data increment and decrement as well as the four selection
    // controllers. Sent by value in number order, data entry (6) would go out before any selection
    // (98 to 101) and land on whatever parameter the device had selected.
    return controller == CC_DATA_MSB || controller == CC_DATA_LSB ||
           (controller >= CC_DATA_INCREMENT && controller <= CC_RPN_MSB);
}

template <class List>
auto find_parameter(List& list, bool nrpn, int msb, int lsb) -> decltype(&list[0]) {
    for (auto& p : list)
        if (p.nrpn == nrpn && p.msb == msb && p.lsb == lsb) return &p;
    return nullptr;
}

// Finds the entry or appends one whose data values are both UNSET. The reference points into the
// vector, so it holds only until another entry is added.
parameter_value& parameter(std::vector<parameter_value>& list, bool nrpn, int msb, int lsb) {
    if (parameter_value* found = find_parameter(list, nrpn, msb, lsb)) return *found;
    parameter_value added;
    added.nrpn = nrpn;
    added.msb = uint8_t(msb);
    added.lsb = uint8_t(lsb);
    list.push_back(added);
    return list.back();
}

// The parameter data entry goes to now, or null when none is selected.
parameter_value* selected(channel_state& channel) {
    // The kind selected last decides which pair is read: with nrpn_selected false, 101 = 0 and 100
    // = 0 give RPN 0/0. A pair with one half still UNSET selects nothing, and neither does
    // 127/127. Otherwise the entry is created if the list lacks it.
    const int msb = channel.controller[channel.nrpn_selected ? CC_NRPN_MSB : CC_RPN_MSB];
    const int lsb = channel.controller[channel.nrpn_selected ? CC_NRPN_LSB : CC_RPN_LSB];
    if (msb == UNSET || lsb == UNSET) return nullptr;
    if (msb == PARAMETER_NULL && lsb == PARAMETER_NULL) return nullptr;
    return &parameter(channel.parameters, channel.nrpn_selected, msb, lsb);
}

// Reset All Controllers as General MIDI devices read it: what it resets has its reset value
// again; volume, pan, bank and the parameters' values keep theirs.
void reset_controllers(channel_state& channel) {
    channel.controller[CC_MODULATION] = 0;
    channel.controller[CC_EXPRESSION] = 127;
    for (int c = CC_SUSTAIN; c <= CC_SOFT; ++c) channel.controller[c] = 0;
    // With both pairs at null, selected() returns null, so data entry after a reset changes no
    // parameter until the song selects one again.
    for (int c = CC_NRPN_LSB; c <= CC_RPN_MSB; ++c) channel.controller[c] = PARAMETER_NULL;
    channel.bend = BEND_CENTRE;
    channel.pressure = 0;
}

// The value an RPN has before a song sets it; UNSET for those without one.
void parameter_default(const parameter_value& p, int16_t& msb, int16_t& lsb) {
    msb = lsb = UNSET;
    if (p.nrpn || p.msb != 0) return;
    if (p.lsb == RPN_BEND_RANGE) {
        msb = BEND_RANGE_DEFAULT_SEMITONES;
        lsb = 0;
    } else if (p.lsb == RPN_FINE_TUNING || p.lsb == RPN_COARSE_TUNING) {
        msb = TUNING_CENTRE;
        lsb = 0;
    }
}

// The two calls belong together: the log must gain one record for each queued entry, or
// undo_taken_back would later revert the wrong changes.
void queue_controller(int channel, int controller, int value) {
    QueueMessage2(0, channel, MIDI_CONTROL_CHANGE, controller, value);
    controller_queued(heldNotes, channel, controller, value);
}

void queue_selection(int channel, bool nrpn, int msb, int lsb) {
    queue_controller(channel, nrpn ? CC_NRPN_MSB : CC_RPN_MSB, msb);
    queue_controller(channel, nrpn ? CC_NRPN_LSB : CC_RPN_LSB, lsb);
}

int value_or_default(const channel_state& state, int controller) {
    const int value = state.controller[controller];
    return value == UNSET ? default_controller(controller) : value;
}

void queue_channel_controllers(int channel, const channel_state& state, const channel_use& use) {
    // Bank select is skipped here because queue_chase_state has already sent it ahead of the
    // program.
    for (int c = 0; c < CC_MODE_FIRST; ++c)
        if (use.controller[c] && !is_parameter_controller(c) && c != CC_BANK_MSB && c != CC_BANK_LSB)
            queue_controller(channel, c, value_or_default(state, c));
    bool selection_used = false;
    for (int c = CC_NRPN_LSB; c <= CC_RPN_MSB; ++c) selection_used |= use.controller[c];
    for (const parameter_value& wanted : use.parameters) {
        int16_t msb = UNSET, lsb = UNSET;
        parameter_default(wanted, msb, lsb);
        if (const parameter_value* at =
                find_parameter(state.parameters, wanted.nrpn, wanted.msb, wanted.lsb)) {
            // Each half overrides its default separately: a song that set only the MSB of the bend
            // range to 12 gives 12 and 0.
            if (at->data_msb != UNSET) msb = at->data_msb;
            if (at->data_lsb != UNSET) lsb = at->data_lsb;
        }
        // An NRPN the song sets only later has neither a value nor a known default, so nothing is
        // sent for it.
        if (msb == UNSET && lsb == UNSET) continue;
        queue_selection(channel, wanted.nrpn, wanted.msb, wanted.lsb);
        if (msb != UNSET) queue_controller(channel, CC_DATA_MSB, msb);
        if (lsb != UNSET) queue_controller(channel, CC_DATA_LSB, lsb);
        // Sending a parameter moves the device's selection, so it must be put back below even if
        // the song's own selection was never flagged.
        selection_used = true;
    }
    if (!selection_used) return;
    // Both selections as the song left them, the one data entry goes to last.
    const bool nrpn_last = state.nrpn_selected;
    // The order matters, as the later selection is the one that takes data entry: with
    // nrpn_selected true the loop runs false, then true, and the NRPN pair goes out last. A half
    // never set goes out as 127.
    for (bool nrpn : {!nrpn_last, nrpn_last})
        queue_selection(channel, nrpn, value_or_default(state, nrpn ? CC_NRPN_MSB : CC_RPN_MSB),
                        value_or_default(state, nrpn ? CC_NRPN_LSB : CC_RPN_LSB));
}

}  // namespace

// The array needs filling by hand, since zero is a valid controller value and could not mark one
// the song has not set.
channel_state::channel_state() {
    std::fill(std::begin(controller), std::end(controller), UNSET);
}

int default_controller(int controller) {
    switch (controller) {
        case CC_VOLUME: return 100;
        case CC_BALANCE:
        case CC_PAN: return 64;
        case CC_EXPRESSION: return 127;
        case CC_NRPN_LSB:
        case CC_NRPN_MSB:
        case CC_RPN_LSB:
        case CC_RPN_MSB: return PARAMETER_NULL;
        default: break;
    }
    return controller >= CC_SOUND_FIRST && controller <= CC_SOUND_LAST ? 64 : 0;
}

void chase_message(chase_state& state, uint8_t status, uint8_t data1, uint8_t data2) {
    channel_state& channel = state.channels[status & 0x0F];
    switch (status & 0xF0) {
        case MIDI_NOTE_OFF:
        case MIDI_NOTE_ON: {
            // A note-on with velocity 0 counts as a note-off. The count lets overlapping strikes
            // of one key need as many ends; it stops at 255 rather than wrapping, and a stray
            // note-off leaves it at 0.
            uint8_t& count = state.sounding[status & 0x0F][data1 & DATA_MASK];
            if ((status & 0xF0) == MIDI_NOTE_ON && data2 != 0)
                count = uint8_t(std::min(count + 1, 255));
            else if (count > 0)
                --count;
            break;
        }
        case MIDI_CONTROL_CHANGE:
            // This is tested first because the controller lies in the mode message range, which
            // the last branch ignores.
            if (data1 == CC_RESET_ALL_CONTROLLERS) {
                reset_controllers(channel);
            } else if (data1 == CC_DATA_MSB || data1 == CC_DATA_LSB) {
                // The value is kept twice, under the controller and under the selected parameter,
                // since a later selection must not disturb what this parameter was given.
                channel.controller[data1] = data2;
                if (parameter_value* p = selected(channel))
                    (data1 == CC_DATA_MSB ? p->data_msb : p->data_lsb) = data2;
            } else if (data1 < CC_MODE_FIRST) {
                channel.controller[data1] = data2;
                if (data1 == CC_NRPN_LSB || data1 == CC_NRPN_MSB) channel.nrpn_selected = true;
                if (data1 == CC_RPN_LSB || data1 == CC_RPN_MSB) channel.nrpn_selected = false;
            }
            break;
        case MIDI_PROGRAM_CHANGE: channel.program = data1; break;
        // The second data byte holds the high seven bits: 0x00 and 0x40 give 0x40 << 7 = 0x2000,
        // the centre.
        case MIDI_PITCH_BEND: channel.bend = int16_t(data2 << DATA_BITS | data1); break;
        case MIDI_CHANNEL_PRESSURE: channel.pressure = data1; break;
        default: break;
    }
}

// Must flag at least whatever chase_message can change, or a run could start with a value left by
// an earlier one. Flags are only ever raised, so the order of messages does not matter here.
void note_use(channel_use (&use)[MIDI_CHANNELS], uint8_t status, uint8_t data1) {
    channel_use& channel = use[status & 0x0F];
    switch (status & 0xF0) {
        case MIDI_CONTROL_CHANGE:
            if (data1 == CC_RESET_ALL_CONTROLLERS) {
                // What it resets, a later run must set again.
                channel.controller[CC_MODULATION] = channel.controller[CC_EXPRESSION] = true;
                for (int c = CC_SUSTAIN; c <= CC_SOFT; ++c) channel.controller[c] = true;
                for (int c = CC_NRPN_LSB; c <= CC_RPN_MSB; ++c) channel.controller[c] = true;
                channel.bend = channel.pressure = true;
            } else if (data1 < CC_MODE_FIRST) {
                channel.controller[data1] = true;
            }
            break;
        case MIDI_PROGRAM_CHANGE: channel.program = true; break;
        case MIDI_PITCH_BEND: channel.bend = true; break;
        case MIDI_CHANNEL_PRESSURE: channel.pressure = true; break;
        default: break;
    }
}

void queue_chase_state(const chase_state& state, const channel_use (&use)[MIDI_CHANNELS],
                       uint16_t filters) {
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        const channel_state& at = state.channels[channel];
        const channel_use& used = use[channel];
        if (!(filters & FILTER_CONTROLLER)) {
            // The bank goes before the program because a device applies a bank selection at the
            // next program change.
            for (int c : {CC_BANK_MSB, CC_BANK_LSB})
                if (used.controller[c]) queue_controller(channel, c, value_or_default(at, c));
        }
        if (used.program && !(filters & FILTER_PROGRAM_CHANGE)) {
            QueueProgram(0, channel, at.program == UNSET ? 0 : at.program);
            other_queued(heldNotes);
        }
        if (!(filters & FILTER_CONTROLLER)) queue_channel_controllers(channel, at, used);
        if (used.bend && !(filters & FILTER_PITCH_BEND)) {
            const int bend = at.bend == UNSET ? BEND_CENTRE : at.bend;
            // Splits the bend into low and high seven bits, the reverse of chase_message: 0x2000
            // goes out as 0 and 64.
            QueueMessage2(0, channel, MIDI_PITCH_BEND, bend & DATA_MASK, bend >> DATA_BITS);
            other_queued(heldNotes);
        }
        if (used.pressure && !(filters & FILTER_CHANNEL_PRESSURE)) {
            QueueMessage1(0, channel, MIDI_CHANNEL_PRESSURE, at.pressure == UNSET ? 0 : at.pressure);
            other_queued(heldNotes);
        }
    }
}

}  // namespace midi
