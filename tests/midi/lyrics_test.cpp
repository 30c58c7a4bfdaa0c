// The words read from a file: which events carry them, how they split into lines, their
// order across tracks, their encoding, and where a position falls among them.
#include "midi/lyrics.h"

#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::smf_event;
using testsupport::smf_track;

// Builds small MIDI files in memory, passes them to midi::extract_lyrics and compares the result
// with a compact text form, so a failed case shows lines, syllables, ticks and paragraph marks at
// once. The meta and note_on helpers make events, file_of turns tracks into a file's contents, and
// layout flattens what was extracted. Tables of cases cover line splitting, choice of source and
// text encodings, while separate tests use hand-assembled files and a karaoke song read from disk.
// The position cases reuse the karaoke tracks of the extraction cases, so a changed tick or
// syllable there alters the expected values of both.
constexpr uint8_t TEXT = 0x01;
constexpr uint8_t LYRIC = 0x05;
// U+FFFD, the replacement character, as its three UTF-8 bytes: the expected output for input that
// cannot be decoded.
constexpr char FFFD[] = "\xEF\xBF\xBD";

smf_event meta(uint32_t tick, uint8_t type, const std::string& text)
{
    smf_event e{tick, std::vector<uint8_t>(3 + text.size())};
    e.bytes[0] = 0xFF;
    e.bytes[1] = type;
    std::copy(text.begin(), text.end(), e.bytes.begin() + 3);
    return e;
}

// Events that carry no words. The cases use them to show that notes add neither syllables nor
// lines.
smf_event note_on(uint32_t tick, uint8_t key)
{
    return smf_event{tick, {0x90, key, 100}};
}

// Format 1 puts the tracks on one shared time line, which the cases with several tracks depend on.
// Building the string from iterators keeps the zero bytes of a binary file; a conversion from a C
// string would stop at the first one.
std::string file_of(const std::vector<smf_track>& tracks, uint16_t division = 96)
{
    const std::vector<uint8_t> bytes = testsupport::smf_build(1, division, tracks);
    return std::string(bytes.begin(), bytes.end());
}

// "¶" before a paragraph's first line, "|" between syllables, "@tick" after each, lines on
// lines of their own.
std::string layout(const midi::song_lyrics& lyrics)
{
    // Built only from what the extractor returned, with nothing sorted or trimmed, so wrong order
    // or a lost trailing space shows up as a difference.
    std::string out;
    for (const midi::lyric_line& line : lyrics.lines) {
        // The newline goes in only once something has been written, so a first line with no
        // syllables and no paragraph mark would leave no trace in the result.
        if (!out.empty())
            out += "\n";
        if (line.paragraph)
            out += "\xC2\xB6";
        // Two syllables "La" at tick 0 and "la" at tick 80 come out as "La@0|la@80".
        for (size_t i = 0; i < line.syllables.size(); ++i)
            out += (i ? "|" : "") + line.syllables[i].text + "@" + std::to_string(line.syllables[i].tick);
    }
    return out;
}

// The layout field is the exact string that layout() must return. An input without words expects
// the source none and an empty layout.
struct extraction_case {
    const char* name;
    std::vector<smf_track> tracks;
    midi::lyric_source source;
    std::string layout;
};

// INSTANTIATE_TEST_SUITE_P puts its prefix before the suite's name, giving Cases/Extraction. The
// plain TESTs named Extraction therefore form a separate suite, and GoogleTest does not see two
// fixtures mixed in one.
class Extraction : public testing::TestWithParam<extraction_case> {};

TEST_P(Extraction, GivesTheLinesAndSyllablesInTimeOrder)
{
    const extraction_case& c = GetParam();
    const midi::song_lyrics lyrics = midi::extract_lyrics(file_of(c.tracks), "");
    EXPECT_EQ(lyrics.source, c.source);
    EXPECT_EQ(layout(lyrics), c.layout);
}

