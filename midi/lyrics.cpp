/*
 * Turns the bytes of a MIDI file into lines of timed syllables. read_events walks the chunks and
 * collects the raw text and lyric events of each track; extract_lyrics sorts them by time, picks
 * the Karaoke texts or the lyric events, settles on one encoding for all of them, and feeds the
 * decoded words to line_builder, which decides where lines end. lyric_position_at then searches
 * the finished lines, and relies on their ticks never going down and on no line being empty.
 */
#include "midi/lyrics.h"

#include "midi/midi_bytes.h"
#include "platform/os/text_encoding.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace midi {

namespace {

constexpr uint8_t META_END_OF_TRACK = 0x2F;
constexpr uint8_t META_TEXT = 0x01;
constexpr uint8_t META_LYRIC = 0x05;
constexpr char KARAOKE_MARK[] = "@KMIDI KARAOKE FILE";
constexpr char FALLBACK_ENCODING[] = "WINDOWS-1252";

// A bounds-checked reader over the file's bytes: every length is checked against what
// remains.
struct cursor {
    const uint8_t* at;
    const uint8_t* end;

    size_t left() const { return size_t(end - at); }
    bool byte(uint8_t& value) {
        if (at >= end) return false;
        value = *at++;
        return true;
    }
    // Seven bits a byte, high bit set on all but the last: 0x81 0x48 gives 1 << 7 | 0x48 = 200.
    bool varlen(uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = 0;
            if (!byte(b)) return false;
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;  // longer than the format allows
    }
    bool skip(uint32_t count) {
        // Compares with what is left before moving, so that a huge count cannot carry the pointer
        // past the end; on failure the cursor stays where it was.
        if (count > left()) return false;
        at += count;
        return true;
    }
};

uint32_t big_endian(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

uint32_t little_endian_32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The bytes stay undecoded here, because the encoding is chosen only once the words of all tracks
// are known.
struct raw_text {
    uint32_t tick;
    int track;
    uint8_t type;
    std::string bytes;
};

struct file_events {
    std::vector<raw_text> texts;  // in each track's order; merged later
};

// The Standard MIDI File inside a RIFF "RMID" file: its "data" chunk.
std::string_view smf_of(std::string_view file) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    if (file.size() < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "RMID", 4) != 0)
        return file;
    size_t at = 12;
    while (file.size() - at >= 8) {
        // A chunk that claims more than the file holds is cut to what is there.
        const size_t size = std::min<size_t>(little_endian_32(bytes + at + 4), file.size() - at - 8);
        if (std::memcmp(bytes + at, "data", 4) == 0) return file.substr(at + 8, size);
        // RIFF chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
        // The pad byte may be absent at the file's end, which puts at one past the size; without
        // this the unsigned subtraction in the loop condition would wrap.
        if (at > file.size()) break;
    }
    return {};
}

// One track's texts; a fault ends the track where it stands.
void read_track(cursor track, int index, file_events& events) {
    uint64_t tick = 0;
    uint8_t running = 0;
    for (;;) {
        uint32_t delta = 0;
        uint8_t status = 0;
        if (!track.varlen(delta) || track.left() == 0) return;
        // The sum is made in 64 bits and held at the largest 32-bit tick, so long deltas cannot
        // wrap and send later texts back to the start.
        tick = std::min<uint64_t>(tick + delta, UINT32_MAX);
        // Running status: the byte is the first data byte of a message like the last.
        if (*track.at & STATUS_FLAG)
            track.byte(status);
        else if (running != 0)
            status = running;
        else
            return;
        if (status == META_EVENT) {
            uint8_t type = 0;
            uint32_t length = 0;
            // The length must be checked before the bytes are copied below.
            if (!track.byte(type) || !track.varlen(length) || length > track.left()) return;
            const char* data = reinterpret_cast<const char*>(track.at);
            if (type == META_END_OF_TRACK) return;
            if (type == META_TEXT || type == META_LYRIC)
                events.texts.push_back({uint32_t(tick), index, type, std::string(data, length)});
            track.skip(length);
            // Meta and system-exclusive events cancel running status, so a data byte right after
            // one ends the track.
            running = 0;
        } else if (status == SYSEX_EVENT || status == SYSEX_ESCAPE) {
            uint32_t length = 0;
            if (!track.varlen(length) || !track.skip(length)) return;
            running = 0;
        } else if (status >= 0xF0) {
            return;  // no other system message belongs in a track
        } else {
            running = status;
            const int type = status & 0xF0;
            // Program change and channel pressure carry one data byte, the other channel messages
            // two; a wrong count would put every later event out of step.
            const uint32_t data = type == MIDI_PROGRAM_CHANGE || type == MIDI_CHANNEL_PRESSURE ? 1 : 2;
            if (!track.skip(data)) return;
        }
    }
}

