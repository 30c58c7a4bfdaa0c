#pragma once
// What the chase tests share: a model of a General MIDI device that works out each
// channel's state from the messages a capture shows, the notes a capture leaves sounding, and
// a song that changes everything a chase must carry.

#include "midi/decoder.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace chasetest {

using miditest::bytes;
using miditest::message_texts;
using miditest::song_start_texts;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;
using testsupport::timed_message;

constexpr int CHANNELS = 16;
constexpr uint16_t DIVISION = 96;
constexpr int PARAMETER_NULL = 127;

// What a General MIDI device holds per channel, as its messages set it.
struct channel_model {
    int controller[128];
    int program = 0;
    int bend = 0x2000;
    int pressure = 0;
    bool nrpn = false;
    std::map<std::tuple<bool, int, int>, std::pair<int, int>> parameters;
    channel_model() {
        std::fill(std::begin(controller), std::end(controller), 0);
        controller[7] = 100;
        controller[8] = controller[10] = 64;
        controller[11] = 127;
        for (int c = 71; c <= 79; ++c) controller[c] = 64;
        for (int c = 98; c <= 101; ++c) controller[c] = PARAMETER_NULL;
        parameters[{false, 0, 0}] = {2, 0};
        parameters[{false, 0, 1}] = {64, 0};
        parameters[{false, 0, 2}] = {64, 0};
    }
};

struct device_model {
    channel_model channels[CHANNELS];
    void apply(const bytes& m) {
        if (m.empty() || m[0] < 0x80 || m[0] >= 0xF0) return;
        channel_model& ch = channels[m[0] & 0x0F];
        switch (m[0] & 0xF0) {
            case 0xB0: {
                const int c = m[1], v = m[2];
                if (c == 121) {
                    ch.controller[1] = 0;
                    ch.controller[11] = 127;
                    for (int p = 64; p <= 67; ++p) ch.controller[p] = 0;
                    for (int p = 98; p <= 101; ++p) ch.controller[p] = PARAMETER_NULL;
                    ch.bend = 0x2000;
                    ch.pressure = 0;
                } else if (c == 6 || c == 38) {
                    const int msb = ch.controller[ch.nrpn ? 99 : 101];
                    const int lsb = ch.controller[ch.nrpn ? 98 : 100];
                    if (msb == PARAMETER_NULL && lsb == PARAMETER_NULL) break;
                    auto& value = ch.parameters.try_emplace({ch.nrpn, msb, lsb}, -1, -1).first->second;
                    (c == 6 ? value.first : value.second) = v;
                } else if (c < 120) {
                    ch.controller[c] = v;
                    if (c == 98 || c == 99) ch.nrpn = true;
                    if (c == 100 || c == 101) ch.nrpn = false;
                }
                break;
            }
            case 0xC0: ch.program = m[1]; break;
            case 0xE0: ch.bend = m[2] << 7 | m[1]; break;
            case 0xD0: ch.pressure = m[1]; break;
            default: break;
        }
    }
};

// The differences between two states, one line each.
inline std::vector<std::string> differences(const device_model& want, const device_model& got) {
    std::vector<std::string> lines;
    auto differ = [&](int channel, const std::string& what, int w, int g) {
        if (w != g)
            lines.push_back("channel " + std::to_string(channel + 1) + " " + what + ": want " +
                            std::to_string(w) + ", got " + std::to_string(g));
    };
    for (int c = 0; c < CHANNELS; ++c) {
        const channel_model& w = want.channels[c];
        const channel_model& g = got.channels[c];
        for (int cc = 0; cc < 120; ++cc)
            if (cc != 6 && cc != 38) differ(c, "controller " + std::to_string(cc), w.controller[cc], g.controller[cc]);
        differ(c, "program", w.program, g.program);
        differ(c, "bend", w.bend, g.bend);
        differ(c, "pressure", w.pressure, g.pressure);
        differ(c, "NRPN selected", w.nrpn, g.nrpn);
        auto keys = w.parameters;
        keys.insert(g.parameters.begin(), g.parameters.end());
        for (const auto& [key, unused] : keys) {
            const auto [nrpn, msb, lsb] = key;
            const std::string name = std::string(nrpn ? "NRPN " : "RPN ") + std::to_string(msb) +
                                     "/" + std::to_string(lsb);
            auto wi = w.parameters.find(key), gi = g.parameters.find(key);
            const std::pair<int, int> none{-1, -1};
            const auto& wv = wi == w.parameters.end() ? none : wi->second;
            const auto& gv = gi == g.parameters.end() ? none : gi->second;
            differ(c, name + " MSB", wv.first, gv.first);
            differ(c, name + " LSB", wv.second, gv.second);
        }
    }
    return lines;
}

inline bool is_note_on(const bytes& m) {
    return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0;
}

inline bool is_note_off(const bytes& m) {
    return m.size() == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0));
}

// The notes a capture leaves sounding, and the note-offs of notes that never sounded (as the
// end of a note that began before a seek's place would be).
struct sounding_notes {
    std::map<std::pair<int, int>, int> count;
    int orphans = 0;
    void apply(const bytes& m) {
        if (is_note_on(m)) ++count[{m[0] & 0x0F, m[1]}];
        if (!is_note_off(m)) return;
        if (count[{m[0] & 0x0F, m[1]}] > 0)
            --count[{m[0] & 0x0F, m[1]}];
        else
            ++orphans;
    }
    std::string text() const {
        std::string out;
        for (const auto& [note, n] : count)
            if (n > 0) out += "note " + std::to_string(note.second) + " on channel " + std::to_string(note.first + 1) + "; ";
        return out;
    }
};