// The karaoke header stands on the first track and the words on the second, so recognising the
// header must affect the other tracks too. A leading backslash starts a paragraph and a leading
// slash a line, and neither belongs to the syllable's text. The notes share ticks 96 and 192 with
// syllables and must not disturb them.
const std::vector<smf_track> KARAOKE_TRACKS = {
    {{meta(0, TEXT, "@KMIDI KARAOKE FILE"), meta(0, TEXT, "@V0100"), meta(0, TEXT, "@IMade for a test")}},
    {{meta(0, TEXT, "@LENGL"), meta(0, TEXT, "@TRow Your Boat"), meta(0, TEXT, "@TTraditional"),
      meta(96, TEXT, "\\Row, "), meta(192, TEXT, "row, "), meta(288, TEXT, "row "),
      meta(384, TEXT, "/your "), meta(480, TEXT, "boat"), meta(576, TEXT, "\\Gent"),
      meta(672, TEXT, "ly")}},
    {{note_on(96, 60), note_on(192, 60)}}};

// Expected strings are split after "\xB6" where the next letter is a hex digit, as in "\xB6"
// "four", because a hex escape would otherwise take in the "f". In the line-break case, the pieces
// up to "ffff " make exactly 60 characters and stay together; "gggg" starts the next word and so a
// new line, without a paragraph mark. The word split as "fffff" and "ffff " is not broken in the
// middle. GoogleTest needs unique names made of letters, digits and underscores, which limits what
// a case's name may hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, Extraction,
    testing::Values(
        extraction_case{"lyric_events_end_lines_with_cr_or_lf",
                        {{{meta(0, LYRIC, "Hel"), meta(48, LYRIC, "lo "), meta(96, LYRIC, "world\r"),
                           meta(192, LYRIC, "Sec"), meta(240, LYRIC, "ond\n"), meta(288, LYRIC, "end")}}},
                        midi::lyric_source::lyric_events,
                        "\xC2\xB6Hel@0|lo @48|world@96\nSec@192|ond@240\nend@288"},
        extraction_case{"cr_lf_is_one_end_and_two_ends_a_paragraph",
                        {{{meta(0, LYRIC, "one\r\n"), meta(10, LYRIC, "two\r\n\r\n"), meta(20, LYRIC, "three"),
                           meta(30, LYRIC, "\n"), meta(40, LYRIC, "\nfour")}}},
                        midi::lyric_source::lyric_events,
                        "\xC2\xB6one@0\ntwo@10\n\xC2\xB6three@20\n\xC2\xB6" "four@40"},
        extraction_case{"karaoke_text_after_its_header_with_paragraphs_and_lines",
                        KARAOKE_TRACKS, midi::lyric_source::karaoke_text,
                        "\xC2\xB6Row, @96|row, @192|row @288\nyour @384|boat@480\n\xC2\xB6Gent@576|ly@672"},
        extraction_case{"text_events_without_the_karaoke_header_are_no_words",
                        {{{meta(0, TEXT, "Arranged by nobody"), meta(96, TEXT, "\\La"), note_on(96, 60)}}},
                        midi::lyric_source::none, ""},
        extraction_case{"texts_before_the_karaoke_header_are_not_sung",
                        {{{meta(0, TEXT, "(c) nobody"), meta(10, TEXT, "@KMIDI KARAOKE FILE"),
                           meta(20, TEXT, "La")}}},
                        midi::lyric_source::karaoke_text, "\xC2\xB6La@20"},
        extraction_case{"karaoke_text_wins_over_lyric_events",
                        {{{meta(0, TEXT, "@KMIDI KARAOKE FILE"), meta(0, LYRIC, "Copy"), meta(10, TEXT, "\\Kar"),
                           meta(20, TEXT, "/text")}}},
                        midi::lyric_source::karaoke_text, "\xC2\xB6Kar@10\ntext@20"},
        extraction_case{"syllables_of_several_tracks_in_time_order",
                        {{{meta(0, LYRIC, "a"), meta(200, LYRIC, "c")}},
                         {{meta(100, LYRIC, "b"), meta(200, LYRIC, "d"), meta(300, LYRIC, "e")}}},
                        midi::lyric_source::lyric_events, "\xC2\xB6" "a@0|b@100|c@200|d@200|e@300"},
        extraction_case{"no_words", {{{note_on(0, 60)}}}, midi::lyric_source::none, ""},
        // Ten-character words with no line end: a line ends at the first word past 60.
        extraction_case{"a_line_without_ends_breaks_at_a_word_past_sixty_characters",
                        {{{meta(0, LYRIC, "aaaa"), meta(1, LYRIC, "aaaaa "), meta(2, LYRIC, "bbbbbbbbb "),
                           meta(3, LYRIC, "ccccccccc "), meta(4, LYRIC, "ddddddddd "), meta(5, LYRIC, "eeeeeeeee "),
                           meta(6, LYRIC, "fffff"), meta(7, LYRIC, "ffff "), meta(8, LYRIC, "gggg"),
                           meta(9, LYRIC, "ggggg ")}}},
                        midi::lyric_source::lyric_events,
                        "\xC2\xB6" "aaaa@0|aaaaa @1|bbbbbbbbb @2|ccccccccc @3|ddddddddd @4|eeeeeeeee @5|fffff@6|ffff @7\n"
                        "gggg@8|ggggg @9"}),
    [](const testing::TestParamInfo<extraction_case>& info) { return std::string(info.param.name); });

