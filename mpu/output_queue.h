#pragma once
// The 50-entry output queue and the output thread that feeds the MPU-401's track-data
// requests, plus a small ring for the on-screen keyboard that is served first.

#include "mpu/mpu.h"
#include "platform/os/os.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int QUEUE_SIZE = 50;

// Kinds of entry. 3 and 4 are MIDI messages of that many bytes (timing byte included).
constexpr int32_t QUEUE_KIND_COMMAND = -1;       // command without data
constexpr int32_t QUEUE_KIND_COMMAND_DATA = -2;  // command with one data byte
constexpr int32_t QUEUE_KIND_SYSEX = -3;         // data/dataLength sent with 0xDF when due
constexpr int32_t QUEUE_KIND_FINISH = -4;        // QueueFinish's marker
constexpr int32_t QUEUE_KIND_END = 0;            // QueueDrain's marker

struct QueueEntry {
    int32_t kind;
    BYTE bytes[4];
    // The whole interval in ticks since the previous entry; bytes[0] of a MIDI entry holds
    // its low 8 bits, as the enqueue operations write it.
    uint32_t ticks;
    // System exclusive: the message (0xF0 ... 0xF7, or the raw bytes of a 0xF7 escape),
    // owned by the caller until the entry has been handled or taken back.
    const BYTE* data;
    uint32_t dataLength;
};

BOOL32 OutputOpen();
void OutputStart();
void OutputStop();
void OutputClose();

// Recording what leaves MIDI OUT to a Standard MIDI File (mpu.h: MpuStartRecording, whose
// codes these return: 0 on success, MPUERR_NOT_OPEN with no output open). From the thread
// that opens and closes the output (the main thread), or any other while the output stays
// open. Safe beside the output thread: a recording request never touches the track-data conversation,
// and the device serves it under its own lock between the output thread's reads and
// writes, so neither side sees the other's bytes. Stop returns once the file is on disk.
ULONG OutputStartRecording(const char* path, bool replace, char* reason = nullptr,
                           ULONG reasonSize = 0);
ULONG OutputStopRecording(char* reason = nullptr, ULONG reasonSize = 0);
// The synth's sound (mpu.h: MpuSetSound, whose codes this returns: 0 on success,
// MPUERR_NOT_OPEN with no output open), changed while a song plays, its position and the
// channels' state kept. From the main thread, as the recording: the device serves it beside
// the output thread, which never waits for the new synth to load. OutputReadSound: 0 with
// no output open, or no synth.
ULONG OutputSetSound(const MpuSound& sound, char* reason = nullptr, ULONG reasonSize = 0);
BOOL32 OutputReadSound(MpuSound* sound);
// Where MIDI OUT goes and what plays into MIDI IN (mpu.h: MpuSetOutputs, whose codes this
// returns: 0 on success, MPUERR_NOT_OPEN with no output open), changed while a song plays,
// from the main thread as the sound is. OutputReadOutputs: MpuReadOutputs's lines, empty
// with no output open.
ULONG OutputSetOutputs(const char* outputs, char* reason = nullptr, ULONG reasonSize = 0);
std::string OutputReadOutputs();
// What sounds at MIDI OUT now, as heard: the one read of the device that the window makes
// besides the output thread, once a frame from its timer (the driver answers it without
// waiting for the device's clock). 0 while no output is open or the read fails.
BOOL32 OutputSounding(MpuSounding* sounding);

// The device's relative tempo (0xE1, mpu.h) set at once, from any thread: the output thread
// sends it ahead of the file's queued entries, at the latest once the entry it is handing
// over has gone (the song already queued plays at the new factor from the device's next
// tick). A second call before the thread came to it replaces the first. Without an output
// open, nothing.
void OutputSetRelativeTempo(BYTE value);

void QueueReset();
// timing is the whole tick count since the previous entry of the file's stream.
void QueueNote(int timing, int channel, int note, int velocity, int on);
void QueueProgram(int timing, int channel, int program);
void QueueMessage2(int timing, int channel, int type, int data1, int data2);
void QueueMessage1(int timing, int channel, int type, int data1);
void QueueCommand(int command, uint32_t ticks = 0);
void QueueCommandData(int command, int data, uint32_t ticks = 0);
void QueueSysEx(uint32_t ticks, const BYTE* data, uint32_t length);
// Puts an entry back as it was taken (the replay list of a stopped song).
void QueueReplay(const QueueEntry& entry);

// Returns once the output thread has handed over every entry queued before it.
void QueueDrain();
// Returns once the device has played every entry queued before it (the device asked for
// the next one), and then ticks more: a song's silence after its last message.
void QueueFinish(uint32_t ticks = 0);

// Fast stop, from any thread (the main thread's Stop): the output thread stops handing file
// entries to the device, and a producer blocked waiting for space wakes up. Entries queued
// from then on, until QueueTakeBack, are collected instead of played.
void QueueAbort();
// On the producer's thread after QueueAbort: waits until the output thread has taken back the
// event the device holds (with its remaining ticks) and cleared the device's buffer, and
// returns, in order, every file entry not yet played; the queue then plays entries as usual.
// Without a QueueAbort before it, it returns nothing at once.
std::vector<QueueEntry> QueueTakeBack();
// QueueReset also ends an abort that no take-back followed (the player had already ended).

// The clock-to-host marks (0xFD) the output thread has read since OutputOpen, from any
// thread. With 0x95 on and 0xE7 at n, each stands for n / 4 ticks of the device's clock, which
// counts only while playing and keeps the music's time across the halts around commands.
// The thread reads them while it waits for a track-data request.
uint32_t OutputClockMarks();

// The thread whose QueueNote and QueueProgram go to the keyboard ring: the thread that
// called OutputOpen (the main thread). Entries from every other thread go to the file ring.
// A keyboard entry ignores its timing: it leaves at once (MPU-401 0xD0, then the message).
bool QueueIsKeyboardThread();

namespace mpu {
// For the fast fuzz target: while entries is set, every entry queued (markers included) is
// appended to it instead of going to a ring, QueueDrain and QueueFinish return at once, and
// no device or output thread is needed. Set and cleared while no output is open.
void record_queue(std::vector<QueueEntry>* entries);
}  // namespace mpu
