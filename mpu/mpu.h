#pragma once
// The device access layer over the MPU401 driver.

#include "platform/os/os.h"

#include <cstdint>

constexpr ULONG MPUERR_NO_ERROR = 0xFF00;
constexpr ULONG MPUERR_TIMEOUT = 0xFF01;
constexpr ULONG MPUERR_NO_ACK = 0xFF02;
constexpr ULONG MPUERR_BUFFER_SIZE = 0xFF03;
constexpr ULONG MPUERR_NOT_OPEN = 0xFF04;
constexpr ULONG MPUERR_ALREADY_OPEN = 0xFF05;
constexpr ULONG MPUERR_ILLEGAL_COMMAND = 0xFF06;
constexpr ULONG MPUERR_GENERAL_FAILURE = 0xFF07;
// The recording's own (MpuStartRecording, MpuStopRecording).
constexpr ULONG MPUERR_FILE_EXISTS = 0xFF10;
constexpr ULONG MPUERR_CANNOT_RECORD = 0xFF11;
constexpr ULONG MPUERR_RECORDING = 0xFF12;
constexpr ULONG MPUERR_NOT_RECORDING = 0xFF13;

struct MpuHandle {
    char name[16];
    ULONG hfile;
    BYTE info[20];
    ULONG lastError;
};

MpuHandle* MpuOpen(const char* name, USHORT mode);
MpuHandle* MpuOpenUart(const char* name, USHORT mode);
void MpuClose(MpuHandle* handle);
SHORT MpuCommand(MpuHandle* handle, BYTE command);
SHORT MpuCommandData(MpuHandle* handle, BYTE command, const BYTE* data, SHORT count);
SHORT MpuRequest(MpuHandle* handle, BYTE command, BYTE* buffer);
SHORT MpuSetMode(MpuHandle* handle, USHORT mode);
SHORT MpuSetValue(MpuHandle* handle, ULONG value);
// Category 0x81 function 3: a post of hev ends a waiting MpuRead early with no byte (0: none).
// Failure and success as for MpuSetValue.
SHORT MpuSetWakeSemaphore(MpuHandle* handle, HEV hev);
// Category 0x81 function 4: the ticks left of track's (0..7) buffered event, as 0xA0 + track
// answers, and the play counters cleared as by 0xB8, in one step that the device's clock
// cannot come between. Failure and success as for MpuSetValue.
SHORT MpuTakeBack(MpuHandle* handle, BYTE track, BYTE* remaining_ticks);
// What sounds at MIDI OUT, for a piano that lights it: one byte per MIDI note, 0 while
// silent, else the channel that struck it last (MPU_KEY_CHANNEL) and MPU_KEY_HELD while a
// note holds it or MPU_KEY_PEDAL while only a pedal (sustain, sostenuto) does. The device's own
// latency is taken into account: a key shows from when its note is heard.
constexpr BYTE MPU_KEY_CHANNEL = 0x0F;
constexpr BYTE MPU_KEY_HELD = 0x10;
constexpr BYTE MPU_KEY_PEDAL = 0x20;

struct MpuSounding {
    int64_t asOfNs;       // the device time the keys sound at
    ULONG changes;        // counts every change of a key since the open: same count, same keys
    ULONG heardAfterUs;   // how long after leaving MIDI OUT a note is heard
    BYTE keys[128];
};
static_assert(sizeof(MpuSounding) == 144);

// Category 0x81 function 0x20: fills sounding. From any thread while the handle is open (a
// window's timer, once a frame); with the real-time clock it never waits for the device.
// 0 on success, -1 on failure; lastError is left alone.
SHORT MpuReadSounding(MpuHandle* handle, MpuSounding* sounding);
// Recording, category 0x81 functions 0x21 and 0x22: from the call on, everything that leaves
// MIDI OUT (the file, the keyboards, MIDI thru) goes to a Standard MIDI File at path, tick 0 at
// the call, kept valid at the path while it runs (a program killed mid-recording leaves what
// was played up to a second before); notes still sounding at the start are not in it. A file
// at path is refused (MPUERR_FILE_EXISTS) unless flags has MPU_RECORD_REPLACE; a directory,
// a device or FIFO, or a folder that cannot be written, is refused with MPUERR_CANNOT_RECORD;
// a second start, MPUERR_RECORDING. MpuStopRecording ends the notes still sounding, finishes
// the file and returns once it is on disk (MPUERR_NOT_RECORDING when none runs,
// MPUERR_CANNOT_RECORD when a write failed). Both return 0 or the error, and leave lastError
// alone, so they may be called from any thread while the handle is open, beside the thread
// that holds the track-data conversation. On failure reason, when given, gets a line a user
// can read, cut to reasonSize with its terminating zero.
constexpr BYTE MPU_RECORD_REPLACE = 0x01;
ULONG MpuStartRecording(MpuHandle* handle, const char* path, BYTE flags, char* reason = nullptr,
                        ULONG reasonSize = 0);
