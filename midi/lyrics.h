#pragma once
// The words of a song: lyric events (FF 05), or the text events (FF 01) of a Karaoke file
// after its "@KMIDI KARAOKE FILE" text, read from the whole file, merged across tracks in
// time order, decoded to UTF-8 and split into lines of syllables.
//
// A Karaoke file's words follow its own conventions: "\" at a text's start begins a
// paragraph, "/" a line, and texts beginning with "@" are the file's header (title "@T",
// language "@L", ...), never sung. Lyric events end a line with CR or LF. A file that has
// both takes the Karaoke text: it declares itself a Karaoke file, and its lyric events are
// then as a rule a copy without the line marks. A line that no mark ends is ended where a
// word begins once it is longer than a screen holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace midi {

struct lyric_syllable {
    uint32_t tick = 0;  // file ticks from the song's start
    std::string text;   // UTF-8
};

struct lyric_line {
    std::vector<lyric_syllable> syllables;  // never empty
    bool paragraph = false;                 // the first line of a verse
};

enum class lyric_source { none, lyric_events, karaoke_text };

struct song_lyrics {
    lyric_source source = lyric_source::none;
    std::vector<lyric_line> lines;
    std::vector<std::string> headers;  // a Karaoke file's "@" texts, decoded, "@" kept
    std::string title;                 // the first "@T" header's text
    std::string encoding;  // the iconv name the words were read in ("UTF-8" when they are)
};

// The lyrics of a Standard MIDI File (or a RIFF "RMID" file) in file, read in encoding (an
// iconv name), or when it is empty in UTF-8 if all of the words are valid UTF-8, else in
// the detected encoding (Windows-1252 when nothing is detected). A malformed file gives
// what it has up to the fault. Whatever the bytes, every text is valid UTF-8: what does
// not decode is U+FFFD.
song_lyrics extract_lyrics(std::string_view file, const std::string& encoding);

// Where the song stands at tick: the line being sung and how many of its syllables have
// begun. Before the first syllable, the first line with none; between lines, the last one
// with all of its syllables, until the next line's first syllable. line -1: no words.
struct lyric_position {
    int line = -1;
    size_t sung = 0;
};
lyric_position lyric_position_at(const song_lyrics& lyrics, uint32_t tick);

}  // namespace midi
