#include "midi/decoder.h"

#include "midi/held_notes.h"
#include "midi/midi_bytes.h"
#include "midi/playback_state.h"
#include "midi/seek.h"
#include "midi/transpose.h"
#include "mpu/output_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

BYTE runningStatus[MAX_TRACKS] = {};
const int dataByteCount[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};

BYTE* eventData = nullptr;
int32_t eventDataSize = 0;
int32_t eventDataUsed = 0;

namespace midi {

song_clock songClock = start_clock(plan_division(FALLBACK_DIVISION));

namespace {

constexpr int META_SET_TEMPO = 0x51;
constexpr int META_TIME_SIGNATURE = 0x58;
constexpr int32_t TEMPO_DATA_BYTES = 3;
constexpr int32_t TIME_SIGNATURE_DATA_BYTES = 3;  // numerator, denominator, clocks per click

BYTE channelStatus[MAX_TRACKS] = {};
decode_pass livePass{runningStatus, channelStatus, &songClock, true};

// A message whose device tick, rounded to the nearest, lies after its file time is held
// until the file has passed that tick: a tempo change that falls between the two must reach
// the device first, or the messages after the change would be placed from the late command
// and come late by up to half a tick of the old tempo. Once one message is held, every
// later one queues behind it.
struct held_message {
    const BYTE* sysex;  // null for a channel message
    uint32_t sysex_length;
    BYTE status, data1, data2;
    u128 file_as, file_rem;  // its file time
};
std::vector<held_message> held;
// Held messages from this index on are still to queue; the vector keeps its capacity.
size_t heldNext = 0;
constexpr size_t HELD_RESERVE = 64;

const BYTE* data_end(const TrackSlot& slot) {
    return slot.buffer + slot.length;
}

bool take_byte(TrackSlot& slot, BYTE& byte) {
    if (slot.readPos >= data_end(slot)) return false;
    byte = *slot.readPos++;
    --slot.bytesLeft;
    return true;
}

// The rest of the track is an event cut off by the end of the data: it is dropped.
void end_track(TrackSlot& slot) {
    slot.readPos = slot.buffer + slot.length;
    slot.bytesLeft = 0;
}

// An event length; false when the length or the bytes it announces run past the end.
bool read_event_length(TrackSlot& slot, int32_t& length) {
    int count = ReadVarLen(slot, length);
    slot.bytesLeft -= count;
    bool complete = count > 0 && (slot.readPos[-1] & STATUS_FLAG) == 0;
    return complete && length <= data_end(slot) - slot.readPos;
}

void skip_bytes(TrackSlot& slot, int32_t count) {
    slot.readPos += count;
    slot.bytesLeft -= count;
}

bool is_meta_or_sysex(BYTE status) {
    return status == META_EVENT || status == SYSEX_EVENT || status == SYSEX_ESCAPE;
}

void store_event_byte(BYTE byte) {
    if (eventDataUsed >= eventDataSize) {
        auto* grown = static_cast<BYTE*>(std::malloc(size_t(eventDataSize) + EVENT_DATA_STEP));
        if (!grown) return;
        if (eventData) std::memcpy(grown, eventData, size_t(eventDataSize));
        std::free(eventData);
        eventData = grown;
        eventDataSize += EVENT_DATA_STEP;
    }
    eventData[eventDataUsed++] = byte;
}

// Grows eventData by whole steps to hold length bytes at once, so that a long event costs
// one copy instead of one per step; the size reached is the same.
void reserve_event_data(int32_t length) {
    if (length <= eventDataSize) return;
    int64_t steps = (int64_t(length) + EVENT_DATA_STEP - 1) / EVENT_DATA_STEP;
    auto* grown = static_cast<BYTE*>(std::malloc(size_t(steps * EVENT_DATA_STEP)));
    if (!grown) return;
    if (eventData) std::memcpy(grown, eventData, size_t(eventDataSize));
    std::free(eventData);
    eventData = grown;
    eventDataSize = int32_t(steps * EVENT_DATA_STEP);
}

uint32_t tempo_microseconds(const BYTE* data) {
    return uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
}

// The clock as it would stand with the file at the message's time.
song_clock at_file_time(const held_message& message) {
    song_clock clock = songClock;
    clock.file_as = message.file_as;
    clock.file_rem = message.file_rem;
    return clock;
}

// The device time that ticks from the clock's device time reach.
u128 device_time_after(const song_clock& clock, uint32_t ticks) {
    song_clock after = clock;
    advance_device(after, ticks);
    return after.device_as;
}

void queue_message(const held_message& message, uint32_t ticks) {
    if (message.sysex == nullptr) {
        EmitChannelMessage(message.status, message.data1, message.data2, int32_t(ticks));
        return;
    }
    QueueSysEx(ticks, message.sysex, message.sysex_length);
    advance_device(songClock, ticks);
    other_queued(heldNotes);
}

// Queues the held messages in order, all of them, or with up_to_now only those whose
// device tick the file has reached.
void release_held(bool up_to_now) {
    for (; heldNext < held.size(); ++heldNext) {
        const held_message& message = held[heldNext];
        const song_clock clock = at_file_time(message);
        const uint32_t ticks = device_ticks_due(clock);
        if (up_to_now && device_time_after(clock, ticks) > songClock.file_as) return;
        queue_message(message, ticks);
    }
    held.clear();
    heldNext = 0;
}

// A message at the current file time: queued at once, or held (see held_message).
void queue_or_hold(const held_message& message) {
    if (heldNext == held.size()) {
        const uint32_t ticks = device_ticks_due(songClock);
        if (device_time_after(songClock, ticks) <= songClock.file_as) {
            queue_message(message, ticks);
            return;
        }
    }
    if (held.capacity() == 0) held.reserve(HELD_RESERVE);
    held.push_back(message);
}

held_message at_current_time(held_message message) {
    message.file_as = songClock.file_as;
    message.file_rem = songClock.file_rem;
    return message;
}

void queue_command_data(int command, int data) {
    uint32_t ticks = device_ticks_before(songClock);
    QueueCommandData(command, data, ticks);
    advance_device(songClock, ticks);
    other_queued(heldNotes);
}

void meta_event(decode_pass& pass, TrackSlot& slot) {
    BYTE type = 0;
    int32_t length = 0;
    if (!take_byte(slot, type) || !read_event_length(slot, length)) {
        end_track(slot);
        return;
    }
    const BYTE* data = slot.readPos;
    if (!pass.live) {
        // A scan follows the tempo map only.
        if (type == META_SET_TEMPO && length >= TEMPO_DATA_BYTES) {
            uint32_t microseconds = tempo_microseconds(data);
            if (microseconds != 0) set_file_tempo(*pass.clock, microseconds);
        }
        if (pass.events) pass.events->meta(pass.events->context, type, data, length);
        skip_bytes(slot, length);
        return;
    }
    eventDataUsed = 0;
    reserve_event_data(length);
    for (int32_t i = 0; i < length; ++i) {
        BYTE byte = 0;
        take_byte(slot, byte);
        store_event_byte(byte);
    }
    HandleMetaEvent(type);
}

// 0xF0 goes out as F0 and its data; 0xF7 (escape) as its data alone. The F0 message is made
// contiguous in the track buffer by writing 0xF0 over the last byte of its length, which
// nothing reads again before the next Play reloads the track. The entry points into the
// buffer, which lives until then, so queuing allocates nothing.
void sysex_event(decode_pass& pass, TrackSlot& slot, BYTE status) {
    int32_t length = 0;
    if (!read_event_length(slot, length)) {
        end_track(slot);
        return;
    }
    BYTE* data = slot.readPos;
    skip_bytes(slot, length);
    if (!pass.live && pass.events && length > 0)
        pass.events->sysex(pass.events->context, status, data, length);
    if (!pass.live || length == 0 || (filterFlags.load() & FILTER_SYSEX)) return;
    const BYTE* message = data;
    uint32_t message_length = uint32_t(length);
    if (status == SYSEX_EVENT) {
        data[-1] = SYSEX_EVENT;
        message = data - 1;
        message_length += 1;
    }
    queue_or_hold(at_current_time({message, message_length, 0, 0, 0, 0, 0}));
}

}  // namespace

decode_pass& live_pass() {
    return livePass;
}

void release_held_messages() {
    release_held(false);
}

void reset_decoder() {
    held.clear();
    held.shrink_to_fit();
    heldNext = 0;
    std::memset(runningStatus, 0, sizeof runningStatus);
    std::memset(channelStatus, 0, sizeof channelStatus);
    std::free(eventData);
    eventData = nullptr;
    eventDataSize = 0;
    eventDataUsed = 0;
}

void decode_event(decode_pass& pass, TrackSlot& slot, int32_t timing, int track) {
    advance_file(*pass.clock, timing > 0 ? uint32_t(timing) : 0);
    if (pass.live && timing > 0) release_held(true);
    BYTE byte = 0;
    if (!take_byte(slot, byte)) return;
    BYTE& status = pass.running_status[track];
    bool is_status = (byte & STATUS_FLAG) != 0;
    if (is_status) {
        status = byte;
        if (dataByteCount[byte >> 4] > 0) pass.channel_status[track] = byte;
    } else if (status == 0) {
        if (pass.live) ReportDecodeError("unexpected running status");
    } else if (is_meta_or_sysex(status) && pass.channel_status[track] != 0) {
        // Real-world files go on under the channel status after a meta or system-exclusive
        // event, though the file standard cancels running status there.
        status = pass.channel_status[track];
    }

    int count = dataByteCount[status >> 4];
    if (count > 0) {
        BYTE data1 = byte, data2 = 0;
        if (is_status && !take_byte(slot, data1)) return end_track(slot);
        if (count == 2 && !take_byte(slot, data2)) return end_track(slot);
        if (pass.live)
            queue_or_hold(at_current_time({nullptr, 0, status, data1, data2, 0, 0}));
        else if (pass.events)
            pass.events->channel_message(pass.events->context, status, data1, data2);
        return;
    }

    switch (byte) {
        case META_EVENT: meta_event(pass, slot); break;
        case SYSEX_EVENT:
        case SYSEX_ESCAPE: sysex_event(pass, slot, byte); break;
        default:
            if (pass.live) {
                char text[32];
                std::snprintf(text, sizeof text, "unexpected byte: 0x%02x", byte);
                ReportDecodeError(text);
            }
            break;
    }
}

}  // namespace midi

