#pragma once
// The "MPU401" device behind DosOpen: the device core driven by a clock (real time or
// virtual), with MIDI OUT going to the sinks named in TARNELIO_MIDI_OUT (config.h; "help"
// lists them). One open at a time: a second DosOpen fails with MPU_ERROR_ALREADY_OPEN. An
// open whose configuration names an unknown sink fails with ERROR_INVALID_PARAMETER, one
// whose sink cannot be opened with ERROR_FILE_NOT_FOUND; the reason goes to standard error.
// TARNELIO_MIDI_OUT=help writes the help listing to standard output and fails the open.
//
// Category 0x80: an MPU-401 command, the command byte as function number (above 0xFF:
//   ERROR_INVALID_PARAMETER).
//   0xD0..0xDF, 0xE0..0xEF: data bytes in the parameter packet, their 16-bit count in the
//   2-byte data packet; the count equals the parameter length. 0xE0..0xEF take exactly one
//   byte; 0xD0..0xDF also stand alone (no packets: the message follows by DosWrite).
//   0xA0..0xAF: the one answer byte into the parameter packet (at least 1 byte), no data
//   packet. Others: no packets. A request whose packets do not fit its command fails with
//   MPU_ERROR_BUFFER_SIZE and nothing reaches the core. A command the core does not
//   acknowledge (UART mode) fails with MPU_ERROR_NO_ACK.
// Category 0x81 (no data packet): function 0 fills the 20-byte info_block (a larger packet
//   is fine); 1 sets the 16-bit read mode (1: a read waits for a byte up to the read wait,
//   0: a read returns what is pending; other values ERROR_INVALID_PARAMETER); 2 sets the
//   32-bit read wait in ms (default 300, or read-wait=MS; at most 3,600,000); 3 sets a
//   32-bit HEV (0 = none): while its post count is above 0, a read that would wait returns
//   at once with no byte, and a post ends a waiting read so. 4 takes back a track's
//   buffered event: the 1-byte parameter packet names the track (0..7) and gets back what
//   0xA0 + track answers, and the play counters are cleared as by 0xB8, in one step, so that
//   the device's clock cannot play the event in between (a track out of range:
//   ERROR_INVALID_PARAMETER, nothing done). 0x20 fills the 144-byte sounding_block (a larger
//   packet is fine) with what sounds at MIDI OUT as it is heard now; from any thread, and
//   with the real-time clock it never waits for the device. Setters take packets of
//   exactly their size, else MPU_ERROR_BUFFER_SIZE. Other functions, and other categories:
//   ERROR_INVALID_PARAMETER.
// Recording (category 0x81, from any thread; the only requests of the category with a data
//   packet, and it is optional): what leaves MIDI OUT from the request on goes to a Standard
//   MIDI File as the smf sink writes it (sinks/smf.h: kept valid at its path while it runs,
//   tick 0 at the request), beside the sinks of the open and without holding up the clock.
//   0x21 starts one: the parameter packet is a record_flags byte then the path's bytes (no
//   terminating zero needed; length 1 or more). 0x22 stops it: no parameter packet; notes
//   still sounding end at the stop, the file is finished and on disk when it returns. Either
//   may take a data packet that gets, on failure, a one-line reason ending in a zero (cut to
//   fit). Errors: MPU_ERROR_FILE_EXISTS (a file at the path, without RECORD_REPLACE),
//   MPU_ERROR_CANNOT_RECORD (a directory, device or FIFO at the path, a folder that cannot be
//   written, a write that failed), MPU_ERROR_RECORDING (0x21 while recording),
//   MPU_ERROR_NOT_RECORDING (0x22 while not). A recording still running at close is stopped
//   as by 0x22.
// The sound (category 0x81, from any thread; parameter packet a sound_block, exactly its
//   size; an optional data packet gets a one-line reason on failure as for recording):
//   0x23 sets what every synth sink sounds with while the device plays on. Gain and
//   effects alone change in place; another SoundFont or audio output opens a new synth,
//   which must load before it takes over (a file that is not a SoundFont, or one that fails
//   to load, is refused with MPU_ERROR_BAD_SOUND and the old synth plays on). The new synth
//   hears each channel's state as it left MIDI OUT (channel_state.h) before any message
//   that follows; the old one gets All Sound Off and All Notes Off, so what sounded at the
//   switch ends there. Settings equal to those in use change nothing. 0x24 fills the block
//   with what the first synth sink sounds with (the SoundFont found, the audio output that
//   opened). Without a synth sink both fail with MPU_ERROR_NO_SYNTH.
// The outputs (category 0x81, from any thread; an optional data packet gets a one-line
//   reason on failure as for recording): 0x25 replaces the MIDI OUT sinks and the MIDI IN
//   source while the device plays on. The parameter packet is sink_set.h's text (no
//   terminating zero needed). A sink named in the old set and the new plays on untouched (the
//   synth is one whatever it sounds with); a new one opens and hears each channel's state as
//   it left MIDI OUT (channel_state.h) before any message that follows; one left out gets All
//   Sound Off and All Notes Off, then closes. A line of an unknown kind fails with
//   ERROR_INVALID_PARAMETER and changes nothing. A sink or source that cannot open (a port
//   that is not there) is left out, the rest applies, and the request fails with
//   MPU_ERROR_NO_OUTPUT, saying why. A port sink or source that is missing, or whose far
//   end goes while the device plays (sink.h, source.h: gone), is said once on standard error
//   and let go, the rest plays on; it is looked for every second by its name and, back, used
//   again (a sink hears the channels' state first). 0x26 fills the parameter packet with lines ending in a
//   zero: "use LINE" for each sink in use and "use in=LINE" for the source, then "out NAME"
//   and "in NAME" for each output and input the machine has now (sink_set.h); a packet too
//   small for it fails with MPU_ERROR_BUFFER_SIZE and *params_len says what it needs.
// DosWrite hands the bytes to the core's data port in order; DosRead returns the host bytes
// (up to the count). A waiting read ends, by unwinding, when its thread is killed.

