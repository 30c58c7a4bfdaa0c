/*
 * Writes and reads Standard MIDI Files for the tests. Building turns tracks of events with
 * absolute ticks into delta times and length-prefixed chunks. Parsing goes the other way: it walks
 * each track chunk, expands running status, gathers the tempo changes of all tracks into one map,
 * merges the events by tick, and only then computes times, since a tempo in one track applies to
 * the others too. Errors inside the parser are exceptions, which it catches itself and hands to
 * the caller as a text with an empty list.
 */
#include "tests/support/smf_file.h"
#include "tests/support/fuzz_seed.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace testsupport {

// Only the lowest bytes of value are written: 480 in two bytes gives 01 E0, and anything above
// them is dropped.
void put_be(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Splits the value into groups of 7 bits, lowest first, then writes them in reverse with the high
// bit set on all but the last. 200 gives the groups 48 and 01 and is written as 81 48. The loop
// runs at least once, so 0 still yields one byte.
void put_varlen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
}

namespace {

// Reads within one track. end is the end of the track and not of the file, so an event cut short
// can't take bytes from the next chunk.
struct cursor {
    const std::vector<uint8_t>& data;
    size_t pos;
    size_t end;
    uint8_t byte() {
        if (pos >= end) throw std::runtime_error("event runs past the end of its track");
        return data[pos++];
    }
    // The reverse of put_varlen: 81 48 gives (1 << 7) | 48 hex = 200.
    uint32_t varlen() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = byte();
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80)) return value;
        }
        throw std::runtime_error("variable-length quantity longer than 4 bytes");
    }
};

uint32_t be(const std::vector<uint8_t>& d, size_t pos, int bytes) {
    if (pos + bytes > d.size()) throw std::runtime_error("file ends inside a chunk header");
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | d[pos + i];
    return v;
}

// Program change (Cn) and channel pressure (Dn) carry one data byte, the other channel messages
// two. Meaningful only for a status below F0.
int channel_data_bytes(uint8_t status) { return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2; }

}  // namespace

