#pragma once
// The program's own window for tests that play a song and the keys together: a ten-minute
// song, so one is still playing whenever a test looks, files in the test's own folder, and
// the mouse and the commands as the window gets them.
#include "program_window.h"

#include "tests/support/smf_file.h"
#include "ui/keyboard_playing.h"

#include <cstdlib>
#include <string>

namespace playing_window {

inline std::string TestFile(const std::string& name)
{
    return std::string(std::getenv("TEST_TMPDIR")) + "/" + name;
}

// One note every half second for ten minutes, on channel 1.
inline std::string LongSong()
{
    testsupport::smf_track track;
    for (uint32_t i = 0; i < 1200; ++i) {
        track.events.push_back({i * 120, {0x90, uint8_t(60 + i % 12), 90}});
        track.events.push_back({i * 120 + 60, {0x80, uint8_t(60 + i % 12), 0}});
    }
    const std::string path = TestFile("long.mid");
    testsupport::write_file(path, testsupport::smf_build(0, 120, {track}));
    return path;
}

class PlayingWindow : public program_window::ProgramWindow {
protected:
    // A point of the client on key `key`, low on the keyboard where only white keys are.
    static POINTL PointOnKey(int key)
    {
        RECTL client{};
        WinQueryWindowRect(hwndClient, &client);
        for (LONG x = 0; x < client.xRight; ++x)
            if (KeyFromPoint(x, 2) == key && KeyFromPoint(x + 2, 2) == key)
                return {x + 1, 2};
        ADD_FAILURE() << "no point on key " << key;
        return {-1, -1};
    }
    static void Mouse(ULONG msg, POINTL at)
    {
        WinSendMsg(hwndClient, msg, MPFROM2SHORT(static_cast<USHORT>(at.x), static_cast<USHORT>(at.y)), 0);
    }
    static void Command(USHORT id) { WinSendMsg(hwndClient, WM_COMMAND, MPFROMSHORT(id), 0); }
    static bool Playing() { return playerActive.load() == 1 && playerTid != 0 && songFinished.load() == 0; }
};

}  // namespace playing_window