#include "platform/os/os.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace mpu401 {

constexpr APIRET MPU_ERROR_TIMEOUT = 0xFF01;
constexpr APIRET MPU_ERROR_NO_ACK = 0xFF02;
constexpr APIRET MPU_ERROR_BUFFER_SIZE = 0xFF03;
constexpr APIRET MPU_ERROR_ALREADY_OPEN = 0xFF05;
constexpr APIRET MPU_ERROR_FILE_EXISTS = 0xFF10;
constexpr APIRET MPU_ERROR_CANNOT_RECORD = 0xFF11;
constexpr APIRET MPU_ERROR_RECORDING = 0xFF12;
constexpr APIRET MPU_ERROR_NOT_RECORDING = 0xFF13;
constexpr APIRET MPU_ERROR_NO_SYNTH = 0xFF14;
constexpr APIRET MPU_ERROR_BAD_SOUND = 0xFF15;
constexpr APIRET MPU_ERROR_NO_OUTPUT = 0xFF16;

constexpr ULONG IOCTL_CATEGORY_COMMAND = 0x80;
constexpr ULONG IOCTL_CATEGORY_DRIVER = 0x81;
constexpr ULONG DRIVER_FN_INFO = 0;
constexpr ULONG DRIVER_FN_MODE = 1;
constexpr ULONG DRIVER_FN_READ_WAIT = 2;
constexpr ULONG DRIVER_FN_WAKE_SEMAPHORE = 3;
constexpr ULONG DRIVER_FN_TAKE_BACK = 4;
// Functions from 0x20 on are reports beyond the card's own.
constexpr ULONG DRIVER_FN_SOUNDING = 0x20;
constexpr ULONG DRIVER_FN_RECORD_START = 0x21;
constexpr ULONG DRIVER_FN_RECORD_STOP = 0x22;
constexpr ULONG DRIVER_FN_SET_SOUND = 0x23;
constexpr ULONG DRIVER_FN_READ_SOUND = 0x24;
constexpr ULONG DRIVER_FN_SET_OUTPUTS = 0x25;
constexpr ULONG DRIVER_FN_READ_OUTPUTS = 0x26;
constexpr uint8_t RECORD_REPLACE = 0x01;  // record_flags: a file at the path may be replaced

#pragma pack(push, 1)
struct info_block {
    char signature[4];        // "TMPU"
    uint16_t driver_version;  // major << 8 | minor
    uint8_t firmware;         // 0x15
    uint8_t revision;         // 0x01
    uint8_t clock_mode;       // 0 real time, 1 virtual
    uint8_t sink_count;
    uint8_t reserved[10];
};
#pragma pack(pop)
static_assert(sizeof(info_block) == 20);

#pragma pack(push, 1)
// What sounds, note by note: the messages that left MIDI OUT by as_of_ns - heard_after_us
// (the slowest sink's latency: a key lights when its note is heard, not when it is sent).
struct sounding_block {
    int64_t as_of_ns;         // device time
    uint32_t changes;         // key bytes changed since the open: equal counts, equal keys
    uint32_t heard_after_us;
    uint8_t keys[128];        // per MIDI note: 0 silent, else sounding.h's SOUNDING_* bits
};
#pragma pack(pop)
static_assert(sizeof(sounding_block) == 144);

#pragma pack(push, 1)
struct sound_block {
    uint16_t gain_milli;      // the synth's gain x 1000, up to 10000
    uint8_t reverb;           // 0 off, 1 on
    uint8_t chorus;
    char audio[16];           // "pulseaudio", "alsa", "jack"; empty: the first that opens
    char soundfont[1004];     // the path, ending in a zero; empty: the default SoundFont
};
#pragma pack(pop)
static_assert(sizeof(sound_block) == 1024);

// Registers the driver under "MPU401" (idempotent). Linking the target mpu401_driver does
// it before main, as a system loads its device drivers before any program runs.
void install_driver();

// Test-only fault injection: the next read, write or command (category 0x80 request that
// fits its packets) fails with code, without reaching the core and moving no byte. A read
// failing with MPU_ERROR_TIMEOUT waits out its read wait first. Pending faults belong to
// the driver, not to one open: one injected before DosOpen hits the first such operation.
enum class fault_point { read, write, command };
void inject_fault(fault_point point, APIRET code);

// The first failure of each sink of the current or last open (sink.h: report_sink_failure),
// kept past the close so the program can end with a failure status. The next open clears
// them. From any thread.
std::vector<std::string> sink_failures();
bool sink_failed();

// From any thread, when the program must end now (a stop signal): every sink of the open
// device stops rendering ahead and lets go of what its far end cannot take at once, so the
// close that follows is prompt. Holds until the device closes; an open after that starts
// afresh.
void cut_short();

// From any thread while the device is open: the sinks keep nothing of this open (the capture
// and WAV files leave their paths as they were), for a run in which no file played.
void discard_outputs();

// For a progress display, from any thread: the open device's time, and the time up to
// which every sink has taken what it was handed (with the virtual clock a render lags the
// device by what the sinks' hand-offs hold). Both -1 while no device is open.
int64_t device_time_ns();
int64_t sinks_reached_ns();

// Writes the help listing for TARNELIO_MIDI_OUT=help: the syntax, sinks, options, audio
// drivers that open and ALSA destinations.
void write_help(std::ostream& out);

}  // namespace mpu401
