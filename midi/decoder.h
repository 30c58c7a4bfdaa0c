#pragma once
// Decoding one track event into output: channel messages and system exclusive as timed
// entries, tempo and time signature as MPU-401 commands, with the device ticks that the
// song clock gives each entry.

#include "midi/reader.h"
#include "midi/song_clock.h"

#include <cstdint>

// Filter bits of filterFlags: a set bit leaves that kind of message out.
constexpr uint16_t FILTER_PROGRAM_CHANGE = 0x01;
constexpr uint16_t FILTER_KEYBOARD_PROGRAM = 0x02;
constexpr uint16_t FILTER_SYSEX = 0x04;
constexpr uint16_t FILTER_CHANNEL_PRESSURE = 0x08;
constexpr uint16_t FILTER_PITCH_BEND = 0x10;
constexpr uint16_t FILTER_KEY_PRESSURE = 0x20;
constexpr uint16_t FILTER_CONTROLLER = 0x40;

// The status byte last seen where an event began, per track; 0 for none. Never reset by Play
// or Continue.
extern BYTE runningStatus[MAX_TRACKS];
// Data bytes of a channel message by the status byte's high nibble; 0: not a channel message.
extern const int dataByteCount[16];

// The data of the meta event being decoded; grows by EVENT_DATA_STEP, never shrinks.
constexpr int32_t EVENT_DATA_STEP = 128;
extern BYTE* eventData;
extern int32_t eventDataSize;
extern int32_t eventDataUsed;

// Decodes the event at slot.readPos of track (0..15); timing is the file ticks since the
// event merged before it. An event cut off by the end of the data is dropped. A message
// rounded to a device tick after its file time waits for the events up to that tick, so
// that a tempo change among them goes to the device before it.
void DecodeEvent(TrackSlot& slot, int32_t timing, int track);
// Queues one channel message unless filtered; timing is its device ticks.
void EmitChannelMessage(int status, int data1, int data2, int32_t timing);
// Acts on the meta event of this type whose data is in eventData.
void HandleMetaEvent(int type);

namespace midi {

// The song clock of the current song: reset by Play, kept for Continue.
extern song_clock songClock;

// What a scan hands on as it passes the events (the song map, a seek's chase), each with the
// context. A system-exclusive event's data follows its length, whose last byte is data[-1].
struct scan_events {
    void* context;
    void (*channel_message)(void* context, BYTE status, BYTE data1, BYTE data2);
    void (*sysex)(void* context, BYTE status, BYTE* data, int32_t length);
    void (*meta)(void* context, BYTE type, const BYTE* data, int32_t length);
};

// Decoder state that a pass over the tracks works with: the live one plays, a scan (the song
// length) only follows the clock and queues, stores and reports nothing, handing the events
// to its scan_events when it has them.
struct decode_pass {
    BYTE* running_status;  // MAX_TRACKS entries
    BYTE* channel_status;  // MAX_TRACKS: the last channel status byte of each track
    song_clock* clock;
    bool live;
    const scan_events* events = nullptr;
};

void decode_event(decode_pass& pass, TrackSlot& slot, int32_t timing, int track);

// The live pass: runningStatus, the tracks' channel status and songClock.
decode_pass& live_pass();

// Queues the messages that the live pass still holds back to see whether a tempo change
// comes before their device tick; the merge calls it when it returns.
void release_held_messages();

// Clears runningStatus, the channel statuses, the held messages and eventData (tests and the
// fuzzer only).
void reset_decoder();

}  // namespace midi
