/*
 * Tracks which notes and sustain pedals the queued output leaves down, so that they can be
 * released and later put back. Each entry reported adds one record to a ring log, holding the
 * value it replaced; undo_taken_back walks that log backwards when entries are withdrawn from the
 * queue. silence_held_notes saves what is down before releasing it, and restore_pedals and
 * restore_notes replay what was saved. Their own messages are logged like any others.
 */
#include "midi/held_notes.h"
#include "midi/midi_bytes.h"

#include <algorithm>

namespace midi {

held_notes heldNotes;

namespace {

enum held_change_kind : uint8_t { CHANGE_NONE, CHANGE_NOTE, CHANGE_PEDAL };

constexpr int PEDAL_DOWN_MIN = 64;
constexpr int PEDAL_DOWN_VALUE = 127;
constexpr int MIDI_MESSAGE_3_BYTES = 4;  // entry kind: timing byte and three bytes

// log_end is the next slot to write. Once the ring is full the oldest record is overwritten and
// log_count stays at HELD_LOG_SIZE, so older changes can no longer be undone.
void push(held_notes& held, held_change change) {
    held.log[held.log_end] = change;
    held.log_end = (held.log_end + 1) % HELD_LOG_SIZE;
    if (held.log_count < HELD_LOG_SIZE) ++held.log_count;
}

void set_pedal(held_notes& held, int channel, bool down) {
    uint16_t bit = uint16_t(1u << channel);
    // The old state must be logged before pedal_down changes, as it is what an undo restores.
    push(held, {CHANGE_PEDAL, uint8_t(channel), 0, uint8_t((held.pedal_down & bit) ? 1 : 0)});
    held.pedal_down = down ? uint16_t(held.pedal_down | bit) : uint16_t(held.pedal_down & ~bit);
}

}  // namespace

void note_queued(held_notes& held, int channel, int note, int velocity) {
    channel &= 0x0F;
    note &= 0x7F;
    push(held, {CHANGE_NOTE, uint8_t(channel), uint8_t(note), held.sounding[channel][note]});
    // A velocity byte of 0x80 and up still sounds, as the queue sends it.
    held.sounding[channel][note] = velocity == 0 ? 0 : uint8_t(std::max(velocity & 0x7F, 1));
}

void controller_queued(held_notes& held, int channel, int controller, int value) {
    // A file may put a status byte where a data byte belongs; the queue sends its low seven
    // bits (0xC0 becomes controller 64), and what is held must follow what was sent.
    channel &= 0x0F;
    controller &= 0x7F;
    value &= 0x7F;
    if (controller == CC_SUSTAIN)
        set_pedal(held, channel, value >= PEDAL_DOWN_MIN);
    else if (controller == CC_RESET_ALL_CONTROLLERS)
        set_pedal(held, channel, false);
    else
        other_queued(held);
}

// An empty record changes nothing when undone, but keeps the log in step with the queue.
void other_queued(held_notes& held) {
    push(held, {});
}

void entry_queued(held_notes& held, const QueueEntry& entry) {
    int kind = entry.bytes[1] & 0xF0;
    int channel = entry.bytes[1] & 0x0F;
    if (entry.kind == MIDI_MESSAGE_3_BYTES && kind == MIDI_NOTE_ON)
        note_queued(held, channel, entry.bytes[2], entry.bytes[3]);
    else if (entry.kind == MIDI_MESSAGE_3_BYTES && kind == MIDI_CONTROL_CHANGE)
        controller_queued(held, channel, entry.bytes[2], entry.bytes[3]);
    else
        other_queued(held);
}

void undo_taken_back(held_notes& held, uint32_t count) {
    for (; count > 0 && held.log_count > 0; --count) {
        // Adding HELD_LOG_SIZE - 1 steps back one slot without going below zero. Newest first
        // matters when a key changed twice: for a strike at 90 and its release, the first step
        // restores 90 and the second the silence before it.
        held.log_end = (held.log_end + HELD_LOG_SIZE - 1) % HELD_LOG_SIZE;
        --held.log_count;
        const held_change& change = held.log[held.log_end];
        if (change.kind == CHANGE_NOTE) {
            held.sounding[change.channel][change.key] = change.before;
        } else if (change.kind == CHANGE_PEDAL) {
            uint16_t bit = uint16_t(1u << change.channel);
            held.pedal_down = change.before ? uint16_t(held.pedal_down | bit)
                                            : uint16_t(held.pedal_down & ~bit);
        }
    }
}

uint32_t silence_held_notes(held_notes& held) {
    uint32_t queued = 0;
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        for (int note = 0; note < MIDI_NOTES; ++note) {
            if (!held.sounding[channel][note]) continue;
            // The velocity is saved before note_queued sets it to 0.
            held.released[channel][note] = held.sounding[channel][note];
            QueueNote(0, channel, note, 0, 0);
            note_queued(held, channel, note, 0);
            ++queued;
        }
    }
    // Merging rather than assigning keeps pedals saved by an earlier call that have not been
    // restored yet.
    held.pedal_released |= held.pedal_down;
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        if (!(held.pedal_released & (1u << channel))) continue;
        QueueMessage2(0, channel, MIDI_CONTROL_CHANGE, CC_SUSTAIN, 0);
        controller_queued(held, channel, CC_SUSTAIN, 0);
        ++queued;
    }
    return queued;
}

void restore_pedals(held_notes& held) {
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        if (!(held.pedal_released & (1u << channel))) continue;
        // Only down or up is recorded, so a pedal that was at 80 returns at 127.
        QueueMessage2(0, channel, MIDI_CONTROL_CHANGE, CC_SUSTAIN, PEDAL_DOWN_VALUE);
        controller_queued(held, channel, CC_SUSTAIN, PEDAL_DOWN_VALUE);
    }
    held.pedal_released = 0;
}

void restore_notes(held_notes& held) {
    for (int channel = 0; channel < MIDI_CHANNELS; ++channel) {
        for (int note = 0; note < MIDI_NOTES; ++note) {
            const int velocity = held.released[channel][note];
            if (velocity == 0) continue;
            // Clearing the saved velocity keeps a second call from striking the note again.
            held.released[channel][note] = 0;
            QueueNote(0, channel, note, velocity, 1);
            note_queued(held, channel, note, velocity);
        }
    }
}

}  // namespace midi