using namespace midi;

void DecodeEvent(TrackSlot& slot, int32_t timing, int track) {
    decode_event(livePass, slot, timing, track);
}

void EmitChannelMessage(int status, int data1, int data2, int32_t timing) {
    // A message left out adds its ticks to the next one, as a filtered one does.
    if (!transpose_message(heldNotes.transposed, status, data1, data2, transposeSemitones.load()))
        return;
    int channel = status & 0x0F;
    int kind = status & 0xF0;
    uint16_t filters = filterFlags.load();
    const bool note = kind == MIDI_NOTE_OFF || kind == MIDI_NOTE_ON;
    if (note && passed_note_ends(channel, data1, kind == MIDI_NOTE_ON && data2 != 0)) return;
    switch (kind) {
        case MIDI_NOTE_OFF:
            QueueNote(timing, channel, data1, data2, 0);
            note_queued(heldNotes, channel, data1, false);
            break;
        case MIDI_NOTE_ON:
            QueueNote(timing, channel, data1, data2, 1);
            note_queued(heldNotes, channel, data1, data2);
            break;
        case MIDI_KEY_PRESSURE:
            if (filters & FILTER_KEY_PRESSURE) return;
            QueueMessage2(timing, channel, kind, data1, data2);
            other_queued(heldNotes);
            break;
        case MIDI_CONTROL_CHANGE:
            if (filters & FILTER_CONTROLLER) return;
            QueueMessage2(timing, channel, kind, data1, data2);
            controller_queued(heldNotes, channel, data1, data2);
            break;
        case MIDI_PITCH_BEND:
            if (filters & FILTER_PITCH_BEND) return;
            QueueMessage2(timing, channel, kind, data1, data2);
            other_queued(heldNotes);
            break;
        case MIDI_PROGRAM_CHANGE:
            if (filters & FILTER_PROGRAM_CHANGE) return;
            QueueProgram(timing, channel, data1);
            other_queued(heldNotes);
            break;
        case MIDI_CHANNEL_PRESSURE:
            if (filters & FILTER_CHANNEL_PRESSURE) return;
            QueueMessage1(timing, channel, kind, data1);
            other_queued(heldNotes);
            break;
        default: return;
    }
    advance_device(songClock, uint32_t(timing));
}