// Of the two @T texts the first becomes the title, without its prefix. Both stay in the headers
// with their prefixes, in track order, while the @K text that marks the file as karaoke is not
// listed.
TEST(Extraction, KeepsTheKaraokeHeaderAndTitle)
{
    const midi::song_lyrics lyrics = midi::extract_lyrics(file_of(KARAOKE_TRACKS), "");
    EXPECT_EQ(lyrics.title, "Row Your Boat");
    EXPECT_EQ(lyrics.headers,
              (std::vector<std::string>{"@V0100", "@IMade for a test", "@LENGL", "@TRow Your Boat", "@TTraditional"}));
}

// A track written by hand: notes in running status between the lyrics, a system exclusive
// message, and then a lyric whose length runs past the track's end.
TEST(Extraction, ReadsThroughRunningStatusAndStopsAtATrackThatIsCutOff)
{
    // Three deltas of 0x10 reach tick 48 and 0x20 more reaches 80, so a reader that takes the
    // wrong number of data bytes under running status, or misjudges the system exclusive length,
    // loses its place before the second lyric. The last lyric claims 0x40, or 64, bytes where
    // three remain; it must be dropped whole and the earlier words kept.
    const uint8_t track[] = {
        0x00, 0xFF, 0x05, 0x02, 'L', 'a',   // tick 0
        0x00, 0x90, 0x3C, 0x64,             // a note
        0x10, 0x3E, 0x64,                   // another in running status
        0x10, 0xC0, 0x05,                   // a program change: one data byte
        0x10, 0x06,                         // another in running status
        0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, // at tick 48
        0x20, 0xFF, 0x05, 0x02, 'l', 'a',   // tick 80
        0x20, 0xFF, 0x05, 0x40, 'c', 'u', 't'};
    std::string file = "MThd";
    // The explicit count of 10 is needed because the literal starts with a zero byte. It holds a
    // big-endian header length of 6, format 0, one track and a division of 0x60, or 96.
    file += std::string("\0\0\0\x06\0\0\0\x01\0\x60", 10);
    file += "MTrk";
    // The chunk's length is the array's true size, so the overrun lies in the last event alone and
    // not in the chunk.
    const uint32_t length = sizeof track;
    file += char(length >> 24), file += char(length >> 16), file += char(length >> 8), file += char(length);
    file.append(reinterpret_cast<const char*>(track), sizeof track);
    const midi::song_lyrics lyrics = midi::extract_lyrics(file, "");
    EXPECT_EQ(layout(lyrics), "\xC2\xB6La@0|la@80");
}

TEST(Extraction, FindsTheWordsInsideAnRmidFile)
{
    const std::string smf = file_of({{{meta(5, LYRIC, "Hi")}}});
    // RIFF sizes are little-endian, unlike the big-endian lengths inside the MIDI file that the
    // container wraps.
    auto le32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    const std::string data = "data" + le32(uint32_t(smf.size())) + smf + (smf.size() % 2 ? "\0" : "");
    // A list chunk placed ahead of the data, so the reader has to step over a chunk it does not
    // need. Its size of 4 counts only the "INFO" that follows.
    const std::string info = std::string("LIST") + le32(4) + "INFO";
    const std::string body = "RMID" + info + data;
    // The RIFF size counts what comes after the size field, starting with "RMID", hence the size
    // of body and not of the whole file.
    const std::string file = "RIFF" + le32(uint32_t(body.size())) + body;
    EXPECT_EQ(layout(midi::extract_lyrics(file, "")), "\xC2\xB6Hi@5");
}

