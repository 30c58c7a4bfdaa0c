/*
 * Builds a Standard MIDI File in memory and writes byte vectors to disk. Events are first gathered
 * with absolute ticks, channel by channel, then sorted into one time line and turned into delta
 * times as the track bytes are appended. The track is completed before the file is assembled,
 * because its chunk header carries its length. Variation comes from one seeded generator, so the
 * order in which numbers are drawn from it is part of the result.
 */
#include "tools/dense_song.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tools {

namespace {

constexpr uint16_t DIVISION = 480;
constexpr uint32_t TEMPO_US_PER_QUARTER = 500'000;  // 120 per minute: a quarter is 0.5 s
constexpr uint32_t SIXTEENTH_TICKS = DIVISION / 4;
constexpr int DRUM_CHANNEL = 9;
constexpr uint8_t NOTE_ON = 0x90;
constexpr uint8_t CONTROL = 0xB0;
constexpr uint8_t PROGRAM = 0xC0;
constexpr uint8_t CC_VOLUME = 7;
constexpr uint8_t CC_EXPRESSION = 11;
constexpr uint8_t KICK = 36, SNARE = 38, CLOSED_HAT = 42, CRASH = 49;

// A small deterministic generator, so a seed names the same song on every machine.
struct lcg {
    uint32_t state;
    // Unsigned arithmetic wraps at 32 bits, which serves as the generator's modulus. The low 8
    // bits are dropped because they repeat with short periods.
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

struct timed_event {
    uint32_t tick;
    int order;  // note-offs before note-ons at the same tick, set-up before both
    std::vector<uint8_t> bytes;
};

// Splits the value into 7-bit groups, lowest first, then emits them highest first with the top bit
// set on all but the last. 480 gives the groups 0x60 and 0x03, so the bytes are 0x83 0x60; zero
// still yields one byte.
void put_varlen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (count > 1) out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> dense_song(const dense_song_shape& shape) {
    const int channels = std::clamp(shape.channels, 1, 16);
    const int chord_notes = std::clamp(shape.chord_notes, 1, 12);
    // At least 1, because a note-on with velocity 0 means note-off, which is how the note lambda
    // ends its notes.
    const uint8_t velocity = static_cast<uint8_t>(std::clamp(shape.velocity, 1, 127));
    const uint32_t chord_ticks = DIVISION * std::max(1, shape.chord_beats);
    const uint32_t end_tick =
        static_cast<uint32_t>(std::max(1, shape.seconds)) * 1'000'000u / TEMPO_US_PER_QUARTER * DIVISION;
    lcg random{shape.seed};
    std::vector<timed_event> events;
    auto note = [&](uint32_t on, uint32_t off, int channel, int key) {
        events.push_back({on, 2, {static_cast<uint8_t>(NOTE_ON | channel), static_cast<uint8_t>(key), velocity}});
        events.push_back({off, 1, {static_cast<uint8_t>(NOTE_ON | channel), static_cast<uint8_t>(key), 0}});
    };

    for (int channel = 0; channel < channels; ++channel) {
        auto ch = static_cast<uint8_t>(channel);
        events.push_back({0, 0, {static_cast<uint8_t>(CONTROL | ch), CC_VOLUME, 127}});
        events.push_back({0, 0, {static_cast<uint8_t>(CONTROL | ch), CC_EXPRESSION, 127}});
        if (channel == DRUM_CHANNEL) continue;
        events.push_back({0, 0, {static_cast<uint8_t>(PROGRAM | ch), static_cast<uint8_t>(random.next() % 128)}});
        // Chords stacked in thirds and fourths from a root that wanders, spread over the
        // channels' registers.
        for (uint32_t at = 0; at + chord_ticks <= end_tick; at += chord_ticks) {
            int root = 36 + (channel % 4) * 8 + static_cast<int>(random.next() % 12);
            // The step alternates between 4 and 3 semitones: root 36 gives 36, 40, 43, 47, 50, 54.
            // With two-beat chords the one at tick 0 ends at 960 - 60 = 900, a short gap before
            // the next.
            for (int i = 0, key = root; i < chord_notes; ++i, key += (i % 2 ? 4 : 3))
                note(at, at + chord_ticks - SIXTEENTH_TICKS / 2, channel, std::min(key, 127));
        }
    }
    if (channels > DRUM_CHANNEL) {
        for (uint32_t at = 0; at + SIXTEENTH_TICKS <= end_tick; at += SIXTEENTH_TICKS) {
            uint32_t off = at + SIXTEENTH_TICKS / 2;
            note(at, off, DRUM_CHANNEL, CLOSED_HAT);
            // Beats count from 0, so kicks fall on ticks 0 and 960 and snares on 480 and 1440; the
            // crash joins at 0, 1920 and so on.
            if (at % DIVISION == 0) note(at, off, DRUM_CHANNEL, (at / DIVISION) % 2 ? SNARE : KICK);
            if (at % (4 * DIVISION) == 0) note(at, off, DRUM_CHANNEL, CRASH);
        }
    }
    // The delta times below are unsigned differences and need ascending ticks. Stability keeps
    // events that tie on tick and order as they were added, so the output does not depend on the
    // sort's implementation.
    std::stable_sort(events.begin(), events.end(), [](const timed_event& a, const timed_event& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });

    std::vector<uint8_t> track;
    put_varlen(track, 0);
    track.insert(track.end(), {0xFF, 0x51, 0x03});
    put_be(track, TEMPO_US_PER_QUARTER, 3);
    uint32_t now = 0;
    for (const timed_event& event : events) {
        put_varlen(track, event.tick - now);
        now = event.tick;
        track.insert(track.end(), event.bytes.begin(), event.bytes.end());
    }
    put_varlen(track, end_tick - now);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});

    std::vector<uint8_t> file = {'M', 'T', 'h', 'd'};
    put_be(file, 6, 4);
    put_be(file, 0, 2);
    put_be(file, 1, 2);
    put_be(file, DIVISION, 2);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    put_be(file, static_cast<uint32_t>(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

bool write_song(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing here flushes the buffered bytes while a failure can still be seen in the stream's
    // state; the destructor would lose it.
    if (out) out.close();
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tools
