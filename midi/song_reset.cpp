/*
 * Keeps the chosen reset kind in one atomic, so one thread may set it while another fetches the
 * matching message. The messages are constant arrays, so a pointer handed out stays valid however
 * the choice changes later.
 */
#include "midi/song_reset.h"

#include <atomic>

namespace {

// General MIDI System On, GS Reset and XG System On, each to every device (broadcast ids).
constexpr BYTE GM_SYSTEM_ON[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
constexpr BYTE GS_RESET[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
constexpr BYTE XG_SYSTEM_ON[] = {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7};

std::atomic<SongResetKind> chosen{SongResetKind::none};

}  // namespace

void SetSongResetKind(SongResetKind kind) { chosen.store(kind); }

SongResetKind GetSongResetKind() { return chosen.load(); }

const BYTE* SongResetSysEx(size_t* length) {
    // A single load decides both pointer and length, so a change made meanwhile cannot pair one
    // kind's bytes with another's size.
    switch (chosen.load()) {
    case SongResetKind::gm:
        *length = sizeof GM_SYSTEM_ON;
        return GM_SYSTEM_ON;
    case SongResetKind::gs:
        *length = sizeof GS_RESET;
        return GS_RESET;
    case SongResetKind::xg:
        *length = sizeof XG_SYSTEM_ON;
        return XG_SYSTEM_ON;
    case SongResetKind::none:
        break;
    }
    *length = 0;
    return nullptr;
}