file_events read_events(std::string_view file) {
    file_events events;
    const std::string_view smf = smf_of(file);
    cursor c{reinterpret_cast<const uint8_t*>(smf.data()), reinterpret_cast<const uint8_t*>(smf.data()) + smf.size()};
    // 14 bytes are the "MThd" id, its length and the six bytes of the smallest header. A longer
    // header is skipped by its own length.
    if (c.left() < 14 || std::memcmp(c.at, "MThd", 4) != 0) return events;
    const uint32_t header_length = big_endian(c.at + 4, 4);
    if (header_length < 6 || !c.skip(8) || !c.skip(header_length)) return events;
    int track = 0;
    while (c.left() >= 8) {
        const bool is_track = std::memcmp(c.at, "MTrk", 4) == 0;
        const uint32_t length = uint32_t(std::min<size_t>(big_endian(c.at + 4, 4), c.left() - 8));
        c.skip(8);
        // The track gets a cursor of its own, so a fault inside it does not move this one: the
        // next chunk is still found by length. Only "MTrk" chunks take a track number.
        if (is_track) read_track(cursor{c.at, c.at + length}, track++, events);
        c.skip(length);
    }
    return events;
}

// The iconv name to read the words in.
std::string choose_encoding(const std::string& words, const std::string& chosen) {
    // A chosen name wins over everything; valid UTF-8 is tested before detection, and plain ASCII
    // passes that test too.
    if (!chosen.empty()) return chosen;
    if (os::is_utf8(words)) return "UTF-8";
    std::string name = os::detect_encoding(words);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // Latin-1 text from Windows uses 0x80..0x9F for quotes and dashes, as browsers assume.
    if (name.empty() || name == "ISO-8859-1" || name == "ASCII") return FALLBACK_ENCODING;
    // CP932 is Microsoft's extension of Shift_JIS and also reads the vendor characters that strict
    // Shift_JIS lacks.
    if (name == "SHIFT_JIS") return "CP932";
    return name;
}

// Words that never end a line (files with lyric events but no CR or LF are common) would
// make the whole song one line: past this many characters a line ends where a word begins.
constexpr size_t LONG_LINE_CHARACTERS = 60;

