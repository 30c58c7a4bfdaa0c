#pragma once
// What sounds at MIDI OUT, key by key, for a piano that lights what really played.
//
// sounding_state follows each message that left MIDI OUT as a General MIDI synth hears it
// (FluidSynth's rules, checked against it): a note-on holds its key on its channel until its
// note-off (or note-on with velocity 0); a note released while the channel's sustain pedal
// (controller 64 at 64 or more) is down keeps sounding until the pedal comes up, and so does
// one that was held when the sostenuto pedal (66) went down, until that one comes up. All
// Notes Off (123) and the mode messages (124..127) release every note of the channel as
// note-offs do, so the pedals still hold them; All Sound Off (120) ends them outright; Reset
// All Controllers (121) lifts the pedals; System Reset (0xFF) and General MIDI System On end
// everything. The device's own silencing (reset, stop, close) arrives as note-offs and
// pedals up, like any other message.
//
// sounding_board publishes the keys to readers on other threads (the window, once a frame).
// Each state is visible from the instant it is heard: its stamp plus the latency of the
// sink that sounds it. The writer never waits for a reader: the board is a sequence lock
// over a short ring of states still to be heard, and a reader that overlapped a write reads
// again.

#include "platform/mpu401/device_core.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace mpu401 {

// A key's byte: 0 while it is silent. Else the channel that struck it last among those
// sounding it, and SOUNDING_HELD while a note holds it on any channel, or SOUNDING_PEDAL
// while only pedals hold it.
constexpr uint8_t SOUNDING_CHANNEL_MASK = 0x0F;
constexpr uint8_t SOUNDING_HELD = 0x10;
constexpr uint8_t SOUNDING_PEDAL = 0x20;

using sounding_keys = std::array<uint8_t, KEY_COUNT>;

struct sounding_state {
    // Per key, a bit per channel: a note holds it; after its note-off the sustain pedal
    // holds it, or the sostenuto pedal keeps it; the sostenuto pedal caught it.
    std::array<uint16_t, KEY_COUNT> held{};
    std::array<uint16_t, KEY_COUNT> sustained{};
    std::array<uint16_t, KEY_COUNT> kept{};
    std::array<uint16_t, KEY_COUNT> caught{};
    // Per key and channel, when it was struck last, counted in strikes.
    std::array<std::array<uint32_t, CHANNEL_COUNT>, KEY_COUNT> struck{};
    uint32_t strikes = 0;
    uint16_t pedals = 0;  // a bit per channel: sustain down

    // The stream's own state, as a synth keeps it.
    uint8_t running_status = 0;
    bool in_sysex = false;
    std::array<uint8_t, 6> sysex_start{};  // the first bytes of the one coming in
    size_t sysex_length = 0;

    sounding_keys keys{};  // what each key shows
    uint32_t changes = 0;  // key bytes changed since the start
};

// Follows one message that left MIDI OUT; true when a key's byte changed.
bool sounding_hear(sounding_state& state, const midi_bytes& message);

// States still to be heard that the board keeps apart; a change beyond them shows early.
constexpr int SOUNDING_BOARD_STATES = 16;

struct sounding_view {
    sounding_keys keys{};
    uint32_t changes = 0;     // of the state shown: equal counts, equal keys
    int64_t heard_ns = 0;     // since when it sounds (INT64_MIN: from the start)
};

class sounding_board {
public:
    sounding_board();
    sounding_board(const sounding_board&) = delete;
    sounding_board& operator=(const sounding_board&) = delete;

    // One writer at a time: keys (and their change count) sound from heard_ns on, which is
    // never before the last post's. The states heard by now_ns, but for the last of them, are
    // dropped: no reader asks as of before now.
    void post(const sounding_keys& keys, uint32_t changes, int64_t heard_ns, int64_t now_ns);
    // From any thread: the keys as they sound at as_of_ns (the oldest state kept, if it comes
    // after that).
    sounding_view read(int64_t as_of_ns) const;

private:
    static constexpr size_t WORDS = KEY_COUNT / sizeof(uint64_t);
    struct state {
        std::atomic<int64_t> heard_ns{INT64_MIN};
        std::atomic<uint32_t> changes{0};
        std::array<std::atomic<uint64_t>, WORDS> keys{};
    };

    // Odd while a post is writing. Every shared word is an atomic of its own, so a read that
    // overlaps a write is a retry and never a data race.
    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint32_t> first_{0};  // ring index of the oldest state kept
    std::atomic<uint32_t> count_{1};
    std::array<state, SOUNDING_BOARD_STATES> states_;

    // The writer's own copy of the ring's bounds and stamps.
    uint32_t writer_first_ = 0;
    uint32_t writer_count_ = 1;
    std::array<int64_t, SOUNDING_BOARD_STATES> writer_heard_ns_{};
};

}  // namespace mpu401