void HandleMetaEvent(int type) {
    if (type == META_SET_TEMPO) {
        if (eventDataUsed < TEMPO_DATA_BYTES) return;
        uint32_t microseconds = tempo_microseconds(eventData);
        if (microseconds == 0) return;
        set_file_tempo(songClock, microseconds);
        // A SMPTE division runs in real time: the tempo map does not apply.
        if (songClock.smpte) return;
        int tempo_bpm = device_tempo_bpm(microseconds);
        // The messages held are those rounded past the change. Ahead of a speed-up they go
        // after it, at the new tempo's finer ticks from the tick before the change; ahead of
        // a slow-down they keep their place, the change following them by less than half an
        // old tick, which is less than half a new one.
        const bool faster = tempo_bpm > songClock.device_tempo_bpm;
        if (!faster) release_held(false);
        queue_command_data(MPU_SET_TEMPO, tempo_bpm);
        set_device_tempo(songClock, tempo_bpm);
        if (faster) release_held(false);
    } else if (type == META_TIME_SIGNATURE) {
        if (eventDataUsed < TIME_SIGNATURE_DATA_BYTES) return;
        release_held(false);
        queue_command_data(MPU_CLOCKS_PER_BEAT, eventData[2]);
        queue_command_data(MPU_BEATS_PER_MEASURE, eventData[0]);
    }
}
