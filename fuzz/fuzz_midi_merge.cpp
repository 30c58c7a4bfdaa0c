// libFuzzer target for the file path alone: arbitrary bytes as a MIDI file through
// CheckMidiFile and PlayThread (header, track loading, the song-length scan, decoding with
// the message filters and the merge) on the fuzzer's own thread, with the output queue recording what the player queues
// instead of handing it to a device. No output thread, no device, no clock: thousands of
// inputs a second, where fuzz_midi_file (the whole output path) runs a handful.
//
// Every run that plays is checked as the output stream a device would get:
// - each MIDI entry is one channel message, status byte first and data bytes below 0x80;
// - every system-exclusive entry's bytes are read (AddressSanitizer sees a stale or short
//   buffer at once);
// - a run that loaded its tracks ends with its drain marker, and no run leaves a note
//   sounding or a pedal down.

#include "midi/playback_state.h"
#include "midi/player.h"
#include "midi/reader.h"
#include "mpu/message_box.h"
#include "mpu/output_queue.h"

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int CHANNELS = 16;
constexpr BYTE STATUS_BIT = 0x80;
constexpr BYTE STATUS_NOTE_OFF = 0x80;
constexpr BYTE STATUS_NOTE_ON = 0x90;
constexpr BYTE STATUS_CONTROL_CHANGE = 0xB0;
constexpr BYTE STATUS_SYSTEM = 0xF0;
constexpr BYTE KIND_MASK = 0xF0;
constexpr BYTE CHANNEL_MASK = 0x0F;
constexpr BYTE CC_SUSTAIN = 64;
constexpr BYTE CC_RESET_ALL_CONTROLLERS = 121;
constexpr BYTE PEDAL_DOWN_MIN = 64;
constexpr size_t FILTER_BITS = 0x7F;

std::vector<QueueEntry> recorded;

void quiet_box(const char*, const char*) {}

[[noreturn]] void finding(const char* what, size_t index) {
    std::fprintf(stderr, "fuzz_midi_merge: entry %zu of %zu: %s\n", index, recorded.size(), what);
    std::abort();
}

// What a synth would have left on after playing the recorded stream.
struct sound_state {
    std::bitset<128> notes[CHANNELS];
    std::bitset<CHANNELS> pedal_down;
};

void play_message(sound_state& sound, const QueueEntry& entry, size_t index) {
    const BYTE status = entry.bytes[1];
    if ((status & STATUS_BIT) == 0 || status >= STATUS_SYSTEM)
        finding("a MIDI entry without a channel status byte", index);
    for (int i = 2; i < entry.kind; ++i)
        if (entry.bytes[i] & STATUS_BIT) finding("a data byte with the status bit set", index);
    const int channel = status & CHANNEL_MASK;
    const BYTE kind = status & KIND_MASK;
    const BYTE data1 = entry.bytes[2];
    const BYTE data2 = entry.kind == 4 ? entry.bytes[3] : 0;
    if (kind == STATUS_NOTE_ON && entry.kind == 4)
        sound.notes[channel][data1] = data2 != 0;
    else if (kind == STATUS_NOTE_OFF && entry.kind == 4)
        sound.notes[channel][data1] = false;
    else if (kind == STATUS_CONTROL_CHANGE && data1 == CC_SUSTAIN)
        sound.pedal_down[channel] = data2 >= PEDAL_DOWN_MIN;
    else if (kind == STATUS_CONTROL_CHANGE && data1 == CC_RESET_ALL_CONTROLLERS)
        sound.pedal_down[channel] = false;
}

void check_recorded_run(bool played) {
    sound_state sound;
    volatile BYTE sysex_sum = 0;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const QueueEntry& entry = recorded[i];
        switch (entry.kind) {
        case 3:
        case 4:
            play_message(sound, entry, i);
            break;
        case QUEUE_KIND_SYSEX:
            if (entry.dataLength > 0 && entry.data == nullptr)
                finding("a system-exclusive entry without data", i);
            for (uint32_t b = 0; b < entry.dataLength; ++b) sysex_sum = sysex_sum + entry.data[b];
            break;
        case QUEUE_KIND_COMMAND:
        case QUEUE_KIND_COMMAND_DATA:
        case QUEUE_KIND_END:
        case QUEUE_KIND_FINISH:
            break;
        default:
            finding("an entry of no known kind", i);
        }
    }
    if (played && (recorded.empty() || recorded.back().kind != QUEUE_KIND_END))
        finding("the run does not end with its drain", recorded.size());
    for (int channel = 0; channel < CHANNELS; ++channel) {
        if (sound.notes[channel].any()) finding("a note left sounding at the end", recorded.size());
        if (sound.pedal_down[channel]) finding("a pedal left down at the end", recorded.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder's diagnostic lines would bury libFuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    SetMessageBoxWarnHook(quiet_box);
    mpu::record_queue(&recorded);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen wants a writable buffer and refuses an empty one; /dev/null stands in for an
    // empty file.
    std::vector<uint8_t> bytes(data, data + size);
    FILE* file = size > 0 ? fmemopen(bytes.data(), bytes.size(), "rb") : std::fopen("/dev/null", "rb");
    if (file == nullptr) return 0;
    recorded.clear();
    // The filter set comes from the input's length, so every set is tried without changing
    // what the bytes of a file mean.
    filterFlags.store(uint16_t(size & FILTER_BITS));
    if (CheckMidiFile(file)) {
        playerActive.store(1);
        PlayThread(0);
        // A bad track header ends the run after the song's set-up entries, without a drain;
        // only a run that loaded its tracks has a song length.
        check_recorded_run(songLengthUs.load() >= 0);
    }
    std::fclose(file);
    midiFile = nullptr;
    PlayerResetForTest();
    return 0;
}