TEST(Extraction, ReadsTheDemonstrationKaraokeSong)
{
    const std::vector<uint8_t> bytes = testsupport::read_file(TARNELIO_SOURCE_DIR "/resources/demo/are-you-sleeping.kar");
    const midi::song_lyrics lyrics = midi::extract_lyrics(std::string(bytes.begin(), bytes.end()), "");
    EXPECT_EQ(lyrics.source, midi::lyric_source::karaoke_text);
    EXPECT_EQ(lyrics.title, "Are You Sleeping");
    ASSERT_EQ(lyrics.lines.size(), 4u);
    std::vector<std::string> texts;
    for (const midi::lyric_line& line : lyrics.lines) {
        std::string text;
        for (const midi::lyric_syllable& s : line.syllables)
            text += s.text;
        // A paragraph is written back as a leading backslash, so text and paragraph marks are
        // checked in a single comparison. Trailing spaces are part of the expected text.
        texts.push_back((line.paragraph ? "\\" : "") + text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"\\Are you sleeping, are you sleeping, ", "Brother John? Brother John? ",
                                               "\\Morning bells are ringing, morning bells are ringing, ",
                                               "Ding, dang, dong. Ding, dang, dong."}));
}

// The chosen field goes to extract_lyrics as its second argument, and encoding is the name it must
// report back. The two differ when the chosen name is unknown.
struct encoding_case {
    const char* name;
    std::vector<std::string> texts;  // lyric events at ticks 0, 10, 20...
    std::string chosen;
    std::string encoding;  // the one read in
    std::string layout;
};

class Encoding : public testing::TestWithParam<encoding_case> {};

TEST_P(Encoding, DecodesTheWordsAndNeverBreaksALine)
{
    const encoding_case& c = GetParam();
    smf_track track;
    // Each text becomes an event of its own, so a line's bytes reach the decoder in pieces while
    // every syllable must keep its own tick.
    for (size_t i = 0; i < c.texts.size(); ++i)
        track.events.push_back(meta(uint32_t(10 * i), LYRIC, c.texts[i]));
    const midi::song_lyrics lyrics = midi::extract_lyrics(file_of({track}), c.chosen);
    EXPECT_EQ(lyrics.encoding, c.encoding);
    EXPECT_EQ(layout(lyrics), c.layout);
}

// Shift_JIS: さくら さくら / やよいの空は, written by syllable.
const std::vector<std::string> SAKURA_SHIFT_JIS = {
    "\x82\xB3", "\x82\xAD", "\x82\xE7 ", "\x82\xB3", "\x82\xAD", "\x82\xE7\r",
    "\x82\xE2", "\x82\xE6", "\x82\xA2", "\x82\xCC", "\x8B\xF3", "\x82\xCD\r",
    "\x8C\xA9", "\x82\xED", "\x82\xBD", "\x82\xB7", "\x82\xA9", "\x82\xAC", "\x82\xE8\r"};