size_t characters(const std::string& utf8) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter such as é counts
    // once.
    return size_t(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

bool overlong(const lyric_line& line, const std::string& next) {
    const std::string& last = line.syllables.back().text;
    // Both texts must be non-empty for back() and front(); add sees to that by dropping empty
    // texts before it gets here.
    const bool word_starts = last.back() == ' ' || next.front() == ' ';
    if (!word_starts) return false;
    size_t length = 0;
    for (const lyric_syllable& s : line.syllables) length += characters(s.text);
    return length >= LONG_LINE_CHARACTERS;
}

// Builds the lines from texts in time order.
struct line_builder {
    song_lyrics& lyrics;
    int pending_break = 0;  // 1 a line, 2 a paragraph

    // The stronger break is kept, so a line mark after a paragraph mark does not weaken it. The
    // break takes effect only when the next non-empty text arrives, so trailing marks leave no
    // empty line.
    void end_line(int kind) { pending_break = std::max(pending_break, kind); }
    void add(uint32_t tick, std::string text) {
        if (text.empty()) return;
        if (!lyrics.lines.empty() && pending_break == 0 && overlong(lyrics.lines.back(), text))
            pending_break = 1;
        if (lyrics.lines.empty() || pending_break > 0) {
            // The song's first line always begins a paragraph, whatever marks came before it.
            lyrics.lines.push_back({{}, lyrics.lines.empty() || pending_break == 2});
            pending_break = 0;
        }
        lyrics.lines.back().syllables.push_back({tick, std::move(text)});
    }
    // CR, LF and CR LF each end a line; two with no word between them end a paragraph.
    void add_with_breaks(uint32_t tick, const std::string& text) {
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r' && text[i] != '\n') continue;
            add(tick, text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            // For "a\r\n\r\nb" the first pair sets 1, the second finds it still pending and sets
            // 2, and "b" begins a paragraph. A word between them would have cleared it in add.
            pending_break = pending_break > 0 ? 2 : 1;
            start = i + 1;
        }
        add(tick, text.substr(start));
    }
};

bool has_prefix(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

song_lyrics extract_lyrics(std::string_view file, const std::string& encoding) {
    file_events events = read_events(file);
    song_lyrics lyrics;

    // Across tracks in time order; at the same tick by track, then as written.
    std::stable_sort(events.texts.begin(), events.texts.end(), [](const raw_text& a, const raw_text& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    // These point into events.texts, which must not be changed from here on.
    std::vector<const raw_text*> words;
    const auto mark = std::find_if(events.texts.begin(), events.texts.end(), [](const raw_text& t) {
        return t.type == META_TEXT && has_prefix(t.bytes, KARAOKE_MARK);
    });
    if (mark != events.texts.end()) {
        lyrics.source = lyric_source::karaoke_text;
        // Texts sorted before the mark are left out, and lyric events are not looked at even if no
        // words follow it.
        for (auto t = mark + 1; t != events.texts.end(); ++t)
            if (t->type == META_TEXT) words.push_back(&*t);
    } else {
        for (const raw_text& t : events.texts)
            if (t.type == META_LYRIC) words.push_back(&t);
        if (!words.empty()) lyrics.source = lyric_source::lyric_events;
    }
    if (words.empty()) return lyrics;

    std::string all;
    // The encoding is judged on all words together, as single syllables are too short to tell. The
    // newline keeps the last byte of one text from pairing with the first of the next.
    for (const raw_text* t : words) all += t->bytes + '\n';
    lyrics.encoding = choose_encoding(all, encoding);
    std::string probe;
    // A name the converter refuses is replaced before any word is decoded, so lyrics.encoding
    // names the one used below.
    if (!os::to_utf8("", lyrics.encoding, probe)) lyrics.encoding = FALLBACK_ENCODING;

    line_builder lines{lyrics};
    for (const raw_text* t : words) {
        std::string text;
        os::to_utf8(t->bytes, lyrics.encoding, text);
        if (lyrics.source == lyric_source::karaoke_text) {
            // Headers are taken out before the line marks are looked at. Only the first non-empty
            // "@T" becomes the title; later ones are still kept in headers.
            if (!text.empty() && text[0] == '@') {
                if (lyrics.title.empty() && has_prefix(text, "@T")) lyrics.title = text.substr(2);
                lyrics.headers.push_back(std::move(text));
                continue;
            }
            if (!text.empty() && text[0] == '\\') {
                lines.end_line(2);
                // The mark is erased once noted, so it is not shown. A text that is only a mark
                // becomes empty but still breaks before the next word.
                text.erase(0, 1);
            } else if (!text.empty() && text[0] == '/') {
                lines.end_line(1);
                text.erase(0, 1);
            }
        }
        lines.add_with_breaks(t->tick, text);
    }
    return lyrics;
}

lyric_position lyric_position_at(const song_lyrics& lyrics, uint32_t tick) {
    lyric_position position;
    if (lyrics.lines.empty()) return position;
    // The last line whose first syllable has begun.
    const auto next = std::upper_bound(lyrics.lines.begin(), lyrics.lines.end(), tick,
                                       [](uint32_t t, const lyric_line& line) { return t < line.syllables.front().tick; });
    if (next == lyrics.lines.begin()) {
        position.line = 0;
        return position;
    }
    position.line = int(next - lyrics.lines.begin()) - 1;
    for (const lyric_syllable& s : lyrics.lines[size_t(position.line)].syllables)
        if (s.tick <= tick) ++position.sung;
    return position;
}

}  // namespace midi