std::vector<uint8_t> smf_build(uint16_t format, uint16_t division,
                               const std::vector<smf_track>& tracks) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd'};
    put_be(out, 6, 4);
    put_be(out, format, 2);
    put_be(out, static_cast<uint32_t>(tracks.size()), 2);
    put_be(out, division, 2);
    for (const smf_track& track : tracks) {
        std::vector<smf_event> events = track.events;
        // The sort makes the subtraction of ticks below never go negative, and being stable it
        // keeps events at the same tick in the order given.
        std::stable_sort(events.begin(), events.end(),
                         [](const smf_event& a, const smf_event& b) { return a.tick < b.tick; });
        std::vector<uint8_t> body;
        uint32_t last = 0;
        for (const smf_event& e : events) {
            put_varlen(body, e.tick - last);
            last = e.tick;
            if (e.bytes.empty()) throw std::invalid_argument("empty event");
            // The length is computed from the data: FF 51 03 07 A1 20 has 6 bytes, so 3 is
            // written. The event must have its length byte in place for this.
            if (e.bytes[0] == 0xFF) {
                body.push_back(0xFF);
                body.push_back(e.bytes.at(1));
                put_varlen(body, static_cast<uint32_t>(e.bytes.size() - 3));
                body.insert(body.end(), e.bytes.begin() + 3, e.bytes.end());
            } else if (e.bytes[0] == 0xF0 || e.bytes[0] == 0xF7) {
                body.push_back(e.bytes[0]);
                put_varlen(body, static_cast<uint32_t>(e.bytes.size() - 1));
                body.insert(body.end(), e.bytes.begin() + 1, e.bytes.end());
            } else {
                body.insert(body.end(), e.bytes.begin(), e.bytes.end());
            }
        }
        put_varlen(body, 0);
        body.insert(body.end(), {0xFF, 0x2F, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        // The chunk's length comes before its data, which is why the track is first built in body.
        put_be(out, static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    keep_fuzz_seed(bytes);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that can't be opened gives an empty list and no exception; smf_read_timed relies on this
// to report it.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<timed_message> smf_parse_timed(const std::vector<uint8_t>& d, std::string* error,
                                           bool with_meta) {
    try {
        if (d.size() < 14 || std::string(d.begin(), d.begin() + 4) != "MThd")
            throw std::runtime_error("no MThd header");
        uint32_t header_length = be(d, 4, 4);
        uint32_t track_count = be(d, 10, 2);
        uint32_t division = be(d, 12, 2);
        if (division == 0) throw std::runtime_error("division 0");
        // Uses the length stated in the header, so a header longer than 6 bytes is skipped
        // correctly.
        size_t pos = 8 + static_cast<size_t>(header_length);
        std::vector<timed_message> all;
        std::map<uint32_t, uint32_t> tempo_at;  // tick -> us per quarter (last one wins)
        for (uint32_t t = 0; t < track_count; ++t) {
            // Chunks of other types are skipped, as the file format asks.
            while (pos + 8 <= d.size() && be(d, pos, 4) != 0x4D54726B)
                pos += 8 + static_cast<size_t>(be(d, pos + 4, 4));
            if (pos + 8 > d.size()) throw std::runtime_error("missing MTrk");
            uint32_t length = be(d, pos + 4, 4);
            if (pos + 8 + length > d.size()) throw std::runtime_error("track runs past the file");
            cursor c{d, pos + 8, pos + 8 + length};
            uint32_t tick = 0;
            uint8_t status = 0;
            while (c.pos < c.end) {
                tick += c.varlen();
                timed_message m;
                m.tick = tick;
                m.track = static_cast<int>(t);
                uint8_t b = c.byte();
                if (b == 0xFF) {
                    uint8_t type = c.byte();
                    uint32_t n = c.varlen();
                    m.bytes = {0xFF, type};
                    for (uint32_t i = 0; i < n; ++i) m.bytes.push_back(c.byte());
                    // Tempo changes are noted even when the caller doesn't want meta events, since
                    // the times depend on them.
                    if (type == 0x51 && n == 3)
                        tempo_at[tick] = (m.bytes[2] << 16) | (m.bytes[3] << 8) | m.bytes[4];
                    if (with_meta) all.push_back(m);
                    continue;
                }
                if (b == 0xF0 || b == 0xF7) {
                    uint32_t n = c.varlen();
                    m.bytes = {b};
                    for (uint32_t i = 0; i < n; ++i) m.bytes.push_back(c.byte());
                    all.push_back(m);
                    continue;
                }
                // A byte without the high bit is already the first data byte and belongs to the
                // last status. After 90 3C 40, the bytes 3E 40 become 90 3E 40.
                if (b & 0x80) {
                    if (b > 0xEF) throw std::runtime_error("system byte in track data");
                    status = b;
                    b = c.byte();
                } else if (status == 0) {
                    throw std::runtime_error("data byte without running status");
                }
                m.bytes = {status, b};
                if (channel_data_bytes(status) == 2) m.bytes.push_back(c.byte());
                all.push_back(m);
            }
            pos += 8 + length;
        }
        std::stable_sort(all.begin(), all.end(), [](const timed_message& a, const timed_message& b) {
            return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
        });
        // With the top bit set, the high byte is the negative frame rate and the low byte the
        // ticks per frame. E728 means 25 frames of 40 ticks, so a tick lasts 1000 us. The tempo
        // map has no effect here.
        if (division & 0x8000) {
            int frames = -static_cast<int8_t>(division >> 8);
            double fps = frames == 29 ? 30000.0 / 1001.0 : frames;
            double ticks_per_s = fps * (division & 0xFF);
            for (timed_message& m : all) m.time_us = m.tick * 1e6 / ticks_per_s;
        } else {
            // Walk the tempo map in tick order: time of a tick = sum of segments.
            double seg_start_us = 0;
            uint32_t seg_start_tick = 0;
            double us_per_tick = 500000.0 / division;
            auto next = tempo_at.begin();
            for (timed_message& m : all) {
                // next only moves forward, which works because the messages are sorted by tick.
                // With division 480 and a tempo of 250000 at tick 480, tick 960 is at 500000 +
                // 250000 = 750000 us.
                while (next != tempo_at.end() && next->first <= m.tick) {
                    seg_start_us += (next->first - seg_start_tick) * us_per_tick;
                    seg_start_tick = next->first;
                    us_per_tick = static_cast<double>(next->second) / division;
                    ++next;
                }
                m.time_us = seg_start_us + (m.tick - seg_start_tick) * us_per_tick;
            }
        }
        return all;
    } catch (const std::exception& e) {
        // error is written only on failure, so it is what tells a malformed file from one without
        // events.
        if (error) *error = e.what();
        return {};
    }
}

std::vector<timed_message> smf_read_timed(const std::string& path, std::string* error,
                                          bool with_meta) {
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.empty()) {
        if (error) *error = "cannot read " + path;
        return {};
    }
    return smf_parse_timed(bytes, error, with_meta);
}

std::vector<timed_message> channel_messages(const std::vector<timed_message>& messages) {
    std::vector<timed_message> out;
    for (const timed_message& m : messages)
        if (m.bytes[0] >= 0x80 && m.bytes[0] <= 0xEF) out.push_back(m);
    return out;
}

}  // namespace testsupport