ULONG MpuStopRecording(MpuHandle* handle, char* reason = nullptr, ULONG reasonSize = 0);
// The synth's sound, category 0x81 functions 0x23 and 0x24. MpuSetSound changes, while the
// device plays on, what its synths sound with: gain and effects at once; another SoundFont
// or audio output by a new synth that loads first and then takes over, hearing each
// channel's program, bank, controllers and pitch bend as they were (notes sounding at the
// switch end). A file that is not a SoundFont or fails to load is refused with
// MPUERR_BAD_SOUND, and the synth in use plays on; without a synth, MPUERR_NO_SYNTH. Both
// return 0 or the error and leave lastError alone, as the recording's do; on failure
// reason gets a line a user can read. MpuReadSound fills sound with what the synth sounds
// with now (the SoundFont found, the audio output that opened). From any thread while the
// handle is open.
constexpr ULONG MPUERR_NO_SYNTH = 0xFF14;
constexpr ULONG MPUERR_BAD_SOUND = 0xFF15;
constexpr USHORT MPU_MAX_GAIN_MILLI = 10000;
struct MpuSound {
    USHORT gainMilli;  // gain x 1000
    BYTE reverb;       // 0 or 1
    BYTE chorus;
    char audio[16];    // "pulseaudio", "alsa", "jack"; empty: the first that opens
    char soundFont[1004];  // empty: the default SoundFont
};
static_assert(sizeof(MpuSound) == 1024);
ULONG MpuSetSound(MpuHandle* handle, const MpuSound* sound, char* reason = nullptr,
                  ULONG reasonSize = 0);
ULONG MpuReadSound(MpuHandle* handle, MpuSound* sound);
// Where MIDI OUT goes and what plays into MIDI IN, category 0x81 functions 0x25 and 0x26.
// MpuSetOutputs replaces them while the device plays on: outputs holds one per line ("synth",
// "alsa:CLIENT NAME:PORT NAME", "jack:CLIENT:PORT", "rawmidi:/dev/midi1", and "in=NAME" or
// "in=" for MIDI IN). An output in use before and after plays on; a new one hears each
// channel's program, bank, controllers and pitch bend before what follows; one left out gets
// All Notes Off and closes. One that cannot be opened is left out while the rest applies:
// MPUERR_NO_OUTPUT, with reason saying which and why; a line of no known kind changes
// nothing (ERROR_INVALID_PARAMETER). MpuReadOutputs fills text (size bytes, with its zero)
// with lines "use NAME" for each output in use and "use in=NAME" for the input, then
// "out NAME" and "in NAME" for each output and input the machine has now; when text is too
// small it fails with MPUERR_BUFFER_SIZE and *needed says the size. Both return 0 or the
// error and leave lastError alone, as MpuSetSound does.
constexpr ULONG MPUERR_NO_OUTPUT = 0xFF16;
ULONG MpuSetOutputs(MpuHandle* handle, const char* outputs, char* reason = nullptr,
                    ULONG reasonSize = 0);
ULONG MpuReadOutputs(MpuHandle* handle, char* text, ULONG size, ULONG* needed);
// Relative tempo (0xE1): the song's tempo times value / 0x40 (MPU_RELATIVE_TEMPO_UNITY is
// 1.0; 0x10 is a quarter, 0x80 double). It acts from the device's next tick on; the tempo
// commands of the song leave it as it is. MpuResetRelativeTempo (0xB1) goes back to 1.0.
// MpuSetGraduation (0xE2) is accepted and stored; the device changes the relative tempo at
// once, so a smooth change is a series of MpuSetRelativeTempo.
constexpr BYTE MPU_RELATIVE_TEMPO_UNITY = 0x40;
SHORT MpuSetRelativeTempo(MpuHandle* handle, BYTE value);
// The nearest 0xE1 value for a percentage of the song's tempo: round(percent * 64 / 100),
// 1..255. 25 % is 0x10 and 200 % 0x80 exactly; a 5 % step between them is 3.2 units, so
// other steps are off by up to 0.4 of a unit (0.625 % of the song's tempo).
BYTE MpuRelativeTempoForPercent(int percent);
SHORT MpuResetRelativeTempo(MpuHandle* handle);
SHORT MpuSetGraduation(MpuHandle* handle, BYTE value);
// Clock to host: with it on (0x95) the device puts MPU_CLOCK_TO_HOST (0xFD) into the bytes
// MpuRead returns, one every quarterTicks / 4 ticks of its clock (0xE7; 0 means 256), only
// while playing; off (0x94) is the default, with 240 (every 60 ticks). A 0xFD is never a
// track-data request (0xF0..0xF7).
constexpr BYTE MPU_CLOCK_TO_HOST = 0xFD;
SHORT MpuSetClockToHost(MpuHandle* handle, BOOL32 on);
SHORT MpuSetClockToHostRate(MpuHandle* handle, BYTE quarterTicks);
SHORT MpuWrite(MpuHandle* handle, const BYTE* buffer, SHORT count);
SHORT MpuRead(MpuHandle* handle, BYTE* buffer, SHORT count);
const char* MpuErrorText(USHORT code);