inline bytes as_played(const bytes& m) {
    if (m.size() == 3 && (m[0] & 0xF0) == 0x80) return {uint8_t(0x90 | (m[0] & 0x0F)), m[1], 0};
    return m;
}

inline bool filtered(const bytes& m, uint16_t filters) {
    switch (m[0] & 0xF0) {
        case 0xB0: return filters & FILTER_CONTROLLER;
        case 0xC0: return filters & FILTER_PROGRAM_CHANGE;
        case 0xD0: return filters & FILTER_CHANNEL_PRESSURE;
        case 0xE0: return filters & FILTER_PITCH_BEND;
        case 0xA0: return filters & FILTER_KEY_PRESSURE;
        case 0xF0: return filters & FILTER_SYSEX;
        default: return false;
    }
}

inline smf_event tempo(uint32_t tick, uint32_t us) {
    return {tick, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}};
}

inline smf_event metre(uint32_t tick, uint8_t numerator, uint8_t power) {
    return {tick, {0xFF, 0x58, 0x04, numerator, power, 24, 8}};
}

inline smf_event cc(uint32_t tick, int channel, int controller, int value) {
    return {tick, {uint8_t(0xB0 | channel), uint8_t(controller), uint8_t(value)}};
}

inline void sort_events(smf_track& track) {
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const smf_event& a, const smf_event& b) { return a.tick < b.tick; });
}

// A song that changes everything a chase must carry: banks and programs, ramps of volume and
// pan, pedals, RPN bend range and tuning and an NRPN through data entry (some set only late,
// so that a seek back must put back their defaults), bend and pressure, a Reset All
// Controllers in mid-song, system-exclusive resets and a drum map, tempo and metre changes;
// notes on three channels, long ones across the targets.
inline bytes rich_song() {
    smf_track conductor, lead, other;
    conductor.events = {tempo(0, 500000), metre(0, 4, 2), tempo(768, 750000), metre(1152, 3, 2),
                        tempo(1728, 400000), metre(2016, 7, 3)};
    conductor.events.push_back({0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});  // GM on
    conductor.events.push_back({384, {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x01, 0x1A, 0xF7}});
    conductor.events.push_back({1500, {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}});
    sort_events(conductor);

    lead.events = {cc(0, 0, 0, 1), cc(0, 0, 32, 2), {0, {0xC0, 10}}, cc(0, 0, 101, 0), cc(0, 0, 100, 0),
                   cc(0, 0, 6, 12), cc(0, 0, 38, 0), cc(0, 0, 99, 1), cc(0, 0, 98, 8), cc(0, 0, 6, 70)};
    for (uint32_t t = 0; t < 2600; t += 16) {
        lead.events.push_back(cc(t, 0, 7, int(40 + t / 16 % 80)));
        lead.events.push_back(cc(t + 4, 0, 10, int(t / 8 % 128)));
        lead.events.push_back({t + 8, {0xE0, uint8_t(t % 128), uint8_t(32 + t / 16 % 64)}});
        lead.events.push_back({t + 12, {0xD0, uint8_t(t / 4 % 128)}});
    }
    for (uint32_t t = 0; t < 2600; t += 48) {
        lead.events.push_back({t, {0x90, uint8_t(60 + t / 48 % 12), 90}});
        lead.events.push_back({t + 40, {0x80, uint8_t(60 + t / 48 % 12), 0}});
    }
    lead.events.push_back(cc(200, 0, 64, 127));
    lead.events.push_back(cc(500, 0, 64, 0));
    lead.events.push_back({900, {0xC0, 20}});
    lead.events.push_back(cc(900, 0, 0, 0));
    lead.events.push_back(cc(1000, 0, 101, 0));
    lead.events.push_back(cc(1000, 0, 100, 0));
    lead.events.push_back(cc(1000, 0, 6, 5));
    lead.events.push_back(cc(1000, 0, 101, 127));
    lead.events.push_back(cc(1000, 0, 100, 127));
    lead.events.push_back(cc(1300, 0, 121, 0));
    lead.events.push_back(cc(1400, 0, 11, 90));
    lead.events.push_back(cc(1400, 0, 1, 33));
    sort_events(lead);

    // A held chord on channel 3 from the start; late settings on channel 2.
    other.events = {{0, {0x92, 48, 70}}, {0, {0x92, 55, 70}}, {2200, {0x82, 48, 0}}, {2200, {0x82, 55, 0}}};
    for (uint32_t t = 0; t < 2600; t += 24) {
        other.events.push_back({t, {0x99, 36, 100}});
        other.events.push_back({t + 6, {0x89, 36, 0}});
    }
    other.events.push_back({1200, {0xC1, 40}});
    other.events.push_back(cc(1200, 1, 101, 0));
    other.events.push_back(cc(1200, 1, 100, 1));
    other.events.push_back(cc(1200, 1, 6, 80));
    other.events.push_back(cc(1200, 1, 38, 5));
    other.events.push_back(cc(1210, 1, 91, 100));
    for (uint32_t t = 1200; t < 2600; t += 30) {
        other.events.push_back({t, {0x91, 72, 60}});
        other.events.push_back({t + 20, {0x81, 72, 0}});
    }
    sort_events(other);
    return smf_build(1, DIVISION, {conductor, lead, other});
}

// Where a chased run begins in a capture: the last song start (controllers 121 and 123 on
// every channel) in it.
inline size_t last_song_start(const std::vector<timed_message>& channel) {
    const std::vector<std::string> start = song_start_texts();
    const std::vector<std::string> texts = message_texts(channel);
    for (size_t i = texts.size() >= start.size() ? texts.size() - start.size() + 1 : 0; i-- > 0;)
        if (std::equal(start.begin(), start.end(), texts.begin() + long(i))) return i;
    return SIZE_MAX;
}

}  // namespace chasetest
