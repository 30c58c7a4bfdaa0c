// The reset a song starts with: per kind, what leaves MIDI OUT first at Play. None sends
// what every start sends (Reset All Controllers and All Notes Off on every channel) and no
// system exclusive; the others send theirs ahead of it.

#include "midi/player.h"
#include "midi/song_reset.h"
#include "midi_fixture.h"
#include "play_session.h"
#include "tests/support/smf_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace miditest;
using testsupport::smf_build;
using testsupport::smf_event;
using testsupport::smf_track;

namespace {

using texts = std::vector<std::string>;

smf_event note(uint32_t tick, uint8_t channel, uint8_t key, uint8_t velocity) {
    return {tick, {uint8_t(0x90 | channel), key, velocity}};
}

struct reset_case {
    const char* name;
    SongResetKind kind;
    const char* sysex;  // as message_texts writes it; empty: none
};

const reset_case CASES[] = {
    {"None", SongResetKind::none, ""},
    {"GeneralMidi", SongResetKind::gm, "f0 7e 7f 09 01 f7"},
    {"Gs", SongResetKind::gs, "f0 41 10 42 12 40 00 7f 00 41 f7"},
    {"Xg", SongResetKind::xg, "f0 43 10 4c 00 00 7e 00 f7"},
};

class SongReset : public testing::TestWithParam<reset_case> {
protected:
    void TearDown() override { SetSongResetKind(SongResetKind::none); }
};

TEST_P(SongReset, PlayStartsWithIt) {
    smf_track track = {{note(0, 0, 60, 100), note(96, 0, 60, 0)}};
    play_session session("reset");
    SetSongResetKind(GetParam().kind);
    ASSERT_TRUE(session.open(smf_build(0, 96, {track})));
    ASSERT_TRUE(session.run(PlayThread));
    std::vector<timed_message> sent = session.finish();
    texts expected;
    if (*GetParam().sysex) expected.push_back(GetParam().sysex);
    for (const std::string& text : song_start_texts()) expected.push_back(text);
    expected.push_back("90 3c 64");
    sent.resize(std::min(sent.size(), expected.size()));
    EXPECT_EQ(message_texts(sent), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SongReset, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