// With invalid UTF-8, the lone lead byte "\xC3" becomes one replacement character at tick 10 and
// must not swallow the "e" of "end" in the next event. An unknown encoding name still yields
// readable words: "Caf\xE9" is read as WINDOWS-1252. FFFD is joined at run time, which also keeps
// its last escape apart from the text after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Encoding,
    testing::Values(
        encoding_case{"utf8", {"Caf\xC3\xA9 ", "\xE3\x81\x95"}, "", "UTF-8",
                      "\xC2\xB6" "Caf\xC3\xA9 @0|\xE3\x81\x95@10"},
        encoding_case{"windows_1252_detected",
                      {"O\xF9 ", "est ", "la ", "f\xEAte? ", "D\xE9j\xE0 ", "vu, ", "\x93na\xEFve\x94 ",
                       "caf\xE9 ", "\x96 ", "l\x92\xE9t\xE9 ", "est ", "l\xE0"},
                      "", "WINDOWS-1252",
                      "\xC2\xB6O\xC3\xB9 @0|est @10|la @20|f\xC3\xAAte? @30|D\xC3\xA9j\xC3\xA0 @40|vu, @50|"
                      "\xE2\x80\x9Cna\xC3\xAFve\xE2\x80\x9D @60|caf\xC3\xA9 @70|\xE2\x80\x93 @80|"
                      "l\xE2\x80\x99\xC3\xA9t\xC3\xA9 @90|est @100|l\xC3\xA0@110"},
        encoding_case{"shift_jis_detected", SAKURA_SHIFT_JIS, "", "CP932",
                      "\xC2\xB6\xE3\x81\x95@0|\xE3\x81\x8F@10|\xE3\x82\x89 @20|\xE3\x81\x95@30|\xE3\x81\x8F@40|"
                      "\xE3\x82\x89@50\n"
                      "\xE3\x82\x84@60|\xE3\x82\x88@70|\xE3\x81\x84@80|\xE3\x81\xAE@90|\xE7\xA9\xBA@100|"
                      "\xE3\x81\xAF@110\n"
                      "\xE8\xA6\x8B@120|\xE3\x82\x8F@130|\xE3\x81\x9F@140|\xE3\x81\x99@150|\xE3\x81\x8B@160|"
                      "\xE3\x81\x8E@170|\xE3\x82\x8A@180"},
        // A short Latin-1 text that detection would take for Central European.
        encoding_case{"chosen_encoding_wins", {"Caf\xE9\r", "cr\xE8me"}, "WINDOWS-1252", "WINDOWS-1252",
                      "\xC2\xB6" "Caf\xC3\xA9@0\ncr\xC3\xA8me@10"},
        encoding_case{"invalid_bytes_in_chosen_utf8", {"ok\xFF", "\xC3", "end"}, "UTF-8", "UTF-8",
                      std::string("\xC2\xB6ok") + FFFD + "@0|" + FFFD + "@10|end@20"},
        encoding_case{"unknown_chosen_encoding_falls_back", {"Caf\xE9"}, "NO-SUCH-ENCODING", "WINDOWS-1252",
                      "\xC2\xB6" "Caf\xC3\xA9@0"}),
    [](const testing::TestParamInfo<encoding_case>& info) { return std::string(info.param.name); });

// The line field is an index from zero, and sung counts the syllables of that line alone whose
// tick has been reached.
struct position_case {
    const char* name;
    uint32_t tick;
    int line;
    size_t sung;
};

class Position : public testing::TestWithParam<position_case> {};

// Lines at 96..288, 384..480 and 576..672.
TEST_P(Position, NamesTheLineAndTheSyllablesBegun)
{
    const midi::song_lyrics lyrics = midi::extract_lyrics(file_of(KARAOKE_TRACKS), "");
    const midi::lyric_position at = midi::lyric_position_at(lyrics, GetParam().tick);
    EXPECT_EQ(at.line, GetParam().line);
    EXPECT_EQ(at.sung, GetParam().sung);
}

// At tick 200 the syllables at 96 and 192 have begun and the one at 288 has not, so sung is 2. A
// syllable counts from its own tick on: at 383 the first line still stands with all 3, and at 384
// the second takes over with 1. Before any syllable the first line is already named, with none
// sung, and long after the end the last line stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Position,
    testing::Values(position_case{"before_the_first_syllable", 0, 0, 0},
                    position_case{"at_the_first", 96, 0, 1}, position_case{"inside_the_first", 200, 0, 2},
                    position_case{"between_lines_the_last_stays_whole", 383, 0, 3},
                    position_case{"the_next_line_begins", 384, 1, 1},
                    position_case{"after_the_last", 100000, 2, 2}),
    [](const testing::TestParamInfo<position_case>& info) { return std::string(info.param.name); });

// Without lines the index is -1, which callers must check before using it, since 0 is a real line.
TEST(Position, WithoutWordsThereIsNoLine)
{
    EXPECT_EQ(midi::lyric_position_at(midi::song_lyrics{}, 50).line, -1);
}

}  // namespace
