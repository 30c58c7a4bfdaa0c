// libFuzzer target for the words of a file: arbitrary bytes through the lyrics' reading, in
// the detected encoding and in each that the lyrics window offers, then placed at positions
// across the song. Every text must come out as valid UTF-8, no line empty, the syllables in
// time order, and every position inside the lines.
//
//     build-fuzz/fuzz/fuzz_lyrics -max_total_time=60 -max_len=4096 fuzz/corpus

#include "midi/lyrics.h"
#include "platform/os/text_encoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Which property failed, for a finding's report.
#define CHECK(holds) check_at((holds), __LINE__)
void check_at(bool holds, int line)
{
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_lyrics.cpp:%d: the check failed\n", line);
    std::abort();
}

void check_lyrics(const midi::song_lyrics& lyrics)
{
    uint32_t last_tick = 0;
    CHECK(os::is_utf8(lyrics.title));
    for (const std::string& header : lyrics.headers)
        CHECK(os::is_utf8(header));
    for (const midi::lyric_line& line : lyrics.lines) {
        CHECK(!line.syllables.empty());
        for (const midi::lyric_syllable& syllable : line.syllables) {
            CHECK(!syllable.text.empty() && os::is_utf8(syllable.text));
            CHECK(syllable.tick >= last_tick);
            last_tick = syllable.tick;
        }
    }
    for (uint32_t tick : {0u, last_tick / 2, last_tick, last_tick + 1, UINT32_MAX}) {
        const midi::lyric_position at = midi::lyric_position_at(lyrics, tick);
        CHECK(lyrics.lines.empty() ? at.line == -1 : at.line >= 0 && size_t(at.line) < lyrics.lines.size());
        if (at.line >= 0)
            CHECK(at.sung <= lyrics.lines[size_t(at.line)].syllables.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    for (const char* encoding : {"", "UTF-8", "WINDOWS-1252", "CP932", "GBK", "EUC-KR", "KOI8-R"})
        check_lyrics(midi::extract_lyrics(file, encoding));
    return 0;
}
